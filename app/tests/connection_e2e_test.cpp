// The start screen against tessardd-sim, offscreen: the real process start, ready line, grpc++
// connection, version check and live stream. What the app copies of the service's standard
// error is read from the process's own standard error, redirected to a file per test.
#include "app/core/device_hub.h"
#include "app/core/grpc_transport.h"
#include "app/pages/home/connection_screen.h"
#include "app/tests/support/language.h"
#include "app/tests/support/process_gone.h"
#include "app/tests/support/sim_rig.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonObject>
#include <QProcess>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>

namespace tessard::app {
namespace {

const QString kRelay = QStringLiteral(TESSARD_APP_TEST_DATA_DIR "/wrong_token_relay.sh");
constexpr char kHoldEnv[] = "TESSARD_E2E_HOLD_PID_FILE";

using test::processEnded;

class ConnectionE2e : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { test::useEnglish(); }

  void SetUp() override {
    if (!SimRig::simBuilt())
      GTEST_SKIP() << "tessardd-sim is not built: " << SimRig::simPath().toStdString();
    _stderrFile = _rig.path("stderr.txt");
    _savedStderr = ::dup(STDERR_FILENO);
    const int fd = ::open(_stderrFile.toLocal8Bit().constData(),
                          O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0600);
    ASSERT_GE(fd, 0);
    ::dup2(fd, STDERR_FILENO);
    ::close(fd);
    qputenv("TESSARDD_PATH", SimRig::simPath().toUtf8());
    qputenv("TESSARD_SIM", SimRig::simPath().toUtf8());  // for the relay
  }

  void TearDown() override {
    if (_screen) {
      bool done = false;
      _screen->state().teardown([&] { done = true; });
      simWait([&] { return done; });
      _screen.reset();
    }
    if (_savedStderr >= 0) {
      ::dup2(_savedStderr, STDERR_FILENO);
      ::close(_savedStderr);
      // What the app wrote, for a failing test's output.
      if (HasFailure())
        std::fprintf(stderr, "--- the app's standard error:\n%s\n", stderrText().c_str());
    }
    qunsetenv("TESSARD_SIM");
  }

  // app_demo.json with the given extra keys.
  void useScenario(const QJsonObject& extra = {}) {
    QJsonObject scenario = SimRig::demoScenario();
    ASSERT_FALSE(scenario.isEmpty());
    for (auto it = extra.begin(); it != extra.end(); ++it) scenario[it.key()] = it.value();
    const QString error = _rig.useScenario(scenario);
    ASSERT_TRUE(error.isEmpty()) << error.toStdString();
  }

  void makeScreen() {
    _screen = std::make_unique<ConnectionScreen>(_rig.hub(), nullptr, grpcConnectionFactory());
    _screen->resize(1300, 740);
  }
  bool waitForPhase(DaemonPhase phase) {
    return simWait([&] { return _screen->phase() == phase; });
  }

  std::string stderrText() const {
    QFile f(_stderrFile);
    if (!f.open(QIODevice::ReadOnly)) return {};
    return f.readAll().toStdString();
  }
  int stderrCount(const std::string& text) const {
    const std::string all = stderrText();
    int n = 0;
    for (size_t at = all.find(text); at != std::string::npos; at = all.find(text, at + 1)) ++n;
    return n;
  }

  // One command to the sim's control pipe (once the sim reads it).
  bool control(const QByteArray& line) { return _rig.control(line); }

