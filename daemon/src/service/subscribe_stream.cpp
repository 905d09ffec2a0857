#include "daemon/src/service/subscribe_stream.h"

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

namespace tessard::service {

namespace pb = tessard::v1;

namespace {

class SteadyTickClock final : public TickClock {
public:
    time_point now() override { return std::chrono::steady_clock::now(); }
    asio::awaitable<void> wait_until(time_point deadline) override {
        if (deadline <= std::chrono::steady_clock::now()) co_return;
        // The timer lives in this frame: destroying the stream's pending next() destroys it.
        asio::steady_timer timer(co_await asio::this_coro::executor);
        timer.expires_at(deadline);
        co_await timer.async_wait(asio::use_awaitable);
    }
};

} // namespace

std::shared_ptr<TickClock> steady_tick_clock() { return std::make_shared<SteadyTickClock>(); }

SubscribeStream::SubscribeStream(std::shared_ptr<device::LiveDevices> devices, std::shared_ptr<TickClock> clock)
    : devices_(std::move(devices)), clock_(std::move(clock)) {}

asio::awaitable<rpc::StreamItem<pb::DeviceUpdate>> SubscribeStream::next() {
    for (;;) {
        if (!next_deadline_) next_deadline_ = clock_->now(); // the first tick completes at once
        co_await clock_->wait_until(*next_deadline_);
        // The next tick is the first grid point after this wake-up: a late wake-up skips the
        // ticks it missed instead of catching up.
        const auto late = clock_->now() - *next_deadline_;
        const auto missed = late > TickClock::time_point::duration::zero() ? late / kSubscribePeriod : 0;
        *next_deadline_ += kSubscribePeriod * (missed + 1);

        ++tick_;
        ++ticks_since_send_;

        pb::DeviceUpdate update;
        std::uint64_t generation = 0;
        {
            auto live = devices_->read();
            if (live) {
                if (last_generation_ && *last_generation_ == live->generation && ticks_since_send_ <= kQuietTicks)
                    continue; // the guard is released before the next wait
                for (auto& p : collect_presences(live->devices)) *update.add_devices() = std::move(p);
                generation = live->generation;
            }
            // A failed lock gives an empty list on every tick, without comparing.
        }
        last_generation_ = generation;
        ticks_since_send_ = 0;
        update.set_tick(tick_);
        co_return update;
    }
}

} // namespace tessard::service
