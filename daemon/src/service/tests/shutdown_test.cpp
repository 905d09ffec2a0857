#include "daemon/src/service/shutdown.h"

#include <asio/executor_work_guard.hpp>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

using namespace tessard::service;

namespace {

// An io_context on a thread of its own, a pipe standing in for the parent's standard input, and
// a record of what the watcher did.
struct Watch {
    std::optional<asio::io_context> io{std::in_place};
    asio::executor_work_guard<asio::io_context::executor_type> work{io->get_executor()};
    std::thread runner;
    int pipe_fds[2] = {-1, -1};
    std::mutex m;
    std::vector<std::string> lines;
    std::atomic<int> stops{0};
    // Kept by the watcher's reader thread and its signal listener, with the stop function: set
    // once both have let go, so the reader is out of its read() and the pipe may close.
    std::shared_ptr<std::promise<void>> released = std::make_shared<std::promise<void>>();

    struct Release {
        explicit Release(std::shared_ptr<std::promise<void>> p) : to(std::move(p)) {}
        Release(const Release&) = delete;
        ~Release() { to->set_value(); }
        std::shared_ptr<std::promise<void>> to;
    };

    Watch() {
        EXPECT_EQ(::pipe(pipe_fds), 0);
        // The io thread must not take the test's signals itself: the handler runs wherever.
        runner = std::thread([this] { io->run(); });
        ShutdownWatchOptions o;
        o.input_fd = pipe_fds[0];
        o.log = [this](std::string_view l) {
            std::lock_guard<std::mutex> g(m);
            lines.emplace_back(l);
        };
        auto release = std::make_shared<Release>(released);
        watch_shutdown(*io, [this, release] { ++stops; }, o);
    }
    ~Watch() {
        auto gone = released->get_future();
        close_input();
        wait_for_stop();
        work.reset();
        io->stop();
        runner.join();
        io.reset(); // drops the signal listener
        // The read end closes only once the reader has left its read(); a reader that never does
        // leaves it open rather than racing it.
        EXPECT_EQ(gone.wait_for(std::chrono::seconds(10)), std::future_status::ready)
            << "the watcher's reader did not end at end of input";
        if (gone.wait_for(std::chrono::seconds(0)) == std::future_status::ready) ::close(pipe_fds[0]);
    }
    void close_input() {
        if (pipe_fds[1] >= 0) ::close(pipe_fds[1]);
        pipe_fds[1] = -1;
    }
    bool wait_for_stop(std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) {
        auto end = std::chrono::steady_clock::now() + limit;
        while (stops == 0 && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        return stops > 0;
    }
    std::vector<std::string> logged() {
        std::lock_guard<std::mutex> g(m);
        return lines;
    }
};

} // namespace

TEST(ShutdownWatch, DataFromTheParentIsDiscardedAndEndOfInputStopsOnce) {
    Watch w;
    std::string data(1000, 'x');
    ASSERT_EQ(::write(w.pipe_fds[1], data.data(), data.size()), ssize_t(data.size()));
    EXPECT_FALSE(w.wait_for_stop(std::chrono::milliseconds(100)));
    w.close_input();
    ASSERT_TRUE(w.wait_for_stop());
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(w.stops.load(), 1);
    EXPECT_EQ(w.logged(), std::vector<std::string>{std::string(kShutdownLine)});
    EXPECT_EQ(std::string(kShutdownLine), "[tessardd] parent gone / interrupt \xE2\x80\x94 shutting down");
}

TEST(ShutdownWatch, ReadErrorCountsAsTheParentGone) {
    // A descriptor that cannot be read (the write end of a pipe) fails at once.
    int p[2];
    ASSERT_EQ(::pipe(p), 0);
    asio::io_context io;
    std::atomic<int> stops{0};
    ShutdownWatchOptions o;
    o.input_fd = p[1];
    o.log = [](std::string_view) {};
    watch_shutdown(io, [&] { ++stops; }, o);
    for (int i = 0; i < 500 && stops == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    EXPECT_EQ(stops.load(), 1);
    ::close(p[0]);
    ::close(p[1]);
}

TEST(ShutdownWatch, SigtermAndSigintStopOnceEvenWithMoreSignalsAndEndOfInputAfterwards) {
    for (int sig : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(sig);
        Watch w;
        ASSERT_EQ(::kill(::getpid(), sig), 0);
        ASSERT_TRUE(w.wait_for_stop());
        // A second interrupt during the stop is caught too (the default action would end this
        // test program).
        ASSERT_EQ(::kill(::getpid(), sig), 0);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        w.close_input();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        EXPECT_EQ(w.stops.load(), 1);
        EXPECT_EQ(w.logged().size(), 1u);
    }
}
