/*
 * Carries termination signals into the Qt event loop through a process-wide pipe. The constructor
 * opens the pipe, watches its read end and only then installs the handlers, so a handler finds an
 * open pipe to write to.
 */
#include "runner/close_signals.h"

#include <QSocketNotifier>

#include <fcntl.h>
#include <unistd.h>

#include <csignal>

namespace tessard::runner {

static int g_signalPipe[2] = {-1, -1};

static void onCloseSignal(int signo) {
  // write may change errno, which the interrupted code could be about to read.
  const int saved = errno;
  const unsigned char byte = static_cast<unsigned char>(signo);
  [[maybe_unused]] ssize_t n = ::write(g_signalPipe[1], &byte, 1);
  errno = saved;
}

CloseSignals::CloseSignals(std::function<void()> onSignal, QObject* parent)
    : QObject(parent), _onSignal(std::move(onSignal)) {
  if (g_signalPipe[0] < 0 && ::pipe2(g_signalPipe, O_CLOEXEC | O_NONBLOCK) != 0) return;
  _notifier = new QSocketNotifier(g_signalPipe[0], QSocketNotifier::Read, this);
  connect(_notifier, &QSocketNotifier::activated, this, [this] {
    unsigned char buf[64];
    ssize_t n;
    // The read end is non-blocking, so the loop ends once the pipe is drained.
    while ((n = ::read(g_signalPipe[0], buf, sizeof buf)) > 0)
      for (ssize_t i = 0; i < n; ++i)
        if (_onSignal) _onSignal();
  });
  struct sigaction sa = {};
  sa.sa_handler = onCloseSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  for (int s : {SIGTERM, SIGINT, SIGHUP}) ::sigaction(s, &sa, nullptr);
}

}  // namespace tessard::runner

#include "moc_close_signals.cpp"
