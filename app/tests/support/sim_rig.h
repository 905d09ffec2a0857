#pragma once
// tessardd-sim for the app's end-to-end tests: the one place that writes its scenarios, points the
// app's service start at it, talks to its control pipe, reads its state dump, runs the loopback
// manifest server (tools/demo_server.py) and, for tests without the start screen, brings the
// connection up and down.
//
//   SimRig rig;
//   ASSERT_TRUE(rig.useScenario(SimRig::demoScenario()).isEmpty());
//   ConnectionScreen screen(rig.hub());                 // or: rig.connect()
//   ASSERT_TRUE(simWait([&] { return screen.phase() == DaemonPhase::connected; }));
//   rig.control("unplug pedals_dac");
//   QJsonObject pedals = rig.deviceState("pedals_dac");
//
// The rig keeps every file in a temporary folder of its own and, when it goes, ends what it
// started (connection, service, demo server) and clears the environment it set.

#include "app/core/daemon_process.h"
#include "app/core/device_hub.h"
#include "app/grpc/grpc_connection.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

namespace tessard::app {

// Long enough for a service start on a loaded machine.
inline constexpr int kSimWaitMs = 30000;

// Waits on the event loop, as WAIT_VERIFY does, for tests that add their own failure message.
template <typename F>
bool simWait(F done, int timeoutMs = kSimWaitMs) {
  return QTest::qWaitFor([&]() -> bool { return static_cast<bool>(done()); }, timeoutMs);
}

class SimRig {
 public:
  SimRig();
  ~SimRig();
  SimRig(const SimRig&) = delete;
  SimRig& operator=(const SimRig&) = delete;

  static QString simPath();
  static bool simBuilt();
  // The app demo scenario as shipped (daemon/sim/scenarios/app_demo.json); empty if unreadable.
  static QJsonObject demoScenario();
  // A scenario of these devices and nothing else.
  static QJsonObject scenarioOf(const QJsonArray& devices);
  // A device entry: its model and optional fields (release, config, script, ...).
  static QJsonObject device(const QString& model, const QJsonObject& fields = {});

  QString path(const QString& name) const;
  DeviceHub* hub() { return &_hub; }

  // Writes the scenario with this rig's control pipe and profile folder and points the service
  // start at tessardd-sim with it. An error text, or empty.
  QString useScenario(QJsonObject scenario);
  // The same scenario extended by the demo server (its firmware section; `stranded` models start
  // in their bootloader), the server serving the signed manifests, package and images on loopback;
  // the service's manifest addresses point at it (`firmwareManifest` may name a missing file) and
  // its caches into this rig's folder.
  QString useDemoServer(QJsonObject scenario, const QStringList& stranded = {},
                        const QString& firmwareManifest = QStringLiteral("firmware.json"));
  // An address on the demo server.
  QString serverUrl(const QString& name) const;
  // The scenario file the service start uses now.
  QString scenarioFile() const;

  // The service alone, for tests that make their own connections (port(), token()).
  QString startService();
  int port() const { return _port; }
  QString token() const { return _token; }
  // The service without the start screen: starts it, asks its version and attaches the hub.
  // An error text, or empty.
  QString connect();
  // Detaches the hub, terminates the connection and stops the service (also done by the rig's end).
  void disconnect();
  GrpcConnection* connection() const { return _connection.get(); }
  QString version() const { return _version; }
  qint64 servicePid() const { return _daemon.processId(); }

  // One line to the sim's control pipe, once the sim reads it.
  bool control(const QByteArray& line);
  // The sim's state dump: every device; empty when none came.
  QJsonArray dumpState();
  // One device's entry of a fresh dump, by model; empty when it is not there.
  QJsonObject deviceState(const QString& model);

 private:
  QString writeScenario(QJsonObject scenario, const QString& name);

  QTemporaryDir _dir;
  int _dumps = 0;
  QProcess _server;
  QString _serverBase;
  QString _scenarioFile;
  DeviceHub _hub;
  DaemonProcess _daemon;
  std::shared_ptr<GrpcConnection> _connection;
  bool _started = false;
  int _port = 0;
  QString _token;
  QString _version;
};

}  // namespace tessard::app
