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
// with send_command (an ok answer means only "queued"). Blocking work (device access workers,
// update checks, USB scans) runs on the blocking pool, never on a connection's strand.
//
// The update and firmware operations are carried out by the UpdateOperations and
// FirmwareOperations objects given in DaemonServiceDeps. Their members default to the answers
// of a build without that machinery: CheckForUpdate status 14, the update streams one ERROR
// item, ApplyUpdate ok = false, CheckDeviceFirmware an error text, StartDeviceFirmwareUpdate the
// catalogue/connection refusals and otherwise one ERROR item. An area plugs in by deriving from
// the class and overriding the members it carries out.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/use_awaitable.hpp>

#include "daemon/src/device/live_devices.h"
#include "daemon/src/device/profile_store.h"
#include "daemon/src/device/supervisor_command.h"
#include "daemon/src/device/supervisor_sync.h"
#include "daemon/src/rpc/tessard_service.h"
#include "daemon/src/service/device_access_ops.h"
#include "daemon/src/service/subscribe_stream.h"

namespace tessard::service {

namespace pb = tessard::v1;
using rpc::CallRequest;
using rpc::Streaming;
using rpc::Unary;
using rpc::ItemStream;
using rpc::StreamEnd;
using rpc::StreamItem;
using rpc::StreamReply;

inline constexpr std::uint32_t kProtocolVersion = 10;

inline constexpr std::string_view kReservedNameError = "\"Default Profile\" is reserved";
inline constexpr std::string_view kInvalidConfigError = "missing or invalid config";
inline constexpr std::string_view kPoisonedChannelError = "command channel poisoned";
inline constexpr std::string_view kNothingStagedError = "no update staged \u2014 run DownloadUpdate first";
inline constexpr std::string_view kStagedGoneError = "staged update no longer on disk \u2014 download again";

// The verified update package that DownloadUpdate left behind, and the model this service last
// sent into update mode. Shared cells: a stream or a blocking task may keep one after its call.
using StagedUpdate = device::PoisonableMutex<std::optional<std::filesystem::path>>;
using FlashingModel = device::PoisonableMutex<std::optional<std::string>>;

class DaemonService;

// CheckForUpdate, StartUpdate, DownloadUpdate and ApplyUpdate. The base class gives the answers
// of a build without update machinery; the update area derives and overrides. Each member gets
// the service for its shared cells (staged_update()) and its blocking pool.
class UpdateOperations {
public:
    virtual ~UpdateOperations() = default;
    virtual Unary<pb::UpdateStatus> check_for_update(DaemonService& service,
                                                     CallRequest<pb::CheckForUpdateRequest> request);
    virtual Streaming<pb::UpdateProgress> start_update(DaemonService& service,
                                                       CallRequest<pb::StartUpdateRequest> request);
    virtual Streaming<pb::UpdateProgress> download_update(DaemonService& service,
                                                          CallRequest<pb::StartUpdateRequest> request);
    virtual Unary<pb::CommandReply> apply_update(DaemonService& service, CallRequest<pb::ApplyUpdateRequest> request);
};

// CheckDeviceFirmware and StartDeviceFirmwareUpdate, the same way for the firmware area.
class FirmwareOperations {
public:
    virtual ~FirmwareOperations() = default;
    virtual Unary<pb::FirmwareStatusReply> check_device_firmware(DaemonService& service,
                                                                 CallRequest<pb::FirmwareStatusRequest> request);
    virtual Streaming<pb::FirmwareProgress> start_device_firmware_update(
        DaemonService& service, CallRequest<pb::StartDeviceFirmwareUpdateRequest> request);
};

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
    // Default (null): the base classes, i.e. the answers of a build without that machinery.
    std::shared_ptr<UpdateOperations> updates;
    std::shared_ptr<FirmwareOperations> firmware;
    // The protocol version GetInfo reports; default kProtocolVersion. Only tessardd-sim sets it,
    // so the app's refusal of another version can be tried.
    std::optional<std::uint32_t> protocol_version;
};
// The name the start-up code first knew it by.
using ServiceParts = DaemonServiceDeps;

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
    pb::CommandReply send_command(device::DeviceCommand command);

    // For tests of the poisoned-mutex path.
    void poison_commands_for_test() { commands_.poison_for_test(); }

    // ---- TessardService ----------------------------------------------------------------------
    Unary<pb::GetInfoResponse> get_info(CallRequest<pb::GetInfoRequest> request) override;
    Streaming<pb::DeviceUpdate> subscribe(CallRequest<pb::SubscribeRequest> request) override;
    Unary<pb::ConfigReply> get_config(CallRequest<pb::DeviceRef> request) override;
    Unary<pb::CommandReply> apply_config(CallRequest<pb::ApplyConfigRequest> request) override;
    Unary<pb::ProfileList> list_profiles(CallRequest<pb::DeviceRef> request) override;
    Unary<pb::ConfigReply> load_profile(CallRequest<pb::ProfileRef> request) override;
    Unary<pb::CommandReply> save_profile(CallRequest<pb::SaveProfileRequest> request) override;
    Unary<pb::CommandReply> delete_profile(CallRequest<pb::ProfileRef> request) override;
    Unary<pb::CommandReply> test_haptics(CallRequest<pb::TestHapticsRequest> request) override;
    Unary<pb::CommandReply> test_leds(CallRequest<pb::TestLedsRequest> request) override;
    Unary<pb::CommandReply> start_calibration(CallRequest<pb::DeviceRef> request) override;
    Unary<pb::CommandReply> stop_calibration(CallRequest<pb::DeviceRef> request) override;
    Unary<pb::UpdateStatus> check_for_update(CallRequest<pb::CheckForUpdateRequest> request) override;
    Streaming<pb::UpdateProgress> start_update(CallRequest<pb::StartUpdateRequest> request) override;
    Streaming<pb::UpdateProgress> download_update(CallRequest<pb::StartUpdateRequest> request) override;
    Unary<pb::CommandReply> apply_update(CallRequest<pb::ApplyUpdateRequest> request) override;
    Unary<pb::FirmwareStatusReply> check_device_firmware(CallRequest<pb::FirmwareStatusRequest> request) override;
    Streaming<pb::FirmwareProgress> start_device_firmware_update(
        CallRequest<pb::StartDeviceFirmwareUpdateRequest> request) override;
    Unary<pb::DeviceAccessStatus> get_device_access_status(CallRequest<pb::DeviceAccessRequest> request) override;
    Unary<pb::DeviceAccessResult> enable_device_access(CallRequest<pb::DeviceAccessRequest> request) override;

