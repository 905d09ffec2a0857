// A stand-in for tessardd in the hand-off test: a DaemonService with the real update operations
// whose staged_update holds argv[1]. It answers one ApplyUpdate, prints the reply and keeps
// running until the delayed exit ends it (exit code 3 if that has not come after argv[3]
// seconds, default 10).
#include "daemon/src/service/daemon_service.h"
#include "daemon/src/service/update_ops.h"

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/thread_pool.hpp>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>

using namespace tessard;
namespace pb = tessard::v1;

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: update_ops_fake_daemon PACKAGE PROFILES_DIR\n");
        return 2;
    }
    asio::io_context io;
    auto guard = asio::make_work_guard(io);
    asio::thread_pool pool(2);

    auto [tx, rx] = make_channel<device::DeviceCommand>();
    service::DaemonServiceDeps deps(std::make_shared<device::LiveDevices>(), std::move(tx), pool.get_executor());
    deps.profiles = device::ProfileStore(argv[2]);
    deps.updates = service::make_update_operations();
    auto svc = std::make_shared<service::DaemonService>(std::move(deps));
    if (auto cell = svc->staged_update()->lock()) *cell = std::filesystem::path(argv[1]);

    asio::co_spawn(io, svc->apply_update({}), [](std::exception_ptr e, rpc::UnaryOutcome<pb::CommandReply> out) {
        if (e) {
            std::printf("reply exception\n");
        } else if (auto* r = std::get_if<rpc::CallReply<pb::CommandReply>>(&out)) {
            std::printf("reply ok=%d error=%s\n", r->message.ok() ? 1 : 0, r->message.error().c_str());
        } else {
            std::printf("reply status\n");
        }
        std::fflush(stdout);
    });
    asio::steady_timer never(io);
    never.expires_after(std::chrono::seconds(argc > 3 ? std::atoi(argv[3]) : 10));
    never.async_wait([](std::error_code) { ::_exit(3); });
    io.run();
    return 4;
}
