#include "daemon/src/service/startup.h"

#include "base/log_line.h"
#include "daemon/src/device/supervisor.h"
#include "daemon/src/ota/version.h"
#include "daemon/src/rpc/tessard_server.h"
#include "daemon/src/service/token.h"
#include "daemon/src/service/uninstall_entry.h"

#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <fcntl.h>
#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <exception>
#include <future>
#include <mutex>
#include <system_error>

namespace tessard::service {

namespace {

// Blocks every signal in the calling thread for its lifetime; threads started meanwhile inherit
// the mask.
class SignalsBlocked {
public:
    SignalsBlocked() {
        sigset_t all;
        sigfillset(&all);
        pthread_sigmask(SIG_SETMASK, &all, &previous_);
    }
    ~SignalsBlocked() { pthread_sigmask(SIG_SETMASK, &previous_, nullptr); }
    SignalsBlocked(const SignalsBlocked&) = delete;
    SignalsBlocked& operator=(const SignalsBlocked&) = delete;

private:
    sigset_t previous_;
};

void block_stop_signals(bool block) {
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGINT);
    sigaddset(&stop, SIGTERM);
    pthread_sigmask(block ? SIG_BLOCK : SIG_UNBLOCK, &stop, nullptr);
}

// The server as the shutdown watcher reaches it, for as long as it exists.
class StopTarget {
public:
    explicit StopTarget(rpc::TessardServer* server) : server_(server) {}
    void stop() {
        std::lock_guard<std::mutex> lock(mutex_);
        if (server_) server_->stop();
    }
    void clear() {
        std::lock_guard<std::mutex> lock(mutex_);
        server_ = nullptr;
    }

private:
    std::mutex mutex_;
    rpc::TessardServer* server_;
};

void raise_descriptor_limit() {
    struct rlimit limit {};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
    limit.rlim_cur = limit.rlim_max;
    (void)::setrlimit(RLIMIT_NOFILE, &limit);
}

unsigned default_workers() { return std::max(2u, std::thread::hardware_concurrency()); }

} // namespace

Runtime::Runtime(unsigned workers, BlockingPool::Options blocking) {
    const unsigned n = workers ? workers : default_workers();
    for (unsigned i = 0; i < n; ++i) {
        // One thread runs it: what that thread posts for itself stays in its own queue.
        ios_.push_back(std::make_unique<asio::io_context>(1));
        work_.push_back(asio::make_work_guard(*ios_.back()));
        // The I/O and timer drivers are made now, not on first use, so that a runtime that
        // cannot have them fails here rather than in the middle of start-up.
        asio::steady_timer drivers(*ios_.back());
    }
    SignalsBlocked blocked;
    blocking_ = std::make_unique<BlockingPool>(blocking);
    try {
        for (auto& io : ios_) workers_.emplace_back([io = io.get()] { io->run(); });
    } catch (...) {
        // Joinable threads must not be destroyed: take the started ones down first.
        for (auto& io : ios_) io->stop();
        for (auto& w : workers_) w.join();
        throw;
    }
}

Runtime::~Runtime() {
    work_.clear();
    for (auto& io : ios_) io->stop();
    for (auto& w : workers_) w.join();
    blocking_.reset();
}

std::vector<asio::io_context*> Runtime::io_contexts() const {
    std::vector<asio::io_context*> out;
    for (const auto& io : ios_) out.push_back(io.get());
    return out;
}

void end_process(Runtime& runtime, int code) {
    runtime.blocking_pool().drop_pending_and_wait();
    exit_now(code);
}

std::string format_error_report(const Error& error) {
    const auto& chain = error.chain();
    std::string out = "Error: " + chain.front() + "\n";
    if (chain.size() > 1) {
        out += "\nCaused by:\n";
        const bool numbered = chain.size() > 2;
        // The number's five columns take the place of the four-space indent; further lines of a
        // message line up under its first.
        const std::string continuation(numbered ? 7 : 4, ' ');
        for (size_t i = 1; i < chain.size(); ++i) {
            if (numbered) {
                char num[32];
                std::snprintf(num, sizeof num, "%5zu: ", i - 1);
                out += num;
            } else {
                out += "    ";
            }
            for (char c : chain[i]) {
                out += c;
                if (c == '\n') out += continuation;
            }
            out += '\n';
        }
    }
    return out;
}

