// How tessardd notices that it must stop, and the abrupt exit after an update hand-off.
//
//   watch_shutdown(io, [&server] { server.stop(); });   // right after the ready line
//
// The service has no stop operation: it stops when its parent goes away (standard input, a pipe
// from the parent, reaches end of input or fails) or on the console interrupt. SIGTERM counts as
// the interrupt: it is how a parent asks a child to stop on Linux. Data read from standard input
// is discarded and never stops the service.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <string_view>

namespace tessard::service {

inline constexpr std::string_view kShutdownLine = "[tessardd] parent gone / interrupt \u2014 shutting down";
inline constexpr std::chrono::milliseconds kDelayedExitAfter{1500};

struct ShutdownWatchOptions {
    // The descriptor whose end of input means the parent is gone.
    int input_fd = STDIN_FILENO;
    // Where kShutdownLine goes; default one line on standard error.
    std::function<void(std::string_view)> log;
};

// Starts watching: a detached thread reads `input_fd` in 64-byte pieces (blocking; it cannot be
// cancelled and is never joined), and a SIGINT/SIGTERM listener runs on `io`. The first of end of
// input, a read error or a signal logs kShutdownLine once and calls `stop` once. When the signal
// listener cannot be installed, that counts as an interrupt: the stop comes at once. The
// listener is installed before this returns, so a signal that is merely pending (blocked) at that
// moment is not lost.
void watch_shutdown(asio::io_context& io, std::function<void()> stop, ShutdownWatchOptions options = {});

// Flushes standard output and error and ends the process at once with `code`: nothing is joined,
// no destructor runs.
[[noreturn]] inline void exit_now(int code) {
    std::fflush(stdout);
    std::fflush(stderr);
    ::_exit(code);
}

// Ends the process with status 0 kDelayedExitAfter from now, on `executor`'s timer, without any
// orderly stop (no Shutdown, no log line, calls cut off). Started after a successful hand-off to
// the updater; never waited for.
inline void delayed_exit(const asio::any_io_executor& executor) {
    asio::co_spawn(
        executor,
        []() -> asio::awaitable<void> {
            asio::steady_timer timer(co_await asio::this_coro::executor);
            timer.expires_after(kDelayedExitAfter);
            std::error_code ec;
            co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
            // A cancelled timer means the runtime is being torn down; the exit is due all the same.
            exit_now(0);
        },
        asio::detached);
}

} // namespace tessard::service
