#pragma once
// The start screen's state: brings the service up (start the process, connect, check the
// protocol version, attach the hub), keeps the phase for the home page, and takes it all down
// again as the app's one shutdown hook. A service that ends by itself once connected leaves the
// phase error with its exit ("Service error: daemon exited (code -9)") and the hub without
// devices; the retry starts it again.
//
//   ConnectionBringUp state(hubSteps, factory, mismatchText);
//   state.setUp();                 // registers the hook, starts the bring-up (not awaited)
//   connect(&state, &ConnectionBringUp::changed, view,
//           [&] { show(state.phase(), state.error()); });
//   connect(retryButton, &QPushButton::clicked, &state, &ConnectionBringUp::bringUp);

#include "app/core/app_shutdown.h"
#include "app/core/daemon_process.h"
#include "app/core/device_hub.h"
#include "app/core/tessard_connection.h"

#include <QObject>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

namespace tessard::app {

inline constexpr int kAppProtocolVersion = 10;

// What the bring-up and the teardown do to the device hub.
struct HubSteps {
  std::function<void(std::shared_ptr<TessardConnection> connection, const QString& daemonVersion)>
      attach;
  // Stops the hub's listening to the live stream, then calls `done`.
  std::function<void(std::function<void()> done)> shutdownStream;
  // The service has gone: the hub forgets its devices.
  std::function<void()> forget;
};

// The text of a protocol version other than ours (the catalogue's errorProtocolMismatch).
using MismatchText = std::function<QString(int expected, int actual)>;

class ConnectionBringUp : public QObject {
  Q_OBJECT

 public:
  ConnectionBringUp(HubSteps hub, ConnectionFactory factory, MismatchText mismatchText,
                    QObject* parent = nullptr);
  // Takes the hook out of the shutdown list and starts the teardown without waiting for it.
  ~ConnectionBringUp() override;

  // Once: registers the teardown as a shutdown hook, then starts the bring-up.
  void setUp();
  // The bring-up, also the retry: phase starting, the process, phase connecting, GetInfo, the
  // version check, the hub, phase connected. A failure ends in phase error with its text.
  void bringUp();
  // The hub's stream, the process (terminate, 3 s, kill), the connection; in that order, each
  // awaited; then `done`.
  void teardown(std::function<void()> done);

  DaemonPhase phase() const { return _phase; }
  // Empty unless the phase is error.
  QString error() const { return _error; }
  DaemonProcess& daemon() { return _daemon; }
  const std::shared_ptr<TessardConnection>& connection() const { return _connection; }

 signals:
  void changed();

 private:
  void setPhase(DaemonPhase phase);
  void fail(const QString& text);
  void onStarted(const DaemonStartResult& result);
  void onServiceExited(int code);
  void onInfo(const std::shared_ptr<TessardConnection>& connection,
              const CallResult<v1::GetInfoResponse>& info);

  HubSteps _hub;
  ConnectionFactory _factory;
  MismatchText _mismatchText;
  DaemonProcess _daemon;
  std::shared_ptr<TessardConnection> _connection;
  DaemonPhase _phase = DaemonPhase::starting;
  QString _error;
  bool _tearingDown = false;
  std::optional<ShutdownHookHandle> _hook;
};

}  // namespace tessard::app
