// Long operations of the update and firmware areas: blocking work awaited from a coroutine, and
// a worker that reports progress while a stream hands it on.
//
//   auto fetch = [backend] { return backend->fetch_manifest(); };
//   auto op = run_blocking(pool, std::move(fetch));
//   Result<ota::Manifest> manifest = co_await std::move(op);
//
//   auto download = [=](const Sender<double>& progress) {
//       return backend->download(artifact, dest, send_to(progress));
//   };
//   auto worker = ProgressWorker<double, Status>::on_own_thread("download", std::move(download));
//   auto step = co_await worker.next();   // a fraction; at the end, the download's outcome
//
// Work is always handed over named (as above), never as a temporary inside the awaited
// expression: this compiler destroys such temporaries twice when they have destructors.
#pragma once

#include "base/channel.h"

#include <asio/any_io_executor.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/error.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <chrono>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <type_traits>
#include <utility>
#include <variant>

namespace tessard::service {

// How a task on another thread ended: what it returned, or why it has no value.
template <class R>
struct TaskOutcome {
    std::optional<R> value;
    std::string failure;
};

// Calls `work` and catches what it throws: "{prefix}{what()}", or `unknown` for a throw that is
// no std::exception.
template <class F>
TaskOutcome<std::invoke_result_t<F&>> call_caught(F& work, std::string_view prefix,
                                                  std::string_view unknown) {
    TaskOutcome<std::invoke_result_t<F&>> out;
    try {
        out.value.emplace(work());
    } catch (const std::exception& e) {
        out.failure = std::string(prefix) + e.what();
    } catch (...) {
        out.failure = std::string(unknown);
    }
    return out;
}

// Why a task's outcome is a failure: "Internal error: {failure}" when the task ended without a
// value, "{prefix}{message}" when its value (a Result) holds an error; none when it succeeded.
template <class R>
std::optional<std::string> outcome_error(const TaskOutcome<R>& outcome, std::string_view prefix) {
    if (!outcome.value) return "Internal error: " + outcome.failure;
    if (!*outcome.value) return std::string(prefix) + outcome.value->error().message();
    return std::nullopt;
}

// A progress callback for work that reports through a callback: each value goes to `progress`.
template <class P>
auto send_to(const Sender<P>& progress) {
    return [&progress](P value) { (void)progress.send(std::move(value)); };
}

namespace long_operation_detail {

// Posts `work` to `pool` and completes on the awaiting coroutine's executor. Not a coroutine:
// the work travels inside the handler.
template <class R, class F>
auto post_and_resume(asio::any_io_executor pool, F work) {
    return asio::async_initiate<const asio::use_awaitable_t<>&, void(std::exception_ptr, std::optional<R>)>(
        [pool = std::move(pool)](auto handler, F w) {
            auto resume = asio::get_associated_executor(handler);
            asio::post(pool, [handler = std::move(handler), w = std::move(w), resume]() mutable {
                std::optional<R> r;
                std::exception_ptr e;
                try {
                    r.emplace(w());
                } catch (...) {
                    e = std::current_exception();
                }
                // All moved: nothing of the work's outcome stays behind on this thread.
                asio::post(resume, [handler = std::move(handler), e = std::move(e), r = std::move(r)]() mutable {
                    std::move(handler)(e, std::move(r));
                });
            });
        },
        asio::use_awaitable, std::move(work));
}

} // namespace long_operation_detail

// Runs `work` on `pool` (the blocking pool) and resumes the awaiting coroutine on its own
// executor with what the work returned; an exception thrown by the work comes back as that
// exception. The coroutine resumes only once the work has ended, even when its call was dropped.
template <class F>
asio::awaitable<std::invoke_result_t<F&>> run_blocking(asio::any_io_executor pool, F work) {
    using R = std::invoke_result_t<F&>;
    auto op = long_operation_detail::post_and_resume<R>(std::move(pool), std::move(work));
    std::optional<R> result = co_await std::move(op);
    co_return std::move(*result);
}

// run_blocking with what the work throws caught on the pool: the text of the exception, or
// "background task failed".
template <class F>
asio::awaitable<TaskOutcome<std::invoke_result_t<F&>>> run_blocking_caught(asio::any_io_executor pool,
                                                                           F work) {
    auto caught = [w = std::move(work)]() mutable { return call_caught(w, "", "background task failed"); };
    auto op = run_blocking(std::move(pool), std::move(caught));
    co_return co_await std::move(op);
}

// A short wait between two looks at a worker's progress. A cancelled call ends here with
// operation_aborted.
inline asio::awaitable<void> pause_briefly() {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    timer.expires_after(std::chrono::milliseconds(5));
    std::error_code ec;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    auto cs = co_await asio::this_coro::cancellation_state;
    if (cs.cancelled() != asio::cancellation_type::none)
        throw std::system_error(asio::error::operation_aborted);
}

// Work that runs detached from the stream that started it and hands it progress values P in
// order, then its outcome R. The stream never stops the work: a dropped stream leaves it running
// to its end, its progress and outcome discarded. The work is called as work(progress) with a
// Sender<P>; it is destroyed (with everything it holds) before the stream sees the end.
// Failures read "{task} task failed: {what}", "{task} task failed", or "{task} task ended
// without a result" when the work never ran.
template <class P, class R>
class ProgressWorker {
public:
    using Step = std::variant<P, TaskOutcome<R>>;

