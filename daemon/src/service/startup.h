// Start-up and orderly stop of tessardd, shared by the real program and tessardd-sim: they
// differ only in the backends they pass.
//
//   ServiceBackends b;
//   b.hid = device::make_hidapi_backend();
//   b.registry = platform::system_registry();
//   service_main(std::move(b));          // never returns: flushes and _exits with 0 or 1
//
// Order: installer entry, session token, supervisor thread, "[tessardd] device subsystem
// started", DaemonService parts, bind 127.0.0.1:0, the ready line
// "TESSARD_READY port={p} token={t}" on standard output (its only line, flushed),
// "[tessardd] listening on 127.0.0.1:{p}", the shutdown watcher, serving; meanwhile, on the
// blocking pool, the temporary files of profile saves cut off in an earlier run are removed. The service stops when
// standard input ends or fails, or on SIGINT/SIGTERM: "[tessardd] parent gone / interrupt —
// shutting down", graceful stop of every connection (running calls and finite streams finish,
// Subscribe streams end after the grace), Shutdown to the supervisor (not waited for),
// "[tessardd] stopped", then the blocking work already running ends and the process exits 0.
// A failed start: "Error: …" (with "Caused by:" lines for an error chain) on standard error,
// exit 1.
#pragma once

#include "base/clock.h"
#include "base/result.h"
#include "daemon/src/device/hid_backend.h"
#include "daemon/src/rpc/tessard_server.h"
#include "daemon/src/service/blocking_pool.h"
#include "daemon/src/service/daemon_service.h"
#include "daemon/src/service/shutdown.h" // exit_now, delayed_exit, watch_shutdown
#include "platform/registry.h"

#include <asio/any_io_executor.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace tessard::service {

// What the service runs on. Only `hid` is required.
struct ServiceBackends {
    std::shared_ptr<device::HidBackend> hid;
    // The installer entry's store; default platform::system_registry().
    std::shared_ptr<platform::Registry> registry;
    // The supervisor's clock; default the system clock.
    std::shared_ptr<Clock> clock;
    // Root of the profile store of the supervisor and the service; default the user's.
    std::optional<std::filesystem::path> profiles_root;
    // How the service's profile saves make a file durable; default fsync (tessardd-sim can hold
    // it for tests).
    std::function<int(int fd)> profile_sync;
    std::optional<DeviceAccessWorkers> device_access;
    std::shared_ptr<UpdateOperations> updates;
    std::shared_ptr<FirmwareOperations> firmware;
    // What GetInfo reports as the protocol version; default kProtocolVersion (tessardd-sim only).
    std::optional<std::uint32_t> protocol_version;
    // Called once serving has begun, with the service (tessardd-sim hooks its scenario here).
    std::function<void(const std::shared_ptr<DaemonService>&)> on_serving;
    // The call layer's time-outs and budgets; the defaults but in tests of tessardd-sim.
    rpc::ServerOptions server_options;
};

// The asynchronous runtime: worker threads, each running an io_context of its own (connections,
// calls, streams, timers; the first also signals and the accept loop), and a pool for blocking
// work that grows on demand (blocking_pool.h). A connection and everything on it stays on one
// worker. Its threads start with every signal blocked, so that SIGINT and SIGTERM reach only the
// main thread, where the shutdown watcher's handler runs.
class Runtime {
public:
    // `workers` 0: one per CPU, at least 2. Throws std::system_error when a descriptor or a
    // thread cannot be had.
    explicit Runtime(unsigned workers = 0, BlockingPool::Options blocking = {});
    ~Runtime();
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    // The first worker's io_context.
    asio::io_context& io() { return *ios_.front(); }
    // Every worker's io_context, each run by its one thread.
    std::vector<asio::io_context*> io_contexts() const;
    asio::any_io_executor blocking() { return blocking_->get_executor(); }
    BlockingPool& blocking_pool() { return *blocking_; }

private:
    std::vector<std::unique_ptr<asio::io_context>> ios_;
    std::vector<asio::executor_work_guard<asio::io_context::executor_type>> work_;
    std::unique_ptr<BlockingPool> blocking_;
    std::vector<std::thread> workers_;
};

// Brings the service up on `runtime`, serves until it is told to stop and stops it in order.
// Success after an orderly stop; the error when the supervisor, the listener or serving failed.
Status async_main(Runtime& runtime, ServiceBackends backends);

// The program: raises the soft descriptor limit to the hard one, blocks SIGINT/SIGTERM until the
// watcher is in place, ignores SIGPIPE, builds the runtime ("Failed building the Runtime: …" and
// exit 1 when it cannot), runs async_main, writes the error report on failure and ends the
// process with 0 or 1 through end_process. The supervisor thread, the standard-input reader and
// the runtime's worker threads are never joined.
[[noreturn]] void service_main(ServiceBackends backends);

// The end of the program: blocking work that is already running (a flash, a file write) runs to
// its end, blocking work that has not started is dropped, then exit_now(code).
[[noreturn]] void end_process(Runtime& runtime, int code);

// "Error: {outermost}" and, when the chain has inner messages, a blank line, "Caused by:" and
// each inner message on its own line indented by four spaces; when there are two or more they
// are numbered instead, the number right-aligned in five columns and followed by ": "
// ("    0: inner"). Ends with a line feed.
std::string format_error_report(const Error& error);

} // namespace tessard::service
