/*
 * Checks how BlockingPool grows, queues, shrinks and shuts down, by posting tasks that block until
 * the test lets them go and reading the pool's busy, thread and pending counts meanwhile. Gates
 * and promises hold tasks at known points, and counts that change on worker threads are polled
 * with a time limit instead of being read once. The later tests cover the exit path, where running
 * work is waited for and queued work is dropped, and then a coroutine that hands work to the pool.
 */
#include "daemon/src/service/blocking_pool.h"

#include "daemon/src/service/long_operation.h"

#include <asio/any_io_executor.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/use_future.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

using namespace tessard::service;
using namespace std::chrono_literals;

namespace {

// Holds every task that waits on it until opened.
class Gate {
public:
    // The predicate lets a task that arrives after open() pass at once and sends a spurious
    // wake-up back to waiting.
    void wait() {
        std::unique_lock lock(mutex_);
        cv_.wait(lock, [&] { return open_; });
    }
    void open() {
        std::lock_guard lock(mutex_);
        open_ = true;
        cv_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    bool open_ = false;
};

// Polls every 2 ms, so a condition that soon holds costs little of the limit. The check after the
// loop counts a condition that came true during the last sleep.
bool eventually(const std::function<bool()>& cond, std::chrono::milliseconds limit = 10s) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (cond()) return true;
        std::this_thread::sleep_for(2ms);
    }
    return cond();
}

TEST(BlockingPool, AddsAThreadWheneverAllAreBusy) {
    BlockingPool pool;
    Gate gate;
    for (int i = 0; i < 8; ++i) asio::post(pool.get_executor(), [&] { gate.wait(); });
    // No task can finish while the gate is shut, so busy() reaches 8 only if eight threads run at
    // the same time.
    ASSERT_TRUE(eventually([&] { return pool.busy() == 8; })) << pool.busy();
    EXPECT_EQ(pool.threads(), 8u);
    // With eight held, a ninth task still starts at once.
    std::promise<void> ran;
    asio::post(pool.get_executor(), [&] { ran.set_value(); });
    EXPECT_EQ(ran.get_future().wait_for(10s), std::future_status::ready);
    gate.open();
}

TEST(BlockingPool, AtTheCeilingTasksWaitForAFreeThread) {
    BlockingPool pool({.max_threads = 2, .idle_timeout = 10s});
    Gate first, second;
    std::atomic<bool> third{false};
    asio::post(pool.get_executor(), [&] { first.wait(); });
    asio::post(pool.get_executor(), [&] { second.wait(); });
    asio::post(pool.get_executor(), [&] { third = true; });
    ASSERT_TRUE(eventually([&] { return pool.busy() == 2; }));
    EXPECT_EQ(pool.threads(), 2u);
    // Three posted less two held leaves one queued. Opening `first` alone then frees one thread,
    // which must pick up the third task while `second` still holds the other.
    EXPECT_EQ(pool.pending(), 1u);
    EXPECT_FALSE(third);
    first.open();
    EXPECT_TRUE(eventually([&] { return third.load(); }));
    second.open();
}

TEST(BlockingPool, IdleThreadsEndAndNewWorkStartsAnother) {
    BlockingPool pool({.max_threads = 512, .idle_timeout = 50ms});
    // The second round begins with no threads left, so its task runs only if the pool can start
    // again from zero.
    for (int round = 0; round < 2; ++round) {
        std::promise<void> ran;
        asio::post(pool.get_executor(), [&] { ran.set_value(); });
        ASSERT_EQ(ran.get_future().wait_for(10s), std::future_status::ready);
        EXPECT_TRUE(eventually([&] { return pool.threads() == 0; })) << "round " << round;
    }
}

TEST(BlockingPool, AnIdleThreadIsReusedRatherThanAnotherStarted) {
    BlockingPool pool;
    for (int i = 0; i < 20; ++i) {
        std::promise<void> ran;
        asio::post(pool.get_executor(), [&] { ran.set_value(); });
        ASSERT_EQ(ran.get_future().wait_for(10s), std::future_status::ready);
        // The promise is set inside the task, so its thread may still count as busy when the
        // future is ready. Without this wait the next post could start a second thread and break
        // the final count of 1.
        ASSERT_TRUE(eventually([&] { return pool.busy() == 0; }));
    }
    EXPECT_EQ(pool.threads(), 1u);
}

TEST(BlockingPool, DropPendingWaitsForRunningWorkAndNeverStartsTheRest) {
    std::atomic<bool> running_done{false}, waiting_ran{false}, later_ran{false};
    {
        BlockingPool pool({.max_threads = 1, .idle_timeout = 10s});
        std::promise<void> started;
        asio::post(pool.get_executor(), [&] {
            started.set_value();
            std::this_thread::sleep_for(300ms);
            running_done = true;
        });
        asio::post(pool.get_executor(), [&] { waiting_ran = true; });
        // Dropping before the first task has started could discard that task too, and running_done
        // would stay false.
        started.get_future().wait();
        pool.drop_pending_and_wait();
        EXPECT_TRUE(running_done) << "the running task ended before the wait returned";
        // Posting after the drop is allowed, but the task must not run; its flag is read only
        // after the pool is destroyed.
        asio::post(pool.get_executor(), [&] { later_ran = true; });
        EXPECT_EQ(pool.busy(), 0u);
    }
    EXPECT_FALSE(waiting_ran);
    EXPECT_FALSE(later_ran);
}

TEST(BlockingPool, ATaskThatReleasedItsHoldDoesNotHoldTheWait) {
    // A fetch that never answers must not keep the process alive; a file write beside it must.
    BlockingPool pool({.max_threads = 4, .idle_timeout = 10s});
    std::promise<void> release_started, write_started;
    std::promise<void> unblock_fetch;
    auto fetch_unblocked = unblock_fetch.get_future().share();
    std::atomic<bool> write_done{false};
    asio::post(pool.get_executor(), [&, fetch_unblocked] {
        BlockingPool::release_exit_hold();
        release_started.set_value();
        fetch_unblocked.wait();
    });
    asio::post(pool.get_executor(), [&] {
        write_started.set_value();
        std::this_thread::sleep_for(200ms);
        write_done = true;
    });
    release_started.get_future().wait();
    write_started.get_future().wait();
    pool.drop_pending_and_wait();
    EXPECT_TRUE(write_done) << "the holding task ended before the wait returned";
    // The fetch is still blocked on its future here, so the wait returned without it; unblocking
    // it earlier could let the count fall to 0.
    EXPECT_EQ(pool.busy(), 1u) << "the released task is still running";
    BlockingPool::release_exit_hold(); // outside a task: no effect
    unblock_fetch.set_value();
}

TEST(BlockingPool, ServesCoroutinesAsTheRuntimesBlockingExecutor) {
    // The loop outlives the pool: the worker that resumes the coroutine is still inside its post
    // to the loop when the coroutine ends, and the pool's end waits for it.
    asio::io_context io;
    BlockingPool pool;
    asio::any_io_executor blocking = pool.get_executor();
    auto caller = std::this_thread::get_id();
    auto fut = asio::co_spawn(
        io,
        [blocking]() -> asio::awaitable<std::thread::id> {
            co_return co_await run_blocking(blocking, [] { return std::this_thread::get_id(); });
        },
        asio::use_future);
    // Runs the loop on this thread until the coroutine ends, so `caller` is also the loop's
    // thread. Calling fut.get() first would block forever, as nothing else drives the loop.
    io.run();
    auto worker = fut.get();
    EXPECT_NE(worker, caller);
}

} // namespace
