// Start-up and orderly stop of tessardd, shared by the real program and tessardd-sim: they
// differ only in the backends they pass.
//
//   StartupBackends b;
//   b.hid = device::make_hidapi_backend();
//   return run_tessardd(std::move(b));     // never returns normally: flushes and _exits
//
// Order: installer entry, session token, supervisor thread, "[tessardd] device subsystem
// started", DaemonService, bind 127.0.0.1:0, the ready line "TESSARD_READY port={p} token={t}"
// on standard output (its only line), "[tessardd] listening on 127.0.0.1:{p}", the shutdown
// watcher, serving. The service stops when standard input ends or fails, or on SIGINT/SIGTERM:
// "[tessardd] parent gone / interrupt — shutting down", graceful stop of every connection,
// Shutdown to the supervisor (not waited for), "[tessardd] stopped", exit 0.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <asio/any_io_executor.hpp>

#include "daemon/src/common/result.h"
#include "daemon/src/device/hid_backend.h"
#include "daemon/src/device/profile_store.h"
#include "daemon/src/service/daemon_service.h"
#include "platform/registry.h"

namespace tessard::service {

struct StartupBackends {
    std::shared_ptr<device::HidBackend> hid; // required
    // The supervisor's clock; default the system clock.
    std::shared_ptr<device::Clock> clock;
    // Root of the profile store used by the supervisor and the service; default the user's.
    std::optional<std::filesystem::path> profiles_root;
    // Default: platform::system_registry().
    std::shared_ptr<platform::Registry> registry;
    std::optional<DeviceAccessWorkers> device_access;
    std::shared_ptr<UpdateOperations> updates;
    std::shared_ptr<FirmwareOperations> firmware;
    // Called once serving has begun, with the service (tessardd-sim hooks its scenario here).
    std::function<void(const std::shared_ptr<DaemonService>&)> on_serving;
};

// Brings the service up, serves until it is told to stop and stops it in order. Success after an
// orderly stop; an error when binding, the listener or serving failed.
Status async_main(StartupBackends backends);

// Runs async_main, writes "Error: ..." on failure, flushes and ends the process (0 or 1). The
// supervisor thread and the standard-input reader are never joined.
[[noreturn]] void run_tessardd(StartupBackends backends);

// "Error: {outermost}" and, when the chain has inner messages, a blank line, "Caused by:" and
// each inner message indented by four spaces (numbered "    0: " when there are two or more).
std::string format_error_report(const Error& error);

// Flushes standard output and error and ends the process at once with `code`.
[[noreturn]] void exit_now(int code);

// Ends the process with status 0 1.5 s from now, on `executor`'s timer, without any orderly
// stop. Started after a successful hand-off to the updater; never waited for.
void delayed_exit(const asio::any_io_executor& executor);

// One line on standard error (the line feed added), written in one call.
void log_line(std::string_view line);

} // namespace tessard::service