private:
    device::ProfileStore profiles_;
    std::shared_ptr<device::LiveDevices> devices_;
    std::shared_ptr<StagedUpdate> staged_update_;
    std::shared_ptr<FlashingModel> flashing_model_;
    device::PoisonableMutex<device::CommandSender> commands_;

    asio::any_io_executor blocking_;
    std::function<void(std::string_view)> log_;
    std::shared_ptr<TickClock> tick_clock_;
    DeviceAccessWorkers device_access_;
    std::shared_ptr<UpdateOperations> updates_;
    std::shared_ptr<FirmwareOperations> firmware_;
    std::uint32_t protocol_version_;
};

// The log text of a client-supplied value: bytes below 0x20 and 0x7F written as \xNN (two
// upper-case hex digits), so a client cannot end the line or forge further lines.
std::string escape_for_log(std::string_view text);

// Runs `work` on the blocking pool and resumes the calling coroutine with its result; an
// exception thrown by `work` comes back as an exception. Not a coroutine itself: the function
// object lives in the spawned task's own state until the task has ended.
template <class F>
asio::awaitable<std::invoke_result_t<F>> run_blocking(const asio::any_io_executor& pool, F work) {
    using R = std::invoke_result_t<F>;
    return asio::co_spawn(
        pool, [work = std::move(work)]() mutable -> asio::awaitable<R> { co_return work(); }, asio::use_awaitable);
}

// A stream of exactly one item, then the end: how the update and firmware streams report a
// failure before they have anything else to say.
template <class T>
std::unique_ptr<rpc::ItemStream<T>> single_item_stream(T item);

// One progress item of stage ERROR with fraction 0 and `message`.
pb::UpdateProgress update_error_item(std::string message);
pb::FirmwareProgress firmware_error_item(std::string message);

// A CommandReply: ok with an empty error, or not ok with `error`.
pb::CommandReply command_reply(bool ok, std::string_view error = {});

} // namespace tessard::service
