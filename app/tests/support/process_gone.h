#pragma once
// Whether a process a test started (or watched start) has ended (processEnded: a zombie counts)
// or gone (processGone: reaped, or never there).

#include <QByteArray>
#include <QFile>
#include <QString>
#include <QtGlobal>

#include <cerrno>
#include <csignal>

namespace tessard::app::test {

// Gone, or a zombie nobody has reaped yet: either way no longer running.
inline bool processEnded(qint64 pid) {
  QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
  if (!stat.open(QIODevice::ReadOnly)) return true;
  const QByteArray text = stat.readAll();
  const qsizetype close = text.lastIndexOf(')');
  return close < 0 || text.mid(close + 2, 1) == "Z";
}

inline bool processGone(qint64 pid) {
  return pid > 0 && ::kill(static_cast<pid_t>(pid), 0) == -1 && errno == ESRCH;
}

}  // namespace tessard::app::test
