#include "daemon/src/service/startup.h"

#include <csignal>
#include <cstdio>
#include <future>
#include <thread>
#include <vector>

#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/signal_set.hpp>
#include <asio/steady_timer.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_awaitable.hpp>

#include "daemon/src/device/supervisor.h"
#include "daemon/src/rpc/tessard_server.h"
#include "daemon/src/service/token.h"
#include "daemon/src/service/uninstall_entry.h"

namespace tessard::service {

namespace {

// Fires the stop once, whoever notices first: the standard-input reader or a signal.
class ShutdownWatch : public std::enable_shared_from_this<ShutdownWatch> {
public:
    ShutdownWatch(asio::io_context& io, rpc::TessardServer& server) : signals_(io), server_(server) {}

    void start() {
        std::error_code ec;
        signals_.add(SIGINT, ec);
        if (!ec) signals_.add(SIGTERM, ec);
        if (ec) {
            // Without an interrupt listener the service could not be stopped by one: stop now.
            fire();
            return;
        }
        signals_.async_wait([self = shared_from_this()](const std::error_code& e, int) {
            if (!e) self->fire();
        });
        // The read cannot be cancelled; the thread is never joined and ends with the process.
        std::thread([self = shared_from_this()] {
            char buffer[64];
            for (;;) {
                ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
                if (n > 0) continue;            // data from the parent never stops the service
                if (n < 0 && errno == EINTR) continue;
                break;                          // end of input or a read error: the parent is gone
            }
            self->fire();
        }).detach();
    }

    void fire() {
        if (fired_.exchange(true)) return;
        log_line("[tessardd] parent gone / interrupt \u2014 shutting down");
        server_.stop();
    }

private:
    asio::signal_set signals_;
    rpc::TessardServer& server_;
    std::atomic<bool> fired_{false};
};

} // namespace

void log_line(std::string_view line) {
    std::string text(line);
    text += '\n';
    std::fwrite(text.data(), 1, text.size(), stderr);
}

std::string format_error_report(const Error& error) {
    const auto& chain = error.chain();
    std::string out = "Error: " + chain.front();
    if (chain.size() > 1) {
        out += "\n\nCaused by:";
        const bool numbered = chain.size() > 2;
        for (size_t i = 1; i < chain.size(); ++i) {
            out += "\n    ";
            if (numbered) {
                char num[32];
                std::snprintf(num, sizeof num, "%5zu: ", i - 1);
                out += num;
            }
            out += chain[i];
        }
    }
    out += '\n';
    return out;
}

void exit_now(int code) {
    std::fflush(stdout);
    std::fflush(stderr);
    ::_exit(code);
}

void delayed_exit(const asio::any_io_executor& executor) {
    asio::co_spawn(
        executor,
        []() -> asio::awaitable<void> {
            asio::steady_timer timer(co_await asio::this_coro::executor);
            timer.expires_after(std::chrono::milliseconds(1500));
            co_await timer.async_wait(asio::use_awaitable);
            exit_now(0);
        },
        asio::detached);
}

Status async_main(StartupBackends backends) {
    // A parent that closes its end of a pipe must not kill the service through a write.
    std::signal(SIGPIPE, SIG_IGN);

    auto registry = backends.registry ? backends.registry : std::shared_ptr<platform::Registry>(platform::system_registry());
    sync_uninstall_version(*registry, std::string(kDaemonVersion), [](const std::string& l) { log_line(l); });

    std::string token = draw_session_token();

    auto profile_store = [&] {
        return backends.profiles_root ? device::ProfileStore(*backends.profiles_root) : device::ProfileStore::open();
    };
    device::SupervisorEnv env;
    env.hid = backends.hid;
    env.clock = backends.clock;
    env.profiles = profile_store();
    auto handle = device::spawn_supervisor(std::move(env));
    if (!handle) {
        // Without the device thread there is nothing to serve.
        std::fputs(format_error_report(handle.error()).c_str(), stderr);
        exit_now(1);
    }
    log_line("[tessardd] device subsystem started");

    // The runtime: worker threads for connections and calls, a pool for blocking work.
    asio::io_context io;
    asio::thread_pool blocking(4);

    ServiceParts parts(handle->devices, handle->commands, blocking.get_executor());
    parts.profiles = profile_store();
    parts.device_access = std::move(backends.device_access);
    parts.updates = std::move(backends.updates);
    parts.firmware = std::move(backends.firmware);
    auto service = std::make_shared<DaemonService>(std::move(parts));

    rpc::TessardServer server(io, service, token);
    auto port = server.listen(0);
    if (!port) return std::move(port).error();

    std::printf("TESSARD_READY port=%u token=%s\n", unsigned(*port), token.c_str());
    std::fflush(stdout);
    log_line("[tessardd] listening on 127.0.0.1:" + std::to_string(*port));

    auto watch = std::make_shared<ShutdownWatch>(io, server);
    watch->start();

    std::promise<Status> served;
    asio::co_spawn(io, server.serve(), [&served](std::exception_ptr e, Status status) {
        if (e) {
            try {
                std::rethrow_exception(e);
            } catch (const std::exception& ex) {
                served.set_value(Error(ex.what()));
            } catch (...) {
                served.set_value(Error("serving failed"));
            }
            return;
        }
        served.set_value(std::move(status));
    });
    if (backends.on_serving) backends.on_serving(service);

    unsigned n = std::max(2u, std::thread::hardware_concurrency());
    std::vector<std::thread> workers;
    for (unsigned i = 0; i < n; ++i) workers.emplace_back([&io] { io.run(); });
    Status result = served.get_future().get();
    if (!result) {
        // Released without Shutdown; the running workers are not joined.
        std::fputs(format_error_report(result.error()).c_str(), stderr);
        exit_now(1);
    }

    // Not through send_command: the service's own sender may already be gone with the server.
    (void)handle->commands.send(device::DeviceCommand{device::DeviceCommand::Shutdown{}});
    log_line("[tessardd] stopped");
    // Workers, the pool and the supervisor are left to the end of the process.
    for (auto& w : workers) w.detach();
    std::fflush(stderr);
    exit_now(0);
}

void run_tessardd(StartupBackends backends) {
    Status status = async_main(std::move(backends));
    if (!status) {
        std::fputs(format_error_report(status.error()).c_str(), stderr);
        exit_now(1);
    }
    exit_now(0);
}

} // namespace tessard::service
