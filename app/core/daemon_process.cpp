#include "app/core/daemon_process.h"

#include "app_build_paths.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QMetaObject>
#include <QPointer>
#include <QProcess>
#include <QTimer>

#include <unistd.h>

#include <cerrno>

namespace tessard::app {

namespace {

const QString kReadyWord = QStringLiteral("TESSARD_READY");
const QString kLogPrefix = QStringLiteral("[tessardd] ");

// One line, written whole, to file descriptor 2.
void writeStderrLine(const QString& line) {
  QByteArray bytes = line.toUtf8();
  bytes.append('\n');
  const char* p = bytes.constData();
  qsizetype left = bytes.size();
  while (left > 0) {
    ssize_t n = ::write(STDERR_FILENO, p, static_cast<size_t>(left));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    p += n;
    left -= n;
  }
}

// Start of the first "{name}=" followed by a non-blank character, and the end of its value.
std::optional<std::pair<qsizetype, qsizetype>> findField(const QString& line, const QString& name,
                                                         qsizetype from = 0) {
  const QString key = name + QLatin1Char('=');
  for (qsizetype at = line.indexOf(key, from); at >= 0; at = line.indexOf(key, at + 1)) {
    qsizetype begin = at + key.size();
    qsizetype end = begin;
    while (end < line.size() && !line.at(end).isSpace()) ++end;
    if (end > begin) return std::make_pair(begin, end);
  }
  return std::nullopt;
}

bool isPort(const QString& text, int* port) {
  if (text.isEmpty() || text.size() > 5) return false;
  int value = 0;
  for (QChar c : text) {
    if (c < QLatin1Char('0') || c > QLatin1Char('9')) return false;
    value = value * 10 + (c.unicode() - '0');
  }
  if (value < 1 || value > 65535) return false;
  *port = value;
  return true;
}

void post(QObject* context, std::function<void()> f) {
  if (!f) return;
  QObject* target = context ? context : QCoreApplication::instance();
  if (!target) return;
  QMetaObject::invokeMethod(target, std::move(f), Qt::QueuedConnection);
}

}  // namespace

QString DaemonError::text() const {
  switch (kind) {
    case Kind::state:
      return QStringLiteral("Service error: ") + message;
    case Kind::timeout:
      return QStringLiteral("Timed out: ") + message;
    case Kind::start:
      return QStringLiteral("Start error: ") + message;
  }
  return message;
}

std::optional<QString> readyLineField(const QString& line, const QString& name) {
  auto found = findField(line, name);
  if (!found) return std::nullopt;
  return line.mid(found->first, found->second - found->first);
}

QString maskToken(const QString& line) {
  QString out = line;
  qsizetype from = 0;
  while (auto found = findField(out, QStringLiteral("token"), from)) {
    out.replace(found->first, found->second - found->first, QStringLiteral("***"));
    from = found->first + 3;
  }
  return out;
}

ReadyLineParse parseReadyLine(const QString& line) {
  ReadyLineParse result;
  auto port = readyLineField(line, QStringLiteral("port"));
  if (!port) {
    result.error = QStringLiteral("missing port in: ") + maskToken(line);
    return result;
  }
  auto token = readyLineField(line, QStringLiteral("token"));
  if (!token) {
    result.error = QStringLiteral("missing token in: ") + maskToken(line);
    return result;
  }
  int value = 0;
  if (!isPort(*port, &value)) {
    result.error = QStringLiteral("invalid port in: ") + maskToken(line);
    return result;
  }
  result.handshake = DaemonHandshake{value, *token};
  return result;
}

QString resolveDaemonPath(const std::optional<QString>& environmentValue,
                          const QString& applicationDir, const QString& developmentPath) {
  if (environmentValue && !environmentValue->isEmpty())
    return QFileInfo(*environmentValue).absoluteFilePath();
  // Neither the folder nor the fallback may be a path relative to the working directory.
  QString beside;
  if (!applicationDir.isEmpty() && QDir::isAbsolutePath(applicationDir)) {
    beside = QDir(applicationDir).filePath(QStringLiteral("tessardd"));
    if (QFileInfo(beside).isFile()) return beside;
  }
  if (!developmentPath.isEmpty() && QDir::isAbsolutePath(developmentPath))
    return QDir::cleanPath(developmentPath);
  return beside;
}

// --- DaemonProcess ------------------------------------------------------------------------------

struct DaemonProcess::Attempt {
  QPointer<DaemonProcess> owner;
  QProcess* child = nullptr;  // deleted by stop() or when the owner goes (see the destructor)
  StartFn done;
  LogFn log;
  bool settled = false;
  bool ready = false;  // settled by a good ready line
  bool readingStdout = true;
  bool readingStderr = true;
  LineSplitter out;
  LineSplitter err;

