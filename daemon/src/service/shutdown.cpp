#include "daemon/src/service/shutdown.h"

#include <asio/signal_set.hpp>
#include <pthread.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <memory>
#include <string>
#include <thread>

namespace tessard::service {

namespace {

// Whoever notices first stops the service; everyone after is ignored.
struct StopOnce {
    std::atomic<bool> fired{false};
    std::function<void()> stop;
    std::function<void(std::string_view)> log;

    void fire() {
        if (fired.exchange(true)) return;
        log(kShutdownLine);
        stop();
    }
};

// Stays installed for the life of the runtime: a second interrupt during the orderly stop must
// not fall back to the default action and kill the process.
struct SignalListener {
    SignalListener(asio::io_context& io, std::shared_ptr<StopOnce> once) : signals(io), once(std::move(once)) {}

    static void arm(std::shared_ptr<SignalListener> self) {
        auto& set = self->signals;
        set.async_wait([self = std::move(self)](const std::error_code& e, int) mutable {
            if (e) return; // the runtime is going away
            self->once->fire();
            arm(std::move(self));
        });
    }

    asio::signal_set signals;
    std::shared_ptr<StopOnce> once;
};

void write_stderr_line(std::string_view line) {
    std::string text(line);
    text += '\n';
    std::fwrite(text.data(), 1, text.size(), stderr);
}

// The parent's pipe: data is discarded, end of input or any error (the parent is gone) ends it.
void read_until_parent_gone(int fd) {
    char buffer[64];
    for (;;) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n > 0) continue;
        if (n < 0 && errno == EINTR) continue;
        return;
    }
}

} // namespace

void watch_shutdown(asio::io_context& io, std::function<void()> stop, ShutdownWatchOptions options) {
    auto once = std::make_shared<StopOnce>();
    once->stop = std::move(stop);
    once->log = options.log ? std::move(options.log) : std::function<void(std::string_view)>(write_stderr_line);

    // Without a listener an interrupt would kill the process unannounced: a listener that
    // cannot be installed (no descriptor for its pipe, say) counts as an interrupt.
    std::shared_ptr<SignalListener> listener;
    std::error_code ec;
    try {
        listener = std::make_shared<SignalListener>(io, once);
        listener->signals.add(SIGINT, ec);
        if (!ec) listener->signals.add(SIGTERM, ec);
    } catch (const std::system_error& e) {
        ec = e.code();
    }
    if (ec) {
        once->fire();
    } else {
        SignalListener::arm(std::move(listener));
    }

    // The reader blocks every signal so that an interrupt never lands in its read.
    sigset_t all, previous;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &previous);
    try {
        std::thread([once, fd = options.input_fd] {
            read_until_parent_gone(fd);
            once->fire();
        }).detach();
    } catch (const std::system_error&) {
        // Without the reader the parent's exit would go unnoticed: stop in order now.
        once->fire();
    }
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}

} // namespace tessard::service
