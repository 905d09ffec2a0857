// Lifecycle of TessardServer: listen, serve, stop. Calls themselves are exercised over real
// HTTP/2 by the Python tests beside this file.
#include "daemon/src/rpc/tessard_server.h"
#include "daemon/src/rpc/tests/stub_service.h"

#include <asio/co_spawn.hpp>
#include <asio/connect.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <vector>

namespace tessard::rpc {
namespace {

// Gives each test a fresh io_context and stub service. Tests that only listen never start a
// thread.
struct ServerLifecycle : ::testing::Test {
    asio::io_context io{1};
    std::shared_ptr<testing::StubService> service = std::make_shared<testing::StubService>();

    // Runs serve() on the io_context's one thread; gives its result.
    std::future<Status> serve_async(TessardServer& server) {
        // Shared with the completion handler, which runs on the other thread after this function
        // has returned.
        auto promise = std::make_shared<std::promise<Status>>();
        auto fut = promise->get_future();
        // An exception is turned into a failed status, so a waiting test gets an answer and not a
        // broken promise.
        asio::co_spawn(io, server.serve(), [promise](std::exception_ptr e, Status st) {
            promise->set_value(e ? Status(Error("serve threw")) : std::move(st));
        });
        // Started after the spawn: with nothing queued, run would return at once and the coroutine
        // would never proceed.
        threads.emplace_back([this] { io.run(); });
        return fut;
    }
    ~ServerLifecycle() override {
        // Ends run even when work is still pending, so the join cannot wait forever.
        io.stop();
        for (auto& t : threads) t.join();
    }
    std::vector<std::thread> threads;
};

TEST_F(ServerLifecycle, ListenGivesALoopbackPortAndRefusesATakenOne) {
    TessardServer a(io, service, "t");
    auto port = a.listen();
    ASSERT_TRUE(port.ok());
    EXPECT_NE(*port, 0);
    TessardServer b(io, service, "t");
    // The first server still holds this port, so the bind must come back as an error with a text
    // and not as another port.
    auto taken = b.listen(*port);
    ASSERT_FALSE(taken.ok());
    EXPECT_FALSE(taken.error().message().empty());
    TessardServer c(io, service, "t");
    auto other = c.listen();
    ASSERT_TRUE(other.ok());
    EXPECT_NE(*other, *port);
}

TEST_F(ServerLifecycle, ServeWithoutListenFails) {
    TessardServer server(io, service, "t");
    auto fut = serve_async(server);
    // The wait is bounded and asserted before get, which would otherwise block the test if serve
    // never returned.
    ASSERT_EQ(fut.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_FALSE(fut.get().ok());
}

TEST_F(ServerLifecycle, StopBeforeAnyClientEndsServing) {
    TessardServer server(io, service, "t");
    ASSERT_TRUE(server.listen().ok());
    auto fut = serve_async(server);
    // Gives the io thread time to start accepting, so that stop meets a running serve and not the
    // case of the next test.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    server.stop();
    server.stop(); // again: harmless
    ASSERT_EQ(fut.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_TRUE(fut.get().ok());
}

TEST_F(ServerLifecycle, StopBeforeServeStillReturns) {
    TessardServer server(io, service, "t");
    ASSERT_TRUE(server.listen().ok());
    // Comes before the coroutine exists, so the server has to remember the request; a stop that
    // only woke a pending accept would be lost here.
    server.stop();
    auto fut = serve_async(server);
    ASSERT_EQ(fut.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_TRUE(fut.get().ok());
}

TEST_F(ServerLifecycle, IdleConnectionIsClosedByStop) {
    ServerOptions options;
    options.stop_grace = std::chrono::milliseconds(100);
    TessardServer server(io, service, "t", options);
    auto port = server.listen();
    ASSERT_TRUE(port.ok());
    auto fut = serve_async(server);

    // Never run: the client uses blocking calls only, on the test's own thread.
    asio::io_context client_io;
    asio::ip::tcp::socket sock(client_io);
    sock.connect({asio::ip::address_v4::loopback(), *port});
    // An HTTP/2 client opens with this fixed text and then a SETTINGS frame. The nine bytes below
    // are an empty one: length 0, type 4, no flags, stream 0.
    const std::string preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
    const char settings[9] = {0, 0, 0, 4, 0, 0, 0, 0, 0};
    asio::write(sock, asio::buffer(preface));
    asio::write(sock, asio::buffer(settings, 9));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    server.stop();
    // The server sends its SETTINGS, GOAWAY and then closes: reading reaches the end.
    std::error_code ec;
    std::vector<char> buf(4096);
    size_t total = 0;
    while (!ec) total += sock.read_some(asio::buffer(buf), ec);
    // Asks for an orderly end; a connection reset would give another error and fail.
    EXPECT_EQ(ec, asio::error::eof);
    EXPECT_GT(total, 0u);
    ASSERT_EQ(fut.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_TRUE(fut.get().ok());
}

TEST_F(ServerLifecycle, ClientThatIsNotHttp2IsDropped) {
    TessardServer server(io, service, "t");
    auto port = server.listen();
    ASSERT_TRUE(port.ok());
    auto fut = serve_async(server);
    asio::io_context client_io;
    asio::ip::tcp::socket sock(client_io);
    sock.connect({asio::ip::address_v4::loopback(), *port});
    asio::write(sock, asio::buffer(std::string("GET / HTTP/1.1\r\nHost: x\r\n\r\n")));
    std::error_code ec;
    std::vector<char> buf(4096);
    std::string got;
    // Any error ends the loop, so both an orderly close and a reset count as being dropped.
    while (!ec) {
        size_t n = sock.read_some(asio::buffer(buf), ec);
        got.append(buf.data(), n);
    }
    // rfind from position 0 tests only the beginning: whatever came back must not be an HTTP/1
    // response.
    EXPECT_EQ(got.rfind("HTTP/1", 0), std::string::npos);
    server.stop();
    ASSERT_EQ(fut.wait_for(std::chrono::seconds(5)), std::future_status::ready);
}

// The "socket:[inode]" links among a process's open descriptors.
std::vector<std::string> socket_links(pid_t pid) {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
        // A separate code per entry, since a descriptor can be closed between listing it and
        // reading its link; such an entry is left out.
        std::error_code lec;
        auto target = std::filesystem::read_symlink(e.path(), lec).string();
        if (!lec && target.rfind("socket:", 0) == 0) out.push_back(target);
    }
    return out;
}

TEST_F(ServerLifecycle, StartedProgramHoldsNeitherTheListenerNorAConnection) {
    TessardServer server(io, service, "t");
    auto port = server.listen();
    ASSERT_TRUE(port.ok());
    auto fut = serve_async(server);

    // The test's own end is closed on exec, so every socket the child could hold is the server's.
    int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(client, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(*port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    const std::string preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
    const char settings[9] = {0, 0, 0, 4, 0, 0, 0, 0, 0};
    ASSERT_EQ(::write(client, preface.data(), preface.size()), ssize_t(preface.size()));
    ASSERT_EQ(::write(client, settings, 9), 9);
    char frame[9];
    // Blocks until the server has sent a whole frame header, so the accepted socket exists before
    // the child is started.
    ASSERT_EQ(::read(client, frame, 9), 9) << "the server's SETTINGS: the connection is accepted";
    // Also shows that socket_links does find sockets in this process, which gives the empty list
    // expected of the child its meaning.
    EXPECT_GE(socket_links(::getpid()).size(), 3u) << "listener, accepted connection, client";

    // Sleeps long enough for its descriptors to be read while it is alive; it is killed right
    // after.
    const char* argv[] = {"/bin/sleep", "30", nullptr};
    pid_t child = 0;
    // No file actions are passed, so nothing is closed explicitly for the child: only
    // close-on-exec on the server's sockets keeps them out of it.
    ASSERT_EQ(::posix_spawn(&child, argv[0], nullptr, nullptr, const_cast<char**>(argv), environ), 0);
    // posix_spawn returns once the program runs: its descriptors are those it kept across exec.
    EXPECT_EQ(socket_links(child), std::vector<std::string>{});
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);

    ::close(client);
    server.stop();
    ASSERT_EQ(fut.wait_for(std::chrono::seconds(5)), std::future_status::ready);
}

} // namespace
} // namespace tessard::rpc
