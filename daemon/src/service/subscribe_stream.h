// The Subscribe stream: samples LiveDevices on a 16 ms clock and sends a DeviceUpdate when the
// table's generation changed, and otherwise every 62nd tick so a quiet stream still shows it is
// alive. Ticks fall on a 16 ms grid counted from the stream's first tick; ticks missed by a late
// wake-up (or a slow consumer) are skipped, never delivered in a burst.
//
//   auto stream = std::make_unique<SubscribeStream>(devices, steady_tick_clock());
//   auto item = co_await stream->next();   // first tick at once: tick 1
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

#include <asio/awaitable.hpp>

#include "daemon/src/device/live_devices.h"
#include "daemon/src/rpc/tessard_service.h"
#include "daemon/src/service/presence.h"
#include "proto/tessard.pb.h"

namespace tessard::service {

inline constexpr std::chrono::milliseconds kSubscribePeriod{16};
// Ticks without a change after which the same state is sent again on the next one.
inline constexpr std::uint32_t kQuietTicks = 61;

// The stream's time source; the virtual one in tests moves only when waited on.
class TickClock {
public:
    using time_point = std::chrono::steady_clock::time_point;
    virtual ~TickClock() = default;
    virtual time_point now() = 0;
    // Completes once `deadline` has passed (at once when it already has). Must be cancellable
    // through the awaiting coroutine's cancellation: a dropped stream stops waiting.
    virtual asio::awaitable<void> wait_until(time_point deadline) = 0;
};

// std::chrono::steady_clock with an asio timer on the awaiting coroutine's executor.
std::shared_ptr<TickClock> steady_tick_clock();

class SubscribeStream final : public rpc::ItemStream<tessard::v1::DeviceUpdate> {
public:
    SubscribeStream(std::shared_ptr<device::LiveDevices> devices, std::shared_ptr<TickClock> clock);

    // Never yields a status or the end.
    asio::awaitable<rpc::StreamItem<tessard::v1::DeviceUpdate>> next() override;

private:
    std::shared_ptr<device::LiveDevices> devices_;
    std::shared_ptr<TickClock> clock_;
    std::optional<TickClock::time_point> next_deadline_; // none before the first tick
    std::uint64_t tick_ = 0;
    std::uint32_t ticks_since_send_ = 0;
    std::optional<std::uint64_t> last_generation_;
};

} // namespace tessard::service