  void readStderr(bool atEnd) {
    QByteArray data = child->readAllStandardError();
    if (!readingStderr) return;
    auto copy = [this](const QString& line) { log(kLogPrefix + line); };
    err.feed(data, copy);
    if (atEnd) err.finish(copy);
  }

  void readStdout(const std::shared_ptr<Attempt>& self, bool atEnd) {
    QByteArray data = child->readAllStandardOutput();
    if (!readingStdout) return;
    auto look = [this, &self](const QString& line) {
      if (!readingStdout || !line.startsWith(kReadyWord)) return;
      ReadyLineParse parsed = parseReadyLine(line);
      if (!parsed.handshake) {
        log(parsed.error);
        return;
      }
      // Only the first good ready line counts; after it standard output is no longer read.
      readingStdout = false;
      if (!settled) ready = true;
      settle(self, DaemonStartResult(*parsed.handshake));
    };
    out.feed(data, look);
    if (atEnd) out.finish(look);
  }
};

DaemonProcess::DaemonProcess(QObject* parent) : QObject(parent) {}

DaemonProcess::~DaemonProcess() {
  if (!_attempt) return;
  // Not QProcess's destructor: it would kill the child and wait for it. The child ends when
  // its standard input closes with the app.
  _attempt->child->setParent(nullptr);
  _attempt->done = nullptr;
}

QString DaemonProcess::daemonPath() const {
  std::optional<QString> env;
  if (qEnvironmentVariableIsSet("TESSARDD_PATH")) env = qEnvironmentVariable("TESSARDD_PATH");
  return resolveDaemonPath(env, QCoreApplication::applicationDirPath(),
                           QStringLiteral(TESSARD_DEV_DAEMON_PATH));
}

qint64 DaemonProcess::processId() const {
  if (!_attempt || _attempt->child->state() == QProcess::NotRunning) return 0;
  return _attempt->child->processId();
}

void DaemonProcess::settle(const std::shared_ptr<Attempt>& attempt, DaemonStartResult result) {
  if (attempt->settled) return;
  attempt->settled = true;
  StartFn done = std::move(attempt->done);
  attempt->done = nullptr;
  if (!done || !attempt->owner) return;
  post(attempt->owner, [done = std::move(done), result = std::move(result)] { done(result); });
}

void DaemonProcess::start(StartFn done) {
  if (_attempt) {
    // A child still held (timed out, or a later bring-up step failed) goes first.
    stop([self = QPointer<DaemonProcess>(this), done = std::move(done)]() mutable {
      if (self) self->start(std::move(done));
    });
    return;
  }
  launch(std::move(done));
}

void DaemonProcess::launch(StartFn done) {
  const QString path = daemonPath();
  if (!QFileInfo(path).isFile()) {
    DaemonError error{DaemonError::Kind::state, QStringLiteral("tessardd not found at ") + path};
    post(this, [done = std::move(done), error] {
      if (done) done(DaemonStartResult(error));
    });
    return;
  }

  auto attempt = std::make_shared<Attempt>();
  attempt->owner = this;
  attempt->done = std::move(done);
  attempt->log = _log ? _log : LogFn(writeStderrLine);
  auto* child = new QProcess(this);
  attempt->child = child;
  child->setProgram(path);
  child->setArguments({});

  // The connections live as long as the child; each holds the attempt.
  connect(child, &QProcess::readyReadStandardError, child,
          [attempt] { attempt->readStderr(false); });
  connect(child, &QProcess::readyReadStandardOutput, child,
          [attempt] { attempt->readStdout(attempt, false); });
  connect(child, &QProcess::finished, child, [attempt](int code, QProcess::ExitStatus status) {
    // What the child wrote before it ended is read first: a ready line there still counts.
    attempt->readStdout(attempt, true);
    attempt->readStderr(true);
    // A child ended by signal N reads -N.
    const int shown = status == QProcess::CrashExit ? -code : code;
    settle(attempt, DaemonStartResult(DaemonError{
                        DaemonError::Kind::state,
                        QStringLiteral("daemon exited early (code %1)").arg(shown)}));
    // A service that was up has gone on its own. Told later, and only while it is still the one
    // held: stop() takes it out first, so the app's own stop is never reported.
    if (attempt->ready && attempt->owner) {
      post(attempt->owner, [attempt, shown] {
        DaemonProcess* owner = attempt->owner;
        if (owner && owner->_attempt == attempt) emit owner->exitedAfterReady(shown);
      });
    }
  });
  connect(child, &QProcess::errorOccurred, child, [attempt](QProcess::ProcessError error) {
    if (error != QProcess::FailedToStart) return;
    settle(attempt,
           DaemonStartResult(DaemonError{DaemonError::Kind::start, attempt->child->errorString()}));
    // Nothing was started: nothing is held.
    if (attempt->owner && attempt->owner->_attempt == attempt) attempt->owner->_attempt.reset();
    attempt->child->deleteLater();
  });

  // The time-out stops nothing: the child runs on and its standard error is still copied.
  auto timedOut = [attempt] {
    settle(attempt, DaemonStartResult(DaemonError{DaemonError::Kind::timeout,
                                                  QStringLiteral("daemon did not become ready")}));
  };
  QTimer* readyTimer = nullptr;
  if (!_readyDelay) {
    readyTimer = new QTimer(child);
    readyTimer->setSingleShot(true);
    readyTimer->setTimerType(Qt::PreciseTimer);
    readyTimer->setInterval(_readyLimit);
    connect(readyTimer, &QTimer::timeout, child, timedOut);
  }

  _attempt = attempt;
  // Read and write: the standard input pipe stays open, never written, until the app ends.
  child->start(QIODevice::ReadWrite);
  if (readyTimer) {
    readyTimer->start();
  } else {
    _readyDelay(_readyLimit, timedOut);
  }
}

void DaemonProcess::stop(std::function<void()> done) {
  std::shared_ptr<Attempt> attempt = std::exchange(_attempt, nullptr);
  if (!attempt) {
    post(QCoreApplication::instance(), std::move(done));
    return;
  }
  attempt->readingStderr = false;
  QProcess* child = attempt->child;
  // From here the child looks after itself, so the stop finishes even when this object goes. The
  // application holds it: one still stopping when the application object goes is deleted with
  // it (the kill its stop would have come to), and with it the connections that hold the attempt.
  child->setParent(QCoreApplication::instance());
  if (child->state() == QProcess::NotRunning) {
    child->deleteLater();
    post(QCoreApplication::instance(), std::move(done));
    return;
  }

  auto pending = std::make_shared<std::function<void()>>(std::move(done));
  auto complete = [pending] {
    auto f = std::exchange(*pending, nullptr);
    if (f) f();
  };
  connect(child, &QProcess::finished, child, [child, complete] {
    complete();
    child->deleteLater();
  });
  child->terminate();
  // Precise: a coarse timer may fire up to 5 % early, before the grace is over.
  QTimer::singleShot(_stopGrace, Qt::PreciseTimer, child, [child, complete] {
    // Done once the kill is sent; the object goes when the exit is reaped.
    if (child->state() != QProcess::NotRunning) child->kill();
    complete();
  });
}

}  // namespace tessard::app

#include "moc_daemon_process.cpp"
