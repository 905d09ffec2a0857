#include "app/core/connection_bring_up.h"

#include <QPointer>

namespace tessard::app {

namespace {

// Closes a connection and keeps it alive until it has closed (terminate's rule).
void terminateConnection(std::shared_ptr<TessardConnection> connection,
                         std::function<void()> done) {
  if (!connection) {
    if (done) done();
    return;
  }
  TessardConnection* raw = connection.get();
  raw->terminate([keep = std::move(connection), done = std::move(done)] {
    if (done) done();
  });
}

}  // namespace

ConnectionBringUp::ConnectionBringUp(HubSteps hub, ConnectionFactory factory,
                                     MismatchText mismatchText, QObject* parent)
    : QObject(parent), _hub(std::move(hub)), _factory(std::move(factory)),
      _mismatchText(std::move(mismatchText)) {
  connect(&_daemon, &DaemonProcess::exitedAfterReady, this, &ConnectionBringUp::onServiceExited);
}

ConnectionBringUp::~ConnectionBringUp() {
  if (_hook) unregisterShutdownHook(*_hook);
  // The teardown's steps, started in order without waiting: this object is going.
  if (_hub.shutdownStream) _hub.shutdownStream([] {});
  _daemon.stop();
  terminateConnection(std::exchange(_connection, nullptr), {});
}

void ConnectionBringUp::setUp() {
  if (_hook) return;
  _hook = registerShutdownHook([self = QPointer<ConnectionBringUp>(this)](ShutdownDone done) {
    if (!self) return done();
    self->teardown(std::move(done));
  });
  bringUp();
}

void ConnectionBringUp::setPhase(DaemonPhase phase) {
  _phase = phase;
  if (phase != DaemonPhase::error) _error.clear();
  emit changed();
}

void ConnectionBringUp::fail(const QString& text) {
  _error = text;
  setPhase(DaemonPhase::error);
}

void ConnectionBringUp::bringUp() {
  _tearingDown = false;
  setPhase(DaemonPhase::starting);
  _daemon.start([self = QPointer<ConnectionBringUp>(this)](const DaemonStartResult& result) {
    if (self) self->onStarted(result);
  });
}

void ConnectionBringUp::onStarted(const DaemonStartResult& result) {
  if (!result.ok()) return fail(result.errorText());
  setPhase(DaemonPhase::connecting);
  // The connection of a failed earlier try is of no use any more.
  terminateConnection(std::exchange(_connection, nullptr), {});
  auto connection = _factory(result.handshake().port, result.handshake().token);
  _connection = connection;
  // No time limit: a GetInfo that never answers leaves the phase at connecting.
  connection->getInfo(this, [this, connection](const CallResult<v1::GetInfoResponse>& info) {
    onInfo(connection, info);
  });
}

void ConnectionBringUp::onInfo(const std::shared_ptr<TessardConnection>& connection,
                               const CallResult<v1::GetInfoResponse>& info) {
  if (!info.ok()) return fail(info.errorText());
  const int actual = static_cast<int>(info.value().protocol_version());
  if (actual != kAppProtocolVersion) {
    const QString text = _mismatchText
                             ? _mismatchText(kAppProtocolVersion, actual)
                             : QStringLiteral("Protocol mismatch: app expects %1, daemon speaks %2")
                                   .arg(kAppProtocolVersion)
                                   .arg(actual);
    return fail(DaemonError{DaemonError::Kind::state, text}.text());
  }
  if (_hub.attach) _hub.attach(connection, QString::fromStdString(info.value().daemon_version()));
  setPhase(DaemonPhase::connected);
}

void ConnectionBringUp::onServiceExited(int code) {
  // Before the phase is connected a failed call ends the bring-up; during the teardown the end
  // is the app's own doing and shows nothing.
  if (_tearingDown || _phase != DaemonPhase::connected) return;
  fail(DaemonError{DaemonError::Kind::state, QStringLiteral("daemon exited (code %1)").arg(code)}
           .text());
  // Nothing serves the devices any more: no page may show one. After the error, so that the views
  // know the service went before they hear their devices go, and say that instead of "unplugged".
  if (_hub.forget) _hub.forget();
}

void ConnectionBringUp::teardown(std::function<void()> done) {
  _tearingDown = true;
  QPointer<ConnectionBringUp> self(this);
  auto stopDaemon = [self, done = std::move(done)]() mutable {
    if (!self) {
      if (done) done();
      return;
    }
    self->_daemon.stop([self, done = std::move(done)]() mutable {
      terminateConnection(self ? std::exchange(self->_connection, nullptr) : nullptr,
                          std::move(done));
    });
  };
  if (_hub.shutdownStream) {
    _hub.shutdownStream(std::move(stopDaemon));
  } else {
    stopDaemon();
  }
}

}  // namespace tessard::app

#include "moc_connection_bring_up.cpp"
