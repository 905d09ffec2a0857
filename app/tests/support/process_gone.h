#pragma once
// Whether a process a test started (or watched start) has gone: reaped, or never there.

#include <QtGlobal>

#include <cerrno>
#include <csignal>

namespace tessard::app::test {

inline bool processGone(qint64 pid) {
  return pid > 0 && ::kill(static_cast<pid_t>(pid), 0) == -1 && errno == ESRCH;
}

}  // namespace tessard::app::test
