// The grpc++ connection against the real service code: tessardd-sim on a small scenario.
#include "app/grpc/grpc_connection.h"
#include "app/tests/support/wait.h"

#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

namespace tessard::app {
namespace {

// SetUp puts the temporary directory in place of %1. The tests rely on these values: two devices,
// and a throttle of 65535 that has to come back unchanged in a live item.
const char kScenario[] = R"({
  "profiles_dir": "%1/profiles",
  "devices": [
    {"model": "pedals_dac", "input": {"pedals": {"throttle": 65535, "brake": 0, "clutch": 0, "throttle_raw": 3600}}},
    {"model": "handbrake_basic", "input": {"handbrake": {"value": 100, "value_raw": 120}}}
  ]
})";

// Gives each test a simulator process of its own, with its own scenario, port and token, so a test
// may stop the service without touching the others. _dir is declared before _sim and so is
// destroyed after it.
class SimConnectionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const QString program = QStringLiteral(TESSARD_BUILD_DIR "/daemon/sim/tessardd-sim");
    // A skip here also skips the test body, but TearDown still runs, with a process that was never
    // started.
    if (!QFileInfo::exists(program))
      GTEST_SKIP() << "tessardd-sim is not built: " << program.toStdString();
    ASSERT_TRUE(_dir.isValid());
    QFile scenario(_dir.filePath("scenario.json"));
    ASSERT_TRUE(scenario.open(QIODevice::WriteOnly));
    scenario.write(QString::fromUtf8(kScenario).arg(_dir.path()).toUtf8());
    scenario.close();

    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("TESSARD_SIM_SCENARIO", scenario.fileName());
    _sim.setProcessEnvironment(env);
    // Only stderr passes through to the test's own output; stdout stays readable here for the
    // ready line.
    _sim.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    _sim.start(program, {});
    ASSERT_TRUE(_sim.waitForStarted(10000)) << _sim.errorString().toStdString();

    // The ready line: "TESSARD_READY port={port} token={token}".
    static const QRegularExpression ready(
        QStringLiteral("^TESSARD_READY port=(\\d+) token=(\\S+)"));
    QByteArray out;
    QRegularExpressionMatch m;
    // The line may arrive in pieces, so each poll appends what has come and matches the whole text
    // again. Without the multiline option ^ matches only at the very start, so the ready line must
    // be the first thing printed.
    WAIT_VERIFY_WITH_TIMEOUT((out += _sim.readAllStandardOutput(),
                              m = ready.match(QString::fromUtf8(out)), m.hasMatch()),
                             20000);
    _port = m.captured(1).toInt();
    _token = m.captured(2);
  }

  void TearDown() override {
    // True after a skip, after a failed start, and when the test itself has stopped the service.
    if (_sim.state() == QProcess::NotRunning) return;
    _sim.terminate();
    // A process that ignores the polite request for five seconds is killed, so that none outlives
    // its test.
    if (!_sim.waitForFinished(5000)) {
      _sim.kill();
      _sim.waitForFinished(5000);
    }
  }

  // Termination reports its end through a callback that writes to a local, so this waits for it
  // before the test's connection goes out of scope.
  static void finish(GrpcConnection& connection) {
    bool done = false;
    connection.terminate([&] { done = true; });
    WAIT_VERIFY_WITH_TIMEOUT(done, 10000);
  }

  QTemporaryDir _dir;
  QProcess _sim;
  int _port = 0;
  QString _token;
};

