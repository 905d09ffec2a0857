/*
 * Checks the layout of startup error reports, the signal masks of the runtime's threads and the
 * two ways the process is ended. The report tests build an error chain and compare text. The exit
 * tests run their statement in a child process, because the calls under test do not return, and
 * the parent judges the exit code, the time taken or the files left behind.
 */
#include "daemon/src/service/startup.h"

#include <asio/post.hpp>
#include <gtest/gtest.h>
#include <pthread.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

using namespace tessard;
using namespace tessard::service;

TEST(StartupErrorReport, ChainLayouts) {
    struct Case {
        const char* name;
        std::vector<std::string> chain; // outermost first
        std::string report;
    };
    const Case cases[] = {
        {"single message", {"Address already in use (os error 98)"}, "Error: Address already in use (os error 98)\n"},
        {"one inner message is not numbered",
         {"listener setup failed: bad", "bad"},
         "Error: listener setup failed: bad\n\nCaused by:\n    bad\n"},
        {"two or more inner messages are numbered in five columns",
         {"serve", "connection", "reset by peer"},
         "Error: serve\n\nCaused by:\n    0: connection\n    1: reset by peer\n"},
        {"a message of several lines stays under its first line",
         {"outer", "first\nsecond"},
         "Error: outer\n\nCaused by:\n    first\n    second\n"},
    };
    for (const auto& c : cases) {
        // The chain is built from the inside out: the last message starts the error and each
        // context() call wraps it. With three messages the loop adds index 1, then 0; with one
        // message it does not run.
        Error e(c.chain.back());
        for (size_t i = c.chain.size() - 1; i-- > 0;) e.context(c.chain[i]);
        ASSERT_EQ(e.chain(), c.chain) << c.name;
        EXPECT_EQ(format_error_report(e), c.report) << c.name;
    }
}

TEST(StartupErrorReport, NumbersPastNineStayRightAligned) {
    // Twelve messages in all. Causes are numbered from 0, so "inner 1" gets 0 and "inner 11" gets
    // 10, the first number with two digits.
    Error e("inner 11");
    for (int i = 10; i >= 0; --i) e.context(i == 0 ? "outer" : "inner " + std::to_string(i));
    std::string r = format_error_report(e);
    EXPECT_NE(r.find("\n    0: inner 1\n"), std::string::npos) << r;
    EXPECT_NE(r.find("\n   10: inner 11\n"), std::string::npos) << r;
}

TEST(StartupRuntime, WorkersAndBlockingPoolKeepStopSignalsOff) {
    Runtime rt(2);
    auto blocked_in = [](auto executor) {
        std::promise<bool> p;
        // The mask has to be read on the executor's own thread, since each thread has its own.
        // Passing a null set to pthread_sigmask only queries it.
        asio::post(executor, [&p] {
            sigset_t now;
            pthread_sigmask(SIG_SETMASK, nullptr, &now);
            p.set_value(sigismember(&now, SIGINT) == 1 && sigismember(&now, SIGTERM) == 1);
        });
        return p.get_future().get();
    };
    EXPECT_TRUE(blocked_in(rt.io().get_executor()));
    EXPECT_TRUE(blocked_in(rt.blocking()));
    // The calling thread's own mask is left as it was.
    sigset_t mine;
    pthread_sigmask(SIG_SETMASK, nullptr, &mine);
    EXPECT_FALSE(sigismember(&mine, SIGTERM));
}

TEST(StartupDelayedExitDeathTest, EndsTheProcessWithZeroAfterTheDelayAndSaysNothing) {
    // The threadsafe style starts the test program afresh for the child and runs this test from
    // its top, rather than only forking a process that may already have threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    auto t0 = std::chrono::steady_clock::now();
    // The empty-output pattern and the abort() guard the same point: if delayed_exit let run()
    // return, the child would print a line and die by a signal instead of exiting with 0.
    EXPECT_EXIT(
        {
            asio::io_context io;
            delayed_exit(io.get_executor());
            io.run();
            std::fputs("delayed_exit returned\n", stderr);
            std::abort();
        },
        ::testing::ExitedWithCode(0), "^$");
    // The time includes starting the child, so only a lower bound can be checked.
    EXPECT_GE(std::chrono::steady_clock::now() - t0, kDelayedExitAfter);
}

TEST(StartupEndProcessDeathTest, WaitsForRunningBlockingWorkAndDropsWorkNotStarted) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The death test's child runs this function again: it takes the parent's folder from the
    // environment it inherits.
    if (!std::getenv("TESSARD_END_TEST_DIR")) {
        // The name contains the process id, which differs in the child. Without the inherited
        // variable the child would write to a folder that the parent never looks in.
        auto d = std::filesystem::temp_directory_path() / ("tessard-end-" + std::to_string(::getpid()));
        ::setenv("TESSARD_END_TEST_DIR", d.c_str(), 1);
    }
    const std::filesystem::path dir = std::getenv("TESSARD_END_TEST_DIR");
    std::filesystem::create_directories(dir);
    const auto written = dir / "written", never = dir / "never";
    EXPECT_EXIT(
        {
            // One thread, so the second task is still waiting when the process ends.
            Runtime rt(1, BlockingPool::Options{.max_threads = 1, .idle_timeout = std::chrono::seconds(10)});
            std::promise<void> started;
            asio::post(rt.blocking(), [&started, written] {
                // Signalled from inside the task, so end_process is called only once this task is
                // running and has most of its sleep ahead.
                started.set_value();
                std::this_thread::sleep_for(std::chrono::milliseconds(500));
                // The temporary stream closes at the end of the statement, so the text is in the
                // file before the task returns.
                std::ofstream(written) << "done";
            });
            asio::post(rt.blocking(), [never] { std::ofstream(never) << "ran"; });
            started.get_future().wait();
            end_process(rt, 0);
        },
        ::testing::ExitedWithCode(0), "");
    // Only the parent gets here; the child has ended inside the statement above.
    std::ifstream in(written);
    std::string text;
    in >> text;
    EXPECT_EQ(text, "done") << "the running task wrote its file before the process ended";
    EXPECT_FALSE(std::filesystem::exists(never)) << "the task that had not started never ran";
    std::filesystem::remove_all(dir);
}
