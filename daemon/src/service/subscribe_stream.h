// The Subscribe stream: samples LiveDevices on a 16 ms clock and sends a DeviceUpdate when the
// table's generation changed, and otherwise every 62nd tick so a quiet stream still shows it is
// alive. Ticks fall on a 16 ms grid counted from the stream's first tick; ticks missed by a late
// wake-up (or a slow consumer) are skipped, never delivered in a burst.
//
// Every stream over the same table shares one DeviceListCache: the first stream to sample a
// generation builds and encodes its device list, the others send the same bytes behind their
// own tick.
//
//   auto stream = std::make_unique<SubscribeStream>(devices, steady_tick_clock());
//   auto item = co_await stream->next();   // first tick at once: tick 1
#pragma once

#include "daemon/src/device/live_devices.h"
#include "daemon/src/rpc/tessard_service.h"
#include "daemon/src/service/presence.h"
#include "proto/tessard.pb.h"

#include <asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace tessard::service {

inline constexpr std::chrono::milliseconds kSubscribePeriod{16};
// Ticks without a change after which the same state is sent again on the next one.
inline constexpr std::uint32_t kQuietTicks = 61;

class TickTimer;

// The stream's time source; the virtual one in tests moves only when waited on.
class TickClock {
public:
    using time_point = std::chrono::steady_clock::time_point;
    virtual ~TickClock() = default;
    virtual time_point now() = 0;
    // Completes once `deadline` has passed (at once when it already has). Must be cancellable
    // through the awaiting coroutine's cancellation: a dropped stream stops waiting.
    virtual asio::awaitable<void> wait_until(time_point deadline) = 0;
    // What one stream waits on for its whole life; by default every wait goes to wait_until().
    virtual std::unique_ptr<TickTimer> make_timer();
};

class TickTimer {
public:
    virtual ~TickTimer() = default;
    // As TickClock::wait_until.
    virtual asio::awaitable<void> wait_until(TickClock::time_point deadline) = 0;
};

// std::chrono::steady_clock; each stream keeps one asio timer, made on the executor of its first
// wait, and wakes on the first 4 ms boundary at or after each deadline (so the streams of one
// thread share wake-ups; a tick is at most 4 ms late, and the grid does not move).
std::shared_ptr<TickClock> steady_tick_clock();

// The device list of one generation of the table, as a message (devices only, no tick) and as
// that message's bytes. DeviceUpdate's tick is field 1 and devices field 2, so an item's bytes are
// its encoded tick followed by `encoded`.
struct DeviceList {
    std::uint64_t generation = 0;
    tessard::v1::DeviceUpdate message;
    std::string encoded;
};

// The list of the newest generation sampled, shared by every stream over one table.
class DeviceListCache {
public:
    // The cache of every stream over `devices`; made with the first one, gone with the last.
    static std::shared_ptr<DeviceListCache> of(const std::shared_ptr<device::LiveDevices>& devices);

    // The list of `data`'s generation, built only when no stream has built it yet. Called under
    // the table's read lock, so the generation cannot move meanwhile.
    std::shared_ptr<const DeviceList> current(const device::LiveDevicesData& data);

private:
    std::mutex mutex_;
    std::shared_ptr<const DeviceList> list_;
};

class SubscribeStream final : public rpc::ItemStream<tessard::v1::DeviceUpdate> {
public:
    SubscribeStream(std::shared_ptr<device::LiveDevices> devices, std::shared_ptr<TickClock> clock);

    // Never yields a status or the end.
    asio::awaitable<rpc::StreamItem<tessard::v1::DeviceUpdate>> next() override;
    // The same items encoded: the tick of this stream, then the shared bytes of the list.
    asio::awaitable<rpc::StreamItem<rpc::WireItem>> next_wire() override;

private:
    struct Sample {
        std::uint64_t tick = 0;
        std::shared_ptr<const DeviceList> list; // none: the table's lock has failed, no devices
    };
    // Waits for the next tick that sends an item.
    asio::awaitable<Sample> sample();

    std::shared_ptr<device::LiveDevices> devices_;
    std::shared_ptr<TickClock> clock_;
    std::unique_ptr<TickTimer> timer_;
    std::shared_ptr<DeviceListCache> lists_;
    std::optional<TickClock::time_point> next_deadline_; // none before the first tick
    std::uint64_t tick_ = 0;
    std::uint32_t ticks_since_send_ = 0;
    std::optional<std::uint64_t> last_generation_;
};

} // namespace tessard::service