TEST_F(SimConnectionTest, InfoAndLiveItemsWithTheToken) {
  GrpcConnection connection(_port, _token);
  QObject receiver;
  std::optional<CallResult<v1::GetInfoResponse>> info;
  connection.getInfo(&receiver, [&](const CallResult<v1::GetInfoResponse>& r) { info = r; });
  // The optional stays empty until the callback has run, which tells a missing reply from a failed
  // one.
  WAIT_VERIFY_WITH_TIMEOUT(info.has_value(), 10000);
  ASSERT_TRUE(info->ok()) << info->errorText().toStdString();
  EXPECT_EQ(info->value().daemon_version(), "3.1.4");
  EXPECT_EQ(info->value().protocol_version(), 10u);

  std::shared_ptr<const v1::DeviceUpdate> last;
  int items = 0;
  bool ended = false;
  auto sub = connection.subscribe(&receiver, [&](std::shared_ptr<const v1::DeviceUpdate> u) {
    ++items;
    last = u;
  }, [&](const CallStatus&) { ended = true; });
  // An early item may list fewer devices than the scenario has, so this waits for one that holds
  // both.
  WAIT_VERIFY_WITH_TIMEOUT(last && last->devices_size() >= 2, 10000);
  bool sawPedals = false;
  for (const auto& p : last->devices()) {
    if (p.group() == "pedals" && p.connected() && p.has_pedals()) {
      sawPedals = true;
      EXPECT_EQ(p.pedals().throttle(), 65535u);
    }
  }
  EXPECT_TRUE(sawPedals) << last->ShortDebugString();

  bool cancelled = false;
  sub->cancel([&] { cancelled = true; });
  // Counted before the event loop runs again: an item already posted when cancel was called would
  // raise the count in processEvents below and fail the comparison.
  const int seen = items;
  WAIT_VERIFY_WITH_TIMEOUT(cancelled, 10000);
  QCoreApplication::processEvents();
  EXPECT_EQ(items, seen);
  // A cancel by the caller reports through its own callback, not through the stream's end
  // callback.
  EXPECT_FALSE(ended);

  // The connection still serves unary calls after its stream was cancelled.
  std::optional<CallResult<v1::ProfileList>> profiles;
  connection.listProfiles("pedals_dac", &receiver,
                          [&](const CallResult<v1::ProfileList>& r) { profiles = r; });
  WAIT_VERIFY_WITH_TIMEOUT(profiles.has_value(), 10000);
  ASSERT_TRUE(profiles->ok()) << profiles->errorText().toStdString();
  ASSERT_GE(profiles->value().names_size(), 1);
  EXPECT_EQ(profiles->value().names(0), "Default Profile");
  finish(connection);
}

TEST_F(SimConnectionTest, WrongTokenIsRefused) {
  // Making the connection opens nothing, so the wrong token shows only in the result of each call.
  GrpcConnection connection(_port, _token + "x");
  QObject receiver;
  std::optional<CallResult<v1::GetInfoResponse>> info;
  connection.getInfo(&receiver, [&](const CallResult<v1::GetInfoResponse>& r) { info = r; });
  WAIT_VERIFY_WITH_TIMEOUT(info.has_value(), 10000);
  EXPECT_EQ(info->errorText(), "UNAUTHENTICATED: invalid or missing token");

  std::optional<CallStatus> end;
  // A stream has no reply to carry the failure, so the refusal arrives as the status given to the
  // end callback.
  connection.subscribe(&receiver, [](auto) {}, [&](const CallStatus& s) { end = s; });
  WAIT_VERIFY_WITH_TIMEOUT(end.has_value(), 10000);
  EXPECT_EQ(grpcErrorText(*end), "UNAUTHENTICATED: invalid or missing token");
  finish(connection);
}

TEST_F(SimConnectionTest, TerminateWithAnOpenStreamCompletes) {
  GrpcConnection connection(_port, _token);
  QObject receiver;
  int items = 0;
  connection.subscribe(&receiver, [&](auto) { ++items; });
  // One item proves that the stream is running before the connection is terminated under it.
  WAIT_VERIFY_WITH_TIMEOUT(items > 0, 10000);
  bool done = false;
  connection.terminate([&] { done = true; });
  const int seen = items;
  WAIT_VERIFY_WITH_TIMEOUT(done, 10000);
  QCoreApplication::processEvents();
  // As with a cancel, nothing may be delivered once terminate has been called, even if it was
  // already queued.
  EXPECT_EQ(items, seen);
}

// The service's own end (it stopped) ends the stream with a failure the caller sees.
TEST_F(SimConnectionTest, ServiceStopEndsTheStream) {
  GrpcConnection connection(_port, _token);
  QObject receiver;
  int items = 0;
  std::optional<CallStatus> end;
  connection.subscribe(&receiver, [&](auto) { ++items; }, [&](const CallStatus& s) { end = s; });
  WAIT_VERIFY_WITH_TIMEOUT(items > 0, 10000);
  _sim.closeWriteChannel();  // stdin's end: the service shuts down
  WAIT_VERIFY_WITH_TIMEOUT(end.has_value(), 10000);
  // The stream can end before the process has exited, so the exit is waited for separately.
  WAIT_COMPARE_WITH_TIMEOUT(_sim.state(), QProcess::NotRunning, 10000);
  EXPECT_EQ(_sim.exitStatus(), QProcess::NormalExit);
  // The exit code has a meaning only after a normal exit, which the line above checks.
  EXPECT_EQ(_sim.exitCode(), 0);
  // Termination must complete even with no service left at the other end.
  finish(connection);
}

}  // namespace
}  // namespace tessard::app
