/*
 * Exercises the helpers that move long work off an asio thread and bring its result back. The
 * fixture runs an io_context on its own thread, the test thread blocks on coroutines spawned
 * there, and the work itself runs on a blocking pool or a dedicated thread. One group of tests
 * awaits a single blocking call and looks at the resuming thread and at how a thrown exception
 * comes back. The other steps a progress worker through next(), which gives progress values and
 * finally an outcome holding either a value or a failure text.
 */
#include "daemon/src/service/long_operation.h"

#include "daemon/src/service/blocking_pool.h"

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace tessard::service {
namespace {

using namespace std::chrono_literals;

class LongOperation : public ::testing::Test {
protected:
    // Declaration order matters here: io_thread starts running io inside its own initialiser, so
    // io and guard must already exist. The guard keeps run() from returning while no coroutine is
    // queued.
    asio::io_context io;
    asio::executor_work_guard<asio::io_context::executor_type> guard{io.get_executor()};
    std::thread io_thread{[this] { io.run(); }};
    BlockingPool pool;

    ~LongOperation() override {
        // The guard has to go before the join, otherwise run() never runs out of work and the join
        // hangs. Without the join, destroying a joinable std::thread would terminate the process.
        guard.reset();
        io_thread.join();
    }

    template <class T>
    T await(asio::awaitable<T> aw) {
        // Blocks the test thread until io_thread has finished the coroutine, and get() rethrows
        // what escaped from it. Called from io_thread itself, this would wait for itself forever.
        return asio::co_spawn(io, std::move(aw), asio::use_future).get();
    }

    // Every step of a worker up to and including its outcome.
    template <class P, class R>
    std::pair<std::vector<P>, TaskOutcome<R>> drain(ProgressWorker<P, R>& worker) {
        std::vector<P> progress;
        for (;;) {
            auto step = await(worker.next());
            // Alternative 1 is the outcome and ends the loop; alternative 0 is one progress value.
            if (step.index() == 1) return {progress, std::move(std::get<1>(step))};
            progress.push_back(std::get<0>(step));
        }
    }
};

TEST_F(LongOperation, BlockingWorkRunsOnThePoolAndResumesOnTheCaller) {
    // The coroutine uses this lambda's captures after it suspends, so the lambda is a named local
    // that outlives the blocking await below.
    auto caller = [&]() -> asio::awaitable<std::pair<std::thread::id, std::thread::id>> {
        auto work = [] { return std::this_thread::get_id(); };
        auto op = run_blocking(pool.get_executor(), std::move(work));
        std::thread::id worker = co_await std::move(op);
        co_return std::pair{worker, std::this_thread::get_id()};
    };
    auto [worker, resumed] = await(caller());
    EXPECT_NE(worker, io_thread.get_id());
    EXPECT_EQ(resumed, io_thread.get_id());
}

TEST_F(LongOperation, WhatBlockingWorkThrowsComesBack) {
    auto thrown = [&]() -> asio::awaitable<std::string> {
        auto work = []() -> int { throw std::runtime_error("disk gone"); };
        auto op = run_blocking(pool.get_executor(), std::move(work));
        try {
            (void)co_await std::move(op);
        } catch (const std::runtime_error& e) {
            co_return e.what();
        }
        co_return "nothing thrown";
    };
    EXPECT_EQ(await(thrown()), "disk gone");

    auto std_throw = []() -> int { throw std::runtime_error("disk gone"); };
    auto op = run_blocking_caught(pool.get_executor(), std_throw);
    auto caught = await(std::move(op));
    // The caught variant turns an exception into data: no value, and what() as the failure text.
    // The int thrown further down has no text to offer, so a fixed sentence takes its place.
    EXPECT_FALSE(caught.value);
    EXPECT_EQ(caught.failure, "disk gone");

    auto other_throw = []() -> int { throw 7; };
    auto op2 = run_blocking_caught(pool.get_executor(), other_throw);
    caught = await(std::move(op2));
    EXPECT_FALSE(caught.value);
    EXPECT_EQ(caught.failure, "background task failed");

    auto fine = [] { return 3; };
    auto op3 = run_blocking_caught(pool.get_executor(), fine);
    caught = await(std::move(op3));
    EXPECT_EQ(caught.value, 3);
}

TEST_F(LongOperation, WorkerHandsOnProgressInOrderThenItsOutcome) {
    auto held = std::make_shared<int>(0);
    // The init capture moves the only shared_ptr into the work, so the weak pointer expires
    // exactly when the work object is destroyed.
    std::weak_ptr<int> watch = held;
    auto work = [held = std::move(held)](const Sender<double>& progress) {
        for (double f : {0.25, 0.5, 1.0}) (void)progress.send(f);
        return std::string("done");
    };
    auto worker = ProgressWorker<double, std::string>::on_own_thread("download", std::move(work));
    auto [progress, outcome] = drain(worker);
    EXPECT_EQ(progress, (std::vector<double>{0.25, 0.5, 1.0}));
    EXPECT_EQ(outcome.value, "done");
    EXPECT_TRUE(watch.expired()) << "the work and what it holds are gone before the end is seen";
}

TEST_F(LongOperation, WorkerFailuresNameTheTask) {
    struct Case {
        const char* name;
        std::function<int(const Sender<int>&)> work;
        std::string failure;
    };
    // The failure text is the task name, then " task failed", then a colon and what() if the
    // exception has one: "flash" and "boom" give "flash task failed: boom".
    const Case cases[] = {
        {"exception", [](const Sender<int>&) -> int { throw std::runtime_error("boom"); },
         "flash task failed: boom"},
        {"other throw", [](const Sender<int>&) -> int { throw 1; }, "flash task failed"},
    };
    for (const auto& c : cases) {
        auto worker = ProgressWorker<int, int>::on(pool.get_executor(), "flash", c.work);
        auto [progress, outcome] = drain(worker);
        EXPECT_TRUE(progress.empty()) << c.name;
        EXPECT_FALSE(outcome.value) << c.name;
        EXPECT_EQ(outcome.failure, c.failure) << c.name;
    }
}

TEST_F(LongOperation, WorkThatNeverRanEndsWithoutAResult) {
    // Declared outside the block so that the worker outlives the pool it was posted to; draining
    // it afterwards must end instead of waiting for work that was dropped.
    std::optional<ProgressWorker<int, int>> worker;
    {
        BlockingPool closing;
        closing.drop_pending_and_wait(); // as at the exit: nothing starts any more
        auto work = [](const Sender<int>&) { return 1; };
        worker.emplace(ProgressWorker<int, int>::on(closing.get_executor(), "flash", std::move(work)));
        EXPECT_FALSE(worker->ready());
    }
    auto [progress, outcome] = drain(*worker);
    EXPECT_TRUE(progress.empty());
    EXPECT_FALSE(outcome.value);
    EXPECT_EQ(outcome.failure, "flash task ended without a result");
}

TEST_F(LongOperation, ReadyOnlyWhileAProgressValueWaits) {
    auto [release_tx, release_rx] = make_channel<int>();
    auto work = [&release_rx](const Sender<int>& progress) {
        (void)progress.send(1);
        // Alternative 1 means keep waiting, so the work stays alive in 10 ms slices until the test
        // sends the release value. That holds off the outcome while ready() is checked.
        while (release_rx.recv_for(10ms).index() == 1) {
        }
        return 0;
    };
    auto worker = ProgressWorker<int, int>::on_own_thread("download", std::move(work));
    // The value is sent from another thread, so its arrival is polled. The 10 s limit turns a lost
    // value into a failed expectation.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!worker.ready() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
    EXPECT_TRUE(worker.ready());
    auto first = await(worker.next());
    EXPECT_EQ(first.index(), 0u);
    EXPECT_FALSE(worker.ready()) << "the work is still running and has sent nothing more";
    (void)release_tx.send(0);
    auto [progress, outcome] = drain(worker);
    EXPECT_TRUE(progress.empty());
    EXPECT_EQ(outcome.value, 0);
}

} // namespace
} // namespace tessard::service
