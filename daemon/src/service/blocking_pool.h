// BlockingPool: where the service runs work that blocks a thread (file and device access, the
// update check's fetch, the flasher). It adds a thread whenever a task arrives and every thread
// is busy, up to a ceiling, and a thread that has found no work for the idle time ends; so a
// few slow network waits never hold up a device operation, and an idle service keeps no threads.
//
//   BlockingPool pool;
//   asio::post(pool.get_executor(), [] { write_the_file(); });
//   co_await run_blocking(pool.get_executor(), work);   // long_operation.h
//   ...
//   pool.drop_pending_and_wait();   // at the exit: running work ends, waiting work never starts
//
// Its threads start with every signal blocked.
#pragma once

#include <asio/execution.hpp>
#include <asio/execution_context.hpp>

#include <chrono>
#include <cstddef>
#include <memory>
#include <utility>

namespace tessard::service {

class BlockingPool : public asio::execution_context {
public:
    struct Options {
        std::size_t max_threads = 512;
        std::chrono::milliseconds idle_timeout{10000};
    };

    // Something to run once; the queue holds these.
    struct Task {
        virtual ~Task() = default;
        virtual void run() = 0;
    };

    struct State;

    class executor_type {
    public:
        explicit executor_type(std::shared_ptr<State> state, BlockingPool* pool) noexcept
            : state_(std::move(state)), pool_(pool) {}

        asio::execution_context& query(asio::execution::context_t) const noexcept { return *pool_; }
        static constexpr asio::execution::blocking_t query(asio::execution::blocking_t) noexcept {
            return asio::execution::blocking.never;
        }
        executor_type require(asio::execution::blocking_t::never_t) const noexcept { return *this; }

        template <class F>
        void execute(F f) const {
            struct Holder final : Task {
                explicit Holder(F&& fn) : fn(std::move(fn)) {}
                void run() override { fn(); }
                F fn;
            };
            submit(state_, std::make_unique<Holder>(std::move(f)));
        }

        bool operator==(const executor_type& other) const noexcept { return state_ == other.state_; }
        bool operator!=(const executor_type& other) const noexcept { return !(*this == other); }

    private:
        std::shared_ptr<State> state_;
        BlockingPool* pool_;
    };

    BlockingPool() : BlockingPool(Options{}) {}
    explicit BlockingPool(Options options);
    // Drops the tasks not yet started and waits for the running ones.
    ~BlockingPool();
    BlockingPool(const BlockingPool&) = delete;
    BlockingPool& operator=(const BlockingPool&) = delete;

    executor_type get_executor() noexcept { return executor_type(state_, this); }

    // From now on no task starts: those waiting and those submitted later are dropped (kept,
    // unrun, until the pool is destroyed, so that nothing of theirs is torn down on a thread
    // that may still be using it). Returns once every task that had started has ended.
    void drop_pending_and_wait();

    // Called from inside a running task: this task no longer holds up drop_pending_and_wait.
    // For waits with no bound of their own (a manifest fetch has no time-out), so that a server
    // that never answers cannot keep the process alive after its parent has gone. No effect
    // outside a pool task.
    static void release_exit_hold();

    // For tests and diagnostics.
    std::size_t threads() const;
    std::size_t busy() const;
    std::size_t pending() const;

private:
    static void submit(const std::shared_ptr<State>& state, std::unique_ptr<Task> task);
    std::shared_ptr<State> state_;
};

} // namespace tessard::service
