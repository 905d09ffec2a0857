#include "daemon/src/service/subscribe_stream.h"

#include "daemon/src/rpc/message_codec.h"

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <map>

namespace tessard::service {

namespace pb = tessard::v1;

namespace {

// Wakes on the first slot boundary at or after the deadline: the streams of one thread whose
// ticks fall in the same slot then share one wake-up (the timer queue runs every timer that is
// due), which is most of an item's cost. A tick comes at most one slot late, a quarter of the
// period; the grid itself stays exact.
constexpr std::chrono::milliseconds kWakeSlot{4};

class SteadyTickTimer final : public TickTimer {
public:
    asio::awaitable<void> wait_until(TickClock::time_point deadline) override {
        if (deadline <= std::chrono::steady_clock::now()) co_return;
        if (!timer_) timer_.emplace(co_await asio::this_coro::executor);
        const auto slots = (deadline.time_since_epoch() + kWakeSlot - std::chrono::nanoseconds(1)) / kWakeSlot;
        timer_->expires_at(TickClock::time_point(slots * kWakeSlot));
        co_await timer_->async_wait(asio::use_awaitable);
    }

private:
    std::optional<asio::steady_timer> timer_; // destroyed with the stream, which stops it
};

class SteadyTickClock final : public TickClock {
public:
    time_point now() override { return std::chrono::steady_clock::now(); }
    asio::awaitable<void> wait_until(time_point deadline) override {
        SteadyTickTimer once; // lives in this frame: destroying the pending wait destroys it
        co_await once.wait_until(deadline);
    }
    std::unique_ptr<TickTimer> make_timer() override { return std::make_unique<SteadyTickTimer>(); }
};

// Waits through the clock's own wait_until; the stream keeps the clock alive.
class ClockTickTimer final : public TickTimer {
public:
    explicit ClockTickTimer(TickClock& clock) : clock_(clock) {}
    asio::awaitable<void> wait_until(TickClock::time_point deadline) override {
        co_await clock_.wait_until(deadline);
    }

private:
    TickClock& clock_;
};

} // namespace

std::unique_ptr<TickTimer> TickClock::make_timer() { return std::make_unique<ClockTickTimer>(*this); }

std::shared_ptr<TickClock> steady_tick_clock() { return std::make_shared<SteadyTickClock>(); }

std::shared_ptr<DeviceListCache> DeviceListCache::of(const std::shared_ptr<device::LiveDevices>& devices) {
    // Keyed by address: a live cache's streams keep their table alive, so no other table can
    // take the address while the entry can still be locked.
    static std::mutex mutex;
    static std::map<const device::LiveDevices*, std::weak_ptr<DeviceListCache>> caches;
    std::lock_guard<std::mutex> lock(mutex);
    std::erase_if(caches, [](const auto& entry) { return entry.second.expired(); });
    auto& slot = caches[devices.get()];
    auto cache = slot.lock();
    if (!cache) {
        cache = std::make_shared<DeviceListCache>();
        slot = cache;
    }
    return cache;
}

std::shared_ptr<const DeviceList> DeviceListCache::current(const device::LiveDevicesData& data) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (list_ && list_->generation == data.generation) return list_;
    auto list = std::make_shared<DeviceList>();
    list->generation = data.generation;
    for (auto& p : collect_presences(data.devices)) *list->message.add_devices() = std::move(p);
    list->encoded = rpc::codec::encode(list->message);
    list_ = std::move(list);
    return list_;
}

SubscribeStream::SubscribeStream(std::shared_ptr<device::LiveDevices> devices, std::shared_ptr<TickClock> clock)
    : devices_(std::move(devices)), clock_(std::move(clock)), timer_(clock_->make_timer()),
      lists_(DeviceListCache::of(devices_)) {}

asio::awaitable<SubscribeStream::Sample> SubscribeStream::sample() {
    for (;;) {
        if (!next_deadline_) next_deadline_ = clock_->now(); // the first tick completes at once
        co_await timer_->wait_until(*next_deadline_);
        // The next tick is the first grid point after this wake-up: a late wake-up skips the
        // ticks it missed instead of catching up.
        const auto late = clock_->now() - *next_deadline_;
        const auto missed = late > TickClock::time_point::duration::zero() ? late / kSubscribePeriod : 0;
        *next_deadline_ += kSubscribePeriod * (missed + 1);

        ++tick_;
        ++ticks_since_send_;

        Sample sample{tick_, nullptr};
        std::uint64_t generation = 0;
        {
            auto live = devices_->read();
            if (live) {
                if (last_generation_ && *last_generation_ == live->generation && ticks_since_send_ <= kQuietTicks)
                    continue; // the guard is released before the next wait
                sample.list = lists_->current(*live);
                generation = live->generation;
            }
            // A failed lock gives an empty list on every tick, without comparing.
        }
        last_generation_ = generation;
        ticks_since_send_ = 0;
        co_return sample;
    }
}

asio::awaitable<rpc::StreamItem<pb::DeviceUpdate>> SubscribeStream::next() {
    Sample sample = co_await this->sample();
    pb::DeviceUpdate update;
    if (sample.list) update = sample.list->message;
    update.set_tick(sample.tick);
    co_return update;
}

asio::awaitable<rpc::StreamItem<rpc::WireItem>> SubscribeStream::next_wire() {
    Sample sample = co_await this->sample();
    pb::DeviceUpdate tick;
    tick.set_tick(sample.tick);
    rpc::WireItem item{rpc::codec::encode(tick), nullptr};
    if (sample.list) item.shared = std::shared_ptr<const std::string>(sample.list, &sample.list->encoded);
    co_return item;
}

} // namespace tessard::service
