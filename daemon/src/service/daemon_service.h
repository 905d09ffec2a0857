// DaemonService: the one object behind tessard.v1.Tessard. It holds the little state the
// operations share and carries out every operation; the call layer (daemon/src/rpc) decodes
// requests, runs the token check and encodes the answers.
//
//   DaemonServiceDeps deps;
//   deps.devices = handle.devices;  deps.commands = handle.commands;
//   deps.profiles = ProfileStore::open();  deps.blocking = pool.get_executor();
//   auto service = std::make_shared<DaemonService>(std::move(deps));
//   TessardServer server(io, service, token);
//
// Operations never wait for a device: device state comes from LiveDevices, device work is queued
// with send_command (an ok answer means only "queued"). Blocking work (profile files, device
// access workers, update checks, USB scans) runs on the blocking pool, never on a connection's
// thread. Profile file work runs there one operation at a time, in the order the calls started,
// so calls from one caller complete in order as they did on its connection.
//
// The update and firmware operations are carried out by the UpdateOperations and
// FirmwareOperations objects given in DaemonServiceDeps (operations.h); without them the service
// gives the answers of a build without that machinery (no_operations.h).
#pragma once

#include "base/log_line.h" // escape_for_log
#include "base/poisonable_lock.h"
#include "daemon/src/device/live_devices.h"
#include "daemon/src/device/profile_store.h"
#include "daemon/src/device/supervisor_command.h"
#include "daemon/src/rpc/tessard_service.h"
#include "daemon/src/service/device_access_ops.h"
#include "daemon/src/service/operations.h"
#include "daemon/src/service/subscribe_stream.h"
#include "proto/tessard_calls.h"

#include <asio/any_io_executor.hpp>
#include <asio/strand.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace tessard::service {

inline constexpr std::uint32_t kProtocolVersion = 10;

inline constexpr std::string_view kReservedNameError = "\"Default Profile\" is reserved";
inline constexpr std::string_view kInvalidConfigError = "missing or invalid config";
inline constexpr std::string_view kPoisonedChannelError = "command channel poisoned";

// Everything the service is built from. `devices`, `commands` and `blocking` are required.
struct DaemonServiceDeps {
    DaemonServiceDeps() = default;
    DaemonServiceDeps(std::shared_ptr<device::LiveDevices> devices, device::CommandSender commands,
                      asio::any_io_executor blocking)
        : devices(std::move(devices)), commands(std::move(commands)), blocking(std::move(blocking)) {}

    std::shared_ptr<device::LiveDevices> devices;
    device::CommandSender commands;
    device::ProfileStore profiles = device::ProfileStore::open();
    asio::any_io_executor blocking; // the pool for blocking work

    // ---- Optional seams ----------------------------------------------------------------------
    // Standard-error lines ("[tessardd] client subscribed ..."), one call per line without the
    // line feed. Default: one write to stderr per line.
    std::function<void(std::string_view)> log;
    // The Subscribe streams' time source. Default: the steady clock on the call's executor.
    std::shared_ptr<TickClock> tick_clock;
    // Default: the platform workers over the catalogue's ids and device_access_paths.
    std::optional<DeviceAccessWorkers> device_access;
    platform::DeviceAccessPaths device_access_paths;
    // Default (null): NoUpdateOperations and NoFirmwareOperations.
    std::shared_ptr<UpdateOperations> updates;
    std::shared_ptr<FirmwareOperations> firmware;
    // The protocol version GetInfo reports; default kProtocolVersion. Only tessardd-sim sets it,
    // so the app's refusal of another version can be tried.
    std::optional<std::uint32_t> protocol_version;
};

class DaemonService final : public rpc::TessardService, public std::enable_shared_from_this<DaemonService> {
public:
    explicit DaemonService(DaemonServiceDeps deps);

    // ---- State shared with the streams and the update/firmware areas ------------------------
    const device::ProfileStore& profiles() const { return profiles_; }
    const std::shared_ptr<device::LiveDevices>& devices() const { return devices_; }
    const std::shared_ptr<StagedUpdate>& staged_update() const { return staged_update_; }
    const std::shared_ptr<FlashingModel>& flashing_model() const { return flashing_model_; }
    // A copy of the command sending end, made under its mutex; none when the mutex has failed.
    std::optional<device::CommandSender> command_sender();
    const asio::any_io_executor& blocking_executor() const { return blocking_; }
    void log(std::string_view line) const { log_(line); }

    // Queues one command for the supervisor: ok as soon as it is queued, else "command channel
    // poisoned" or "sending on a closed channel". Never waits for the supervisor.
    v1::CommandReply send_command(device::DeviceCommand command);

    // For tests of the poisoned-mutex path.
    void poison_commands_for_test() { commands_.poison_for_test(); }

    // ---- TessardService ----------------------------------------------------------------------
    // Every call; the update and firmware calls are handed to `updates` and `firmware`.
    TESSARD_CALLS(TESSARD_OVERRIDE)

private:
    device::ProfileStore profiles_;
    std::shared_ptr<device::LiveDevices> devices_;
    std::shared_ptr<StagedUpdate> staged_update_;
    std::shared_ptr<FlashingModel> flashing_model_;
    PoisonableMutex<device::CommandSender> commands_;

    asio::any_io_executor blocking_;
    asio::strand<asio::any_io_executor> profile_files_; // on blocking_
    std::function<void(std::string_view)> log_;
    std::shared_ptr<TickClock> tick_clock_;
    DeviceAccessWorkers device_access_;
    std::shared_ptr<UpdateOperations> updates_;
    std::shared_ptr<FirmwareOperations> firmware_;
    std::uint32_t protocol_version_;
};

// A CommandReply: ok with an empty error, or not ok with `error`.
v1::CommandReply command_reply(bool ok, std::string_view error = {});

} // namespace tessard::service
