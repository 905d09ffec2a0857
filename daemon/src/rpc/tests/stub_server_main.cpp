// tessard-rpc-stub: the call layer over the stub service, for black-box tests and benchmarks.
// Prints "TESSARD_READY port={port} token={token}" and serves until its standard input ends.
//   --token T      session token (default: TESSARD_STUB_TOKEN or a fixed test token)
//   --threads N    worker threads, one io_context each (default 4)
//   --grace-ms MS  stop grace (default 3000)
//   --handshake-ms MS, --auth-ms MS, --max-connections N, --connection-budget BYTES,
//   --budget BYTES   the time-outs and limits of ServerOptions (defaults: its own)
#include "daemon/src/rpc/tessard_server.h"
#include "daemon/src/rpc/tests/stub_service.h"

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

int main(int argc, char** argv) {
    std::string token = std::getenv("TESSARD_STUB_TOKEN") ? std::getenv("TESSARD_STUB_TOKEN")
                                                          : "stubtokenstubtokenstubtoken12345";
    int threads = 4;
    tessard::rpc::ServerOptions options;
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string a = argv[i];
        if (a == "--token") token = argv[i + 1];
        else if (a == "--threads") threads = std::max(1, std::atoi(argv[i + 1]));
        else if (a == "--grace-ms") options.stop_grace = std::chrono::milliseconds(std::atoi(argv[i + 1]));
        else if (a == "--handshake-ms") options.handshake_timeout = std::chrono::milliseconds(std::atoll(argv[i + 1]));
        else if (a == "--auth-ms") options.auth_timeout = std::chrono::milliseconds(std::atoll(argv[i + 1]));
        else if (a == "--max-connections") options.max_connections = size_t(std::atoll(argv[i + 1]));
        else if (a == "--connection-budget") options.connection_request_budget = size_t(std::atoll(argv[i + 1]));
        else if (a == "--budget") options.request_budget = size_t(std::atoll(argv[i + 1]));
    }
    std::vector<std::unique_ptr<asio::io_context>> ios;
    std::vector<asio::io_context*> contexts;
    for (int i = 0; i < threads; ++i) {
        ios.push_back(std::make_unique<asio::io_context>(1));
        contexts.push_back(ios.back().get());
    }
    asio::io_context& io = *contexts[0];
    auto service = std::make_shared<tessard::rpc::testing::StubService>();
    tessard::rpc::TessardServer server(contexts, service, token, options);
    auto port = server.listen();
    if (!port) {
        std::fprintf(stderr, "Error: %s\n", port.error().message().c_str());
        return 1;
    }
    std::printf("TESSARD_READY port=%u token=%s\n", unsigned(*port), token.c_str());
    std::fflush(stdout);

    int exit_code = 0;
    asio::co_spawn(io, server.serve(), [&](std::exception_ptr e, tessard::Status st) {
        if (e || !st) exit_code = 1;
        for (auto* c : contexts) c->stop();
    });
    std::thread([&server] {
        char buf[64];
        while (::read(0, buf, sizeof buf) > 0) {
        }
        std::fprintf(stderr, "[stub] stdin closed, stopping\n");
        server.stop();
    }).detach();

    std::vector<std::thread> pool;
    std::vector<asio::executor_work_guard<asio::io_context::executor_type>> work;
    for (int i = 1; i < threads; ++i) {
        work.push_back(asio::make_work_guard(*contexts[size_t(i)]));
        pool.emplace_back([c = contexts[size_t(i)]] { c->run(); });
    }
    io.run();
    for (auto& t : pool) t.join();
    std::fprintf(stderr, "[stub] stopped\n");
    std::fflush(stderr);
    _exit(exit_code);
}
