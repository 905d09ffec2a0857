/*
 * Answers the service's calls as coroutines. Device state is read from the shared table in
 * devices_, device commands go through send_command into the sender guarded by commands_, and file
 * or device-access work is handed to blocking_ and awaited. Profile calls reach that pool through
 * the profile_files_ strand, while device access uses it directly. Update and firmware calls are
 * passed with the service itself to the objects in updates_ and firmware_. A refused command or a
 * failed profile write comes back as a reply with ok false and a text, not as a failed call.
 */
#include "daemon/src/service/daemon_service.h"

#include "base/log_line.h"
#include "daemon/src/device/catalogue.h"
#include "daemon/src/device/config_proto.h"
#include "daemon/src/ota/version.h"
#include "daemon/src/service/long_operation.h"
#include "daemon/src/service/no_operations.h"

#include <asio/error.hpp>
#include <asio/strand.hpp>

#include <algorithm>
#include <exception>
#include <system_error>
#include <utility>

namespace tessard::service {

namespace pb = tessard::v1;
using rpc::CallRequest;
using rpc::Streaming;
using rpc::Unary;

namespace {

template <class Rep>
rpc::UnaryOutcome<Rep> reply(Rep message) {
    return rpc::CallReply<Rep>{std::move(message), {}};
}

// Request numbers are 32 bits wide and the command fields narrower. Clamping before the cast makes
// 300 end as 255 in an 8-bit field, where the cast alone would wrap it to 44.
std::uint32_t clamp_to(std::uint32_t value, std::uint32_t largest) { return std::min(value, largest); }

// Whether the blocking task was given up because the call itself was abandoned; the call
// layer then discards whatever the operation would answer.
bool call_abandoned(const std::system_error& e) { return e.code() == asio::error::operation_aborted; }

} // namespace

// `error` is ignored when `ok` is true, so a success never carries a text.
pb::CommandReply command_reply(bool ok, std::string_view error) {
    pb::CommandReply r;
    r.set_ok(ok);
    if (!ok) r.set_error(std::string(error));
    return r;
}

// Members are initialised in the order the class declares them, and profile_files_ is built from
// the member blocking_ because deps.blocking has been moved from by then; blocking_ must stay
// declared before it. Empty optional parts are replaced here, so the operations use them without a
// null check.
DaemonService::DaemonService(DaemonServiceDeps deps)
    : profiles_(std::move(deps.profiles)),
      devices_(deps.devices ? std::move(deps.devices) : std::make_shared<device::LiveDevices>()),
      staged_update_(std::make_shared<StagedUpdate>()),
      flashing_model_(std::make_shared<FlashingModel>()),
      commands_(std::move(deps.commands)),
      blocking_(std::move(deps.blocking)),
      profile_files_(asio::make_strand(blocking_)),
      log_(deps.log ? std::move(deps.log) : std::function<void(std::string_view)>(log_line)),
      tick_clock_(deps.tick_clock ? std::move(deps.tick_clock) : steady_tick_clock()),
      device_access_(deps.device_access ? std::move(*deps.device_access)
                                        : platform_device_access_workers(deps.device_access_paths)),
      updates_(deps.updates ? std::move(deps.updates) : std::make_shared<NoUpdateOperations>()),
      firmware_(deps.firmware ? std::move(deps.firmware) : std::make_shared<NoFirmwareOperations>()),
      protocol_version_(deps.protocol_version.value_or(kProtocolVersion)) {}

std::optional<device::CommandSender> DaemonService::command_sender() {
    auto guard = commands_.lock();
    if (!guard) return std::nullopt;
    return *guard;
}

// The guard is held during the send, so calls on different threads use the one sender in turn. The
// two failures keep separate texts: a poisoned mutex gives the fixed one, a failed send the
// channel's own.
pb::CommandReply DaemonService::send_command(device::DeviceCommand command) {
    auto guard = commands_.lock();
    if (!guard) return command_reply(false, kPoisonedChannelError);
    auto sent = guard->send(std::move(command));
    if (!sent) return command_reply(false, sent.error().message());
    return command_reply(true);
}

// ---- Devices and profiles ------------------------------------------------------------------

Unary<pb::GetInfoResponse> DaemonService::get_info(CallRequest<pb::GetInfoRequest>) {
    pb::GetInfoResponse r;
    r.set_daemon_version(std::string(ota::APP_VERSION));
    r.set_protocol_version(protocol_version_);
    co_return reply(std::move(r));
}

Streaming<pb::DeviceUpdate> DaemonService::subscribe(CallRequest<pb::SubscribeRequest> request) {
    // The page name is text from the client, so it is escaped before it goes into a log line.
    log_("[tessardd] client subscribed (page = " + escape_for_log(request.message.page()) + ")");
    co_return rpc::StreamReply<pb::DeviceUpdate>{std::make_unique<SubscribeStream>(devices_, tick_clock_), {}};
}

Unary<pb::ConfigReply> DaemonService::get_config(CallRequest<pb::DeviceRef> request) {
    pb::ConfigReply r;
    // An unreadable table, an unknown model and a device without a config all leave `present`
    // unset and are not told apart. The config is converted inside this block, while `live` still
    // holds the table.
    if (auto live = devices_->read()) {
        auto it = live->devices.find(request.message.model_id());
        if (it != live->devices.end() && it->second.config) {
            r.set_present(true);
            *r.mutable_config() = device::config_to_proto(*it->second.config);
            // A device without an active profile is reported with an empty name.
            r.set_active_profile(it->second.active_profile.value_or(""));
        }
    }
    co_return reply(std::move(r));
}

Unary<pb::CommandReply> DaemonService::apply_config(CallRequest<pb::ApplyConfigRequest> request) {
    auto& m = request.message;
    std::optional<device::DeviceConfig> config;
    if (m.has_config()) config = device::config_from_proto(m.config());
    // A missing config and one that config_from_proto rejects both leave the optional empty, so a
    // single check and a single error cover them. Nothing is queued in either case.
    if (!config) co_return reply(command_reply(false, kInvalidConfigError));
    co_return reply(send_command(device::DeviceCommand{
        device::DeviceCommand::ApplyConfig{m.model_id(), std::move(*config), m.save()}}));
}

Unary<pb::ProfileList> DaemonService::list_profiles(CallRequest<pb::DeviceRef> request) {
    // The id is copied out and captured by value, as is the store, so the work on the pool thread
    // touches neither the request nor the service.
    const std::string model_id = request.message.model_id();
    std::vector<std::string> names{std::string(device::kDefaultProfileName)};
    // The folder is read before the table is locked.
    auto read_folder = [store = profiles_, model_id] { return store.list(model_id); };
    // Going through the strand means that a listing queued after a save reads the folder once that
    // save has finished.
    auto op = run_blocking(profile_files_, std::move(read_folder));
    device::without_default_profile(names, co_await std::move(op));
    std::string active;
    // The table is read only after the co_await. Holding it across the suspension would keep it
    // locked for as long as the disk takes, and the coroutine might resume on another thread.
    if (auto live = devices_->read()) {
        auto it = live->devices.find(model_id);
        if (it != live->devices.end() && it->second.active_profile) active = *it->second.active_profile;
    }
    pb::ProfileList r;
    for (auto& n : names) r.add_names(std::move(n));
    r.set_active(std::move(active));
    co_return reply(std::move(r));
}

// The stored file comes first, even for the default name. When loading fails, the default name
// falls back to the config built into the model and other names get a reply without `present`; the
// load error itself is not passed on.
Unary<pb::ConfigReply> DaemonService::load_profile(CallRequest<pb::ProfileRef> request) {
    const std::string model_id = request.message.model_id();
    const std::string name = request.message.name();
    auto read_file = [store = profiles_, model_id, name] { return store.load(model_id, name); };
    auto op = run_blocking(profile_files_, std::move(read_file));
    Result<device::DeviceConfig> loaded = co_await std::move(op);
    pb::ConfigReply r;
    if (loaded) {
        r.set_present(true);
        *r.mutable_config() = device::config_to_proto(*loaded);
        r.set_active_profile(name);
    } else if (name == device::kDefaultProfileName) {
        // No stored file of that name: the model's own default, where it has one.
        auto model = device::find_model(model_id);
        // An unknown model, or one without a built-in config, also ends in a reply without
        // `present`.
        if (model && model->default_config) {
            r.set_present(true);
            *r.mutable_config() = device::config_to_proto(*model->default_config);
            r.set_active_profile(std::string(device::kDefaultProfileName));
        }
    }
    co_return reply(std::move(r));
}

Unary<pb::CommandReply> DaemonService::save_profile(CallRequest<pb::SaveProfileRequest> request) {
    const auto& m = request.message;
    auto model = device::find_model(m.model_id());
    // An unknown model counts as not being a button box, so the default name is refused for it as
    // well.
    const bool button_box = model && model->group == device::DeviceGroup::button_box;
    // Button boxes alone may store a file under the default name, and load_profile then prefers
    // that file to the built-in config. Other models keep their built-in default because nothing
    // can be saved over it here.
    if (m.name() == device::kDefaultProfileName && !button_box) co_return reply(command_reply(false, kReservedNameError));
    std::optional<device::DeviceConfig> config;
    if (m.has_config()) config = device::config_from_proto(m.config());
    // Checked before any work is queued, so a rejected config never touches the stored file.
    if (!config) co_return reply(command_reply(false, kInvalidConfigError));
    // The lambda owns everything it needs: the names are copied, and the config is moved in and
    // must not be used below this point.
    auto write_file = [store = profiles_, model_id = m.model_id(), name = m.name(), config = std::move(*config)] {
        return store.save(model_id, name, config);
    };
    auto op = run_blocking(profile_files_, std::move(write_file));
    Status saved = co_await std::move(op);
    if (!saved) co_return reply(command_reply(false, saved.error().message()));
    co_return reply(command_reply(true));
}

Unary<pb::CommandReply> DaemonService::delete_profile(CallRequest<pb::ProfileRef> request) {
    const auto& m = request.message;
    // Refused for every model, button boxes included, although save_profile lets those write it. A
    // stored default can therefore be overwritten through the service but not removed.
    if (m.name() == device::kDefaultProfileName) co_return reply(command_reply(false, kReservedNameError));
    auto remove_file = [store = profiles_, model_id = m.model_id(), name = m.name()] {
        return store.remove(model_id, name);
    };
    auto op = run_blocking(profile_files_, std::move(remove_file));
    Status removed = co_await std::move(op);
    if (!removed) co_return reply(command_reply(false, removed.error().message()));
    co_return reply(command_reply(true));
}

Unary<pb::CommandReply> DaemonService::test_haptics(CallRequest<pb::TestHapticsRequest> request) {
    const auto& m = request.message;
    device::DeviceCommand::TestHaptics c;
    c.model_id = m.model_id();
    c.channel = std::uint8_t(clamp_to(m.channel(), 255));
    c.frequency = std::uint8_t(clamp_to(m.frequency(), 255));
    c.amplitude = std::uint8_t(clamp_to(m.amplitude(), 255));
    // Durations are held in 16 bits, so the longest test is 65535 ms, about 65 seconds. A request
    // for 70000 is cut to that instead of wrapping to 4464.
    c.duration_ms = std::uint16_t(clamp_to(m.duration_ms(), 65535));
    co_return reply(send_command(device::DeviceCommand{std::move(c)}));
}

Unary<pb::CommandReply> DaemonService::test_leds(CallRequest<pb::TestLedsRequest> request) {
    const auto& m = request.message;
    device::DeviceCommand::TestLeds c;
    c.model_id = m.model_id();
    c.port = std::uint8_t(clamp_to(m.port(), 255));
    c.pattern = std::uint8_t(clamp_to(m.pattern(), 255));
    c.duration_ms = std::uint16_t(clamp_to(m.duration_ms(), 65535));
    co_return reply(send_command(device::DeviceCommand{std::move(c)}));
}

Unary<pb::CommandReply> DaemonService::start_calibration(CallRequest<pb::DeviceRef> request) {
    co_return reply(send_command(device::DeviceCommand{device::DeviceCommand::StartCalibration{request.message.model_id()}}));
}

Unary<pb::CommandReply> DaemonService::stop_calibration(CallRequest<pb::DeviceRef> request) {
    co_return reply(send_command(device::DeviceCommand{device::DeviceCommand::StopCalibration{request.message.model_id()}}));
}

// ---- Updates and firmware ------------------------------------------------------------------

// Handed on to the area's operations object as they are.
#define TESSARD_HAND_ON(area, operation, Request, Reply, shape)                                              \
    rpc::Operation<rpc::CallShape::shape, pb::Reply> DaemonService::operation(                               \
        CallRequest<pb::Request> request) {                                                                  \
        co_return co_await area->operation(*this, std::move(request));                                       \
    }
// These two adapters drop the call's first list entry, Name, and pass the rest on as operation,
// request, reply and shape; they differ only in the member that receives the call.
#define TESSARD_TO_UPDATES(Name, ...) TESSARD_HAND_ON(updates_, __VA_ARGS__)
#define TESSARD_TO_FIRMWARE(Name, ...) TESSARD_HAND_ON(firmware_, __VA_ARGS__)
// Each entry in the two call lists becomes one member function definition here. A call added to a
// list thus needs a method of the same name on the operations object, taking the service and the
// request.
TESSARD_UPDATE_CALLS(TESSARD_TO_UPDATES)
TESSARD_FIRMWARE_CALLS(TESSARD_TO_FIRMWARE)
#undef TESSARD_TO_FIRMWARE
#undef TESSARD_TO_UPDATES
#undef TESSARD_HAND_ON

// ---- Device access ---------------------------------------------------------------------------

Unary<pb::DeviceAccessStatus> DaemonService::get_device_access_status(CallRequest<pb::DeviceAccessRequest>) {
    pb::DeviceAccessStatus status;
    try {
        // This goes to the pool itself and not to the profile strand, so a slow status check does
        // not hold up profile files, nor they it.
        status = co_await run_blocking(blocking_, device_access_.status);
    } catch (const std::system_error& e) {
        // Rethrown so that an abandoned call ends as abandoned and is not turned into an ordinary
        // answer.
        if (call_abandoned(e)) throw;
        status = pb::DeviceAccessStatus{};
    } catch (...) {
        // Every other failure is answered with a default status. The reply carries no trace of the
        // error, unlike enable_device_access, which reports it as text.
        status = pb::DeviceAccessStatus{};
    }
    co_return reply(std::move(status));
}

Unary<pb::DeviceAccessResult> DaemonService::enable_device_access(CallRequest<pb::DeviceAccessRequest>) {
    pb::DeviceAccessResult result;
    try {
        result = co_await run_blocking(blocking_, device_access_.enable);
    } catch (const std::system_error& e) {
        // std::system_error derives from std::exception, so its handler has to stand first; behind
        // the general one, an abandoned call would be answered as an internal error.
        if (call_abandoned(e)) throw;
        result.set_ok(false);
        result.set_error(std::string("internal error: ") + e.what());
    } catch (const std::exception& e) {
        result.set_ok(false);
        result.set_error(std::string("internal error: ") + e.what());
    } catch (...) {
        // Something thrown that is not a std::exception has no what() to quote, hence the fixed
        // text.
        result.set_ok(false);
        result.set_error("internal error: task failed");
    }
    co_return reply(std::move(result));
}

} // namespace tessard::service