  SimRig _rig;
  QString _stderrFile;
  int _savedStderr = -1;
  std::unique_ptr<ConnectionScreen> _screen;
};

TEST_F(ConnectionE2e, ConnectsAndAttachesTheHub) {
  ASSERT_NO_FATAL_FAILURE(useScenario());
  makeScreen();
  ASSERT_TRUE(waitForPhase(DaemonPhase::connected)) << _screen->error().toStdString();
  EXPECT_EQ(_rig.hub()->daemonVersion(), QString("3.1.4"));
  ASSERT_TRUE(simWait([&] { return _rig.hub()->connectedCount() >= 2; }));
  EXPECT_NE(_rig.hub()->device("pedals_dac"), nullptr);
  EXPECT_TRUE(simWait(
      [&] { return stderrCount("[tessardd] [tessardd] client subscribed (page = app)") == 1; }));
  EXPECT_EQ(stderrCount("[tessardd] [tessardd] listening on 127.0.0.1:"), 1);
  EXPECT_EQ(stderrCount("TESSARD_READY"), 0);
}

TEST_F(ConnectionE2e, AnotherProtocolVersionIsRefusedAndNothingSubscribes) {
  for (int version : {9, 11}) {
    SCOPED_TRACE(version);
    ASSERT_NO_FATAL_FAILURE(useScenario({{"protocol_version", version}}));
    makeScreen();
    ASSERT_TRUE(waitForPhase(DaemonPhase::error));
    EXPECT_EQ(_screen->error(),
              QStringLiteral("Service error: Protocol mismatch: app expects 10, daemon speaks %1")
                  .arg(version));
    EXPECT_FALSE(_rig.hub()->isAttached());
    // A stream of our own on the same connection comes after any the app could have opened: once
    // its first item is here, the service has logged both. A device unplugged after that logs a
    // line behind them, so once that line is copied, the app's would be too.
    QObject receiver;
    int items = 0;
    auto probe = _screen->state().connection()->subscribe(&receiver, [&](auto) { ++items; });
    ASSERT_TRUE(simWait([&] { return items > 0; }));
    ASSERT_TRUE(control("unplug pedals_dac"));
    ASSERT_TRUE(simWait([&] {
      return stderrCount("[tessardd] [device] pedals_dac handle went dead") +
                 stderrCount("disconnected: pedals_dac") >
             0;
    }));
    EXPECT_EQ(stderrCount("client subscribed"), 1);  // the probe's
    probe->cancel();
    bool done = false;
    _screen->state().teardown([&] { done = true; });
    ASSERT_TRUE(simWait([&] { return done; }));
    _screen.reset();
    QFile::resize(_stderrFile, 0);
  }
}

TEST_F(ConnectionE2e, AWrongTokenFailsGetInfo) {
  ASSERT_NO_FATAL_FAILURE(useScenario());
  qputenv("TESSARDD_PATH", kRelay.toUtf8());
  makeScreen();
  ASSERT_TRUE(waitForPhase(DaemonPhase::error));
  EXPECT_EQ(_screen->error(), "UNAUTHENTICATED: invalid or missing token");
}

TEST_F(ConnectionE2e, AnUnpluggedDeviceStaysWithConnectedFalse) {
  ASSERT_NO_FATAL_FAILURE(useScenario());
  makeScreen();
  ASSERT_TRUE(waitForPhase(DaemonPhase::connected)) << _screen->error().toStdString();
  auto pedalsConnected = [&] {
    const auto* p = _rig.hub()->device("pedals_dac");
    return p && p->connected();
  };
  ASSERT_TRUE(simWait(pedalsConnected));
  const int count = _rig.hub()->connectedCount();
  int notified = 0;
  QObject::connect(_rig.hub(), &DeviceHub::changed, _rig.hub(), [&] { ++notified; });

  ASSERT_TRUE(control("unplug pedals_dac"));
  ASSERT_TRUE(simWait([&] { return !pedalsConnected(); }));
  ASSERT_NE(_rig.hub()->device("pedals_dac"), nullptr);  // the presence stays
  EXPECT_EQ(_rig.hub()->connectedCount(), count - 1);
  EXPECT_EQ(notified, 1);

  ASSERT_TRUE(control("plug pedals_dac"));
  ASSERT_TRUE(simWait(pedalsConnected));
  EXPECT_EQ(_rig.hub()->connectedCount(), count);
  // Once per change of the connected set, not for the moving inputs in between.
  EXPECT_EQ(notified, 2);
}

// Runs in two roles: as the test, it starts this program again in the other role, kills it
// once it is connected, and sees the service end on its own, its standard input closed with
// the app. In the other role it brings the service up, tells its process id and waits.
TEST_F(ConnectionE2e, TheServiceEndsOnItsOwnWhenTheAppIsKilled) {
  ASSERT_NO_FATAL_FAILURE(useScenario());
  const QByteArray pidFile = qgetenv(kHoldEnv);
  if (!pidFile.isEmpty()) {
    makeScreen();
    if (!waitForPhase(DaemonPhase::connected)) std::_Exit(2);
    QFile out(QString::fromLocal8Bit(pidFile) + ".tmp");
    if (!out.open(QIODevice::WriteOnly)) std::_Exit(3);
    out.write(QByteArray::number(_screen->state().daemon().processId()));
    out.close();
    QFile::rename(out.fileName(), QString::fromLocal8Bit(pidFile));
    for (;;) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
  }

  const QString file = _rig.path("service.pid");
  QProcess app;
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert(kHoldEnv, file);
  app.setProcessEnvironment(env);
  app.setProgram(QCoreApplication::applicationFilePath());
  app.setArguments({"--gtest_filter=ConnectionE2e.TheServiceEndsOnItsOwnWhenTheAppIsKilled"});
  app.setProcessChannelMode(QProcess::ForwardedErrorChannel);
  app.start();
  ASSERT_TRUE(
      simWait([&] { return QFile::exists(file) || app.state() == QProcess::NotRunning; }, 30000));
  QFile pidText(file);
  ASSERT_TRUE(pidText.open(QIODevice::ReadOnly)) << "the app ended with " << app.exitCode();
  const qint64 service = pidText.readAll().toLongLong();
  ASSERT_GT(service, 0);
  ASSERT_FALSE(processEnded(service));

  app.kill();
  ASSERT_TRUE(app.waitForFinished(5000));
  QElapsedTimer clock;
  clock.start();
  while (!processEnded(service) && clock.elapsed() < 4000)
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  EXPECT_TRUE(processEnded(service)) << "tessardd-sim still runs 4 s after the app was killed";
  if (!processEnded(service)) ::kill(static_cast<pid_t>(service), SIGKILL);
}

}  // namespace
}  // namespace tessard::app
