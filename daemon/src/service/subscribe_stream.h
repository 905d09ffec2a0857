// The Subscribe stream: samples LiveDevices on a 16 ms clock and sends a DeviceUpdate when the
// table's generation changed, and otherwise every 62nd tick so a quiet stream still shows it is
// alive. Missed ticks are skipped, never delivered in a burst.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <unordered_map>
#include <vector>

#include <asio/awaitable.hpp>

#include "daemon/src/device/live_devices.h"
#include "daemon/src/rpc/tessard_service.h"
#include "proto/tessard.pb.h"

namespace tessard::service {

inline constexpr std::chrono::milliseconds kSubscribePeriod{16};
// Ticks without a change after which the same state is sent again.
inline constexpr std::uint32_t kQuietTicks = 61;

// The stream's time source; the virtual one in tests moves only when waited on.
class TickClock {
public:
    using time_point = std::chrono::steady_clock::time_point;
    virtual ~TickClock() = default;
    virtual time_point now() = 0;
    // Completes once `deadline` has passed (at once when it already has). Cancellable.
    virtual asio::awaitable<void> wait_until(time_point deadline) = 0;
};

// std::chrono::steady_clock with an asio timer on the awaiting coroutine's executor.
std::shared_ptr<TickClock> steady_tick_clock();

// One snapshot as the wire shows it.
tessard::v1::DevicePresence device_presence(const device::DeviceSnapshot& snapshot);

// Every snapshot of the table, in the table's own order.
std::vector<tessard::v1::DevicePresence> collect_presences(
    const std::unordered_map<std::string, device::DeviceSnapshot>& devices);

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