    // On a thread of its own, never joined: the exit does not wait for it (a download).
    template <class F>
    static ProgressWorker on_own_thread(std::string task, F work) {
        ProgressWorker worker(std::move(task));
        std::thread(worker.task_body(std::move(work))).detach();
        return worker;
    }

    // On `pool`, where the exit waits for work that has started (a flash).
    template <class F>
    static ProgressWorker on(const asio::any_io_executor& pool, std::string task, F work) {
        ProgressWorker worker(std::move(task));
        asio::post(pool, worker.task_body(std::move(work)));
        return worker;
    }

    // True when next() has a progress value at hand.
    bool ready() const {
        look_ahead();
        return ahead_.has_value();
    }

    // The next progress value; once the work has ended and every value was taken, its outcome.
    asio::awaitable<Step> next() {
        for (;;) {
            look_ahead();
            if (ahead_) {
                P value = std::move(*ahead_);
                ahead_.reset();
                co_return Step(std::in_place_index<0>, std::move(value));
            }
            if (closed_) co_return Step(std::in_place_index<1>, take_outcome());
            co_await pause_briefly();
        }
    }

private:
    struct Shared {
        std::mutex mutex;
        std::optional<TaskOutcome<R>> outcome;
    };

    explicit ProgressWorker(std::string task) : task_(std::move(task)), shared_(std::make_shared<Shared>()) {
        auto [tx, rx] = make_channel<P>();
        tx_.emplace(std::move(tx));
        rx_.emplace(std::move(rx));
    }

    template <class F>
    auto task_body(F work) {
        return [shared = shared_, tx = std::move(tx_), w = std::optional<F>(std::move(work)),
                failed = task_ + " task failed"]() mutable {
            auto call = [&] { return (*w)(*tx); };
            auto outcome = call_caught(call, failed + ": ", failed);
            {
                std::lock_guard lock(shared->mutex);
                shared->outcome = std::move(outcome);
            }
            w.reset();
            tx.reset(); // closes the channel once the outcome is in place
        };
    }

    void look_ahead() const {
        if (ahead_ || closed_) return;
        auto got = rx_->try_recv();
        if (got.index() == 0)
            ahead_.emplace(std::move(std::get<0>(got)));
        else if (got.index() == 2)
            closed_ = true;
    }

    TaskOutcome<R> take_outcome() {
        std::lock_guard lock(shared_->mutex);
        if (shared_->outcome) return std::move(*shared_->outcome);
        return TaskOutcome<R>{std::nullopt, task_ + " task ended without a result"};
    }

    std::string task_;
    std::shared_ptr<Shared> shared_;
    std::optional<Sender<P>> tx_; // handed to the work when it starts
    mutable std::optional<Receiver<P>> rx_;
    mutable std::optional<P> ahead_;
    mutable bool closed_ = false;
};

} // namespace tessard::service