Status async_main(Runtime& runtime, ServiceBackends backends) {
    // The installer entry; nothing it meets can fail start-up.
    std::shared_ptr<platform::Registry> registry = backends.registry;
    if (!registry) registry = platform::system_registry();
    sync_uninstall_version(*registry, std::string(ota::APP_VERSION), [](const std::string& l) { log_line(l); });

    // The session token (aborts when the system's random source cannot be read).
    std::string token = draw_session_token();

    // The supervisor thread, with its own profile store.
    auto open_profiles = [&] {
        return backends.profiles_root ? device::ProfileStore(*backends.profiles_root) : device::ProfileStore::open();
    };
    device::SupervisorEnv env;
    env.hid = std::move(backends.hid);
    env.clock = std::move(backends.clock);
    env.profiles = open_profiles();
    auto handle = device::spawn_supervisor(std::move(env));
    if (!handle) return std::move(handle).error();
    log_line("[tessardd] device subsystem started");

    // The parts of DaemonService.
    DaemonServiceDeps deps(handle->devices, handle->commands, runtime.blocking());
    device::ProfileStoreSeams profile_seams;
    profile_seams.sync = std::move(backends.profile_sync);
    deps.profiles = device::ProfileStore(open_profiles().root(), std::move(profile_seams));
    deps.device_access = std::move(backends.device_access);
    deps.updates = std::move(backends.updates);
    deps.firmware = std::move(backends.firmware);
    deps.protocol_version = backends.protocol_version;

    // The service behind the token check (the server keeps its own copy of the token).
    auto service = std::make_shared<DaemonService>(std::move(deps));
    // What saves cut off in an earlier run left behind; on the pool, so start-up never waits on
    // the disk.
    asio::post(runtime.blocking(), [store = service->profiles()] { store.remove_stale_temporaries(); });
    rpc::TessardServer server(runtime.io_contexts(), service, token, backends.server_options);

    // Bind 127.0.0.1:0 and listen; the error is the system's own message.
    auto port = server.listen(0);
    if (!port) return std::move(port).error();

    // The ready line, the only output on standard output.
    std::printf("TESSARD_READY port=%u token=%s\n", unsigned(*port), token.c_str());
    std::fflush(stdout);
    log_line("[tessardd] listening on 127.0.0.1:" + std::to_string(*port));

    // The shutdown watcher: a stop before serving has begun makes serving end at once. It may fire
    // after serving has ended for another reason, when the server is gone: then it reaches
    // nothing.
    auto stop_target = std::make_shared<StopTarget>(&server);
    watch_shutdown(runtime.io(), [stop_target] { stop_target->stop(); });
    block_stop_signals(false);

    // Serve until stopped; stop() drains every connection within the server's grace.
    auto served = std::make_shared<std::promise<Status>>();
    std::future<Status> serving = served->get_future();
    asio::co_spawn(runtime.io(), server.serve(), [served](std::exception_ptr e, Status status) {
        if (!e) {
            served->set_value(std::move(status));
            return;
        }
        try {
            std::rethrow_exception(e);
        } catch (const std::exception& ex) {
            served->set_value(Error(ex.what()));
        } catch (...) {
            served->set_value(Error("serving failed"));
        }
    });
    if (backends.on_serving) backends.on_serving(service);
    Status result = serving.get();
    stop_target->clear();
    // On a serving failure the supervisor is left without a Shutdown: the process ends anyway.
    if (!result) return result;

    // Shutdown for the supervisor, on the handle's own sending end; one that has already ended is
    // no failure.
    (void)handle->commands.send(device::DeviceCommand{device::DeviceCommand::Shutdown{}});
    log_line("[tessardd] stopped");
    // The supervisor thread is detached already; nothing waits for it.
    return Status{};
}

void service_main(ServiceBackends backends) {
    // A standard descriptor the parent left closed would be handed to the first socket or event
    // descriptor opened, and the ready line or a log line would be written into it: give it
    // /dev/null instead (a closed standard input then reads as end of input).
    for (int fd = 0; fd <= 2; ++fd) {
        if (::fcntl(fd, F_GETFD) == -1 && errno == EBADF) (void)::open("/dev/null", O_RDWR);
    }
    // Every connection costs a descriptor: take as many as the system allows this process.
    raise_descriptor_limit();
    // A parent that closes its end of a pipe must not kill the service through a write.
    std::signal(SIGPIPE, SIG_IGN);
    // Until the watcher listens, an interrupt stays pending instead of killing the process.
    block_stop_signals(true);

    // The runtime lives until the process ends: the exit does not wait for its threads.
    Runtime* runtime = nullptr;
    try {
        runtime = new Runtime();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "Failed building the Runtime: %s\n", e.what());
        exit_now(1);
    }

    Status status = [&]() -> Status {
        try {
            return async_main(*runtime, std::move(backends));
        } catch (const std::exception& e) {
            return Error(e.what());
        }
    }();
    if (!status) {
        std::fputs(format_error_report(status.error()).c_str(), stderr);
        end_process(*runtime, 1);
    }
    end_process(*runtime, 0);
}

} // namespace tessard::service
