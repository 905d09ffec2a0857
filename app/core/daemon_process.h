#pragma once
// The service child: starts tessardd with no arguments and three pipes, reads its ready line
// "TESSARD_READY port={port} token={token}" from standard output, copies every standard-error
// line to the app's own standard error as "[tessardd] {line}", and stops it again.
//
//   _daemon.start([this](const DaemonStartResult& r) {
//     if (!r.ok()) return fail(r.errorText());        // "Timed out: daemon did not become ready"
//     connectTo(r.handshake().port, r.handshake().token);
//   });
//   _daemon.stop([] { /* exited, or sent the kill signal */ });
//   connect(&_daemon, &DaemonProcess::exitedAfterReady, this,
//           [this](int code) { serviceGone(code); });
//
// The app never writes to the child's standard input and never closes it: the service takes the
// end of that input for the end of its parent, so a child still running ends with the app.
// Everything happens on the UI thread; callbacks come later, never from inside start() or stop().

#include "app/core/app_shutdown.h"

#include <QByteArray>
#include <QObject>
#include <QString>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

class QProcess;

namespace tessard::app {

// What a good ready line yields.
struct DaemonHandshake {
  int port = 0;  // 1..65535, on 127.0.0.1
  QString token;
};

struct DaemonError {
  enum class Kind {
    state,    // not found, exited early
    timeout,  // no ready line in time
    start,    // the system refused to start the file
  };
  Kind kind = Kind::state;
  QString message;

  // The message after the prefix naming its kind: "Service error: ", "Timed out: ",
  // "Start error: ".
  QString text() const;
};

class DaemonStartResult {
 public:
  explicit DaemonStartResult(DaemonHandshake handshake) : _handshake(std::move(handshake)) {}
  explicit DaemonStartResult(DaemonError error) : _error(std::move(error)) {}
  bool ok() const { return _handshake.has_value(); }
  // Only when ok().
  const DaemonHandshake& handshake() const { return *_handshake; }
  // Only when !ok().
  const DaemonError& error() const { return *_error; }
  QString errorText() const { return _error ? _error->text() : QString(); }

 private:
  std::optional<DaemonHandshake> _handshake;
  std::optional<DaemonError> _error;
};

// One field of a ready line: the run of non-blank characters after the first "{name}=" that is
// followed by a non-blank character (anywhere in the line, also inside a longer word); none when
// there is no such place.
std::optional<QString> readyLineField(const QString& line, const QString& name);

// A ready line's handshake, or the text of its format error ("missing token in: {line}",
// "invalid port in: {line}"), in which the token's value reads "***". A port must be decimal
// digits giving 1..65535.
struct ReadyLineParse {
  std::optional<DaemonHandshake> handshake;
  QString error;
};
ReadyLineParse parseReadyLine(const QString& line);

// The line with the value of every "token=" field replaced by "***".
QString maskToken(const QString& line);

// Where the service is: a set, non-empty TESSARDD_PATH made absolute (never a fallback after
// it); else "tessardd" in the app's folder when a file is there; else the build tree's
// tessardd (configure time; empty in a release build, when the app folder's path is named).
QString resolveDaemonPath(const std::optional<QString>& environmentValue,
                          const QString& applicationDir, const QString& developmentPath);

// Splits a byte stream into lines ending at LF, CR or CRLF (a CRLF split across two chunks is
// one end). Lines are decoded as UTF-8, malformed bytes becoming U+FFFD.
class LineSplitter {
 public:
  template <typename F>
  void feed(const QByteArray& chunk, F&& onLine) {
    for (char c : chunk) {
      if (c == '\n' && _afterCr) {
        _afterCr = false;
        continue;
      }
      _afterCr = c == '\r';
      if (c == '\n' || c == '\r') {
        onLine(QString::fromUtf8(_pending));
        _pending.clear();
      } else {
        _pending.append(c);
      }
    }
  }
  // The unfinished last line at the end of the stream, if any.
  template <typename F>
  void finish(F&& onLine) {
    if (!_pending.isEmpty()) onLine(QString::fromUtf8(_pending));
    _pending.clear();
    _afterCr = false;
  }

 private:
  QByteArray _pending;
  bool _afterCr = false;
};

class DaemonProcess : public QObject {
  Q_OBJECT

 public:
  using StartFn = std::function<void(const DaemonStartResult&)>;
  // One line for the app's standard error, without its line feed.
  using LogFn = std::function<void(const QString&)>;

  static constexpr std::chrono::milliseconds kReadyLimit{10000};
  static constexpr std::chrono::milliseconds kStopGrace{3000};

  explicit DaemonProcess(QObject* parent = nullptr);
  // A child still held is left running: it ends by itself when the app's end closes its input.
  ~DaemonProcess() override;

  // Starts the service and calls `done` once with the handshake or the failure. A child still
  // held from an earlier start is stopped first, so two services never hold the devices.
  void start(StartFn done);
  // Stops reading the child's standard error, sends it the terminate signal and, if it has not
  // exited within kStopGrace, the kill signal; then calls `done` (even when this object is gone
  // by then). With no child held, `done` is called at once (posted).
  void stop(std::function<void()> done = {});

  // The path start() would use now.
  QString daemonPath() const;
  // The running child's process id, 0 when none is held.
  qint64 processId() const;
  bool holdsChild() const { return _attempt != nullptr; }

  // For tests.
  void setReadyLimit(std::chrono::milliseconds limit) { _readyLimit = limit; }
  // How the ready limit is timed (default: a precise timer on the UI event loop).
  void setReadyDelay(Delay delay) { _readyDelay = std::move(delay); }
  void setStopGrace(std::chrono::milliseconds grace) { _stopGrace = grace; }
  // Default: one write(2) per line to the process's standard error.
  void setLog(LogFn log) { _log = std::move(log); }

 signals:
  // The held child ended by itself after its good ready line: its exit code, or -N for an end by
  // signal N. Posted; not emitted for a child that stop() ends, nor once another start() began.
  void exitedAfterReady(int code);

 private:
  struct Attempt;
  void launch(StartFn done);
  static void settle(const std::shared_ptr<Attempt>& attempt, DaemonStartResult result);

  std::shared_ptr<Attempt> _attempt;
  std::chrono::milliseconds _readyLimit = kReadyLimit;
  std::chrono::milliseconds _stopGrace = kStopGrace;
  Delay _readyDelay;
  LogFn _log;
};

}  // namespace tessard::app
