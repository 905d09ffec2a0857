// The start screen's bring-up and teardown, with the scripted stand-in service
// (app/tests/data/fake_tessardd.sh) and the scripted fake connection.
#include "app/core/connection_bring_up.h"

#include "app/core/fake_connection.h"
#include "app/tests/support/process_gone.h"
#include "app/tests/support/wait.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTimer>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>

namespace tessard::app {
namespace {

using test::processGone;

using ::testing::ElementsAre;

// Kept as bytes because qputenv() takes the value in that form. The retry test sets it again after
// a first start with a path that does not exist.
const QByteArray kFakeTessardd = TESSARD_SOURCE_DIR "/app/tests/data/fake_tessardd.sh";

// Lets a test look at the rest of the rig at the very moment the bring-up closes its connection,
// which a check made after the teardown could not show.
class RecordingConnection : public FakeConnection {
 public:
  std::function<void()> onClose;

 protected:
  void closeTransport() override {
    FakeConnection::closeTransport();
    // Runs after the base class has done its own closing. Most tests leave onClose unset, and
    // calling an empty std::function would throw.
    if (onClose) onClose();
  }
};

// Builds a GetInfo reply in which only the protocol number varies: 10 is accepted, 9 and 11 are
// refused. The fixed version text is what the hub's attach step is later expected to receive.
v1::GetInfoResponse info(int protocol) {
  v1::GetInfoResponse r;
  r.set_daemon_version("3.1.4");
  r.set_protocol_version(static_cast<quint32>(protocol));
  return r;
}

// One bring-up with a stand-in service that writes a good ready line, a fake connection and a
// hub that records what is done to it.
struct Rig {
  // The hub steps write here, and so do some tests' own callbacks. The list is compared as a
  // whole, so an extra or missing step fails as surely as a wrong order.
  std::vector<std::string> steps;  // what happened to hub, process and connection, in order
  // Filled on each changed() signal with the phase read at that moment. Tests clear it to look
  // only at what follows.
  std::vector<DaemonPhase> phases;
  // The factory hands out whatever this holds when it is called, so a test can put in a fresh
  // connection before a retry.
  std::shared_ptr<RecordingConnection> connection = std::make_shared<RecordingConnection>();
  int factoryPort = 0;
  QString factoryToken;
  QString attachedVersion;
  std::shared_ptr<TessardConnection> attachedConnection;
  // Null once a test has destroyed the bring-up itself, so the destructor and the delayed stream
  // stop both check it.
  std::unique_ptr<ConnectionBringUp> state;
  // Context of the stream stops: one still pending when the rig goes (the bring-up's own end
  // starts one) must not write into the next case's rig.
  QObject timers;

  // The variables belong to the whole process, not to the rig, so two rigs must not be alive at
  // once: the first to go would unset them for the other.
  explicit Rig(const QByteArray& daemonPath = kFakeTessardd) {
    qputenv("TESSARDD_PATH", daemonPath);
    // The doubled backslash passes a backslash and an n to the script, which prints the text as a
    // printf format and so makes the line end itself.
    qputenv("FAKE_STDOUT", "TESSARD_READY port=4321 token=tok\\n");
    HubSteps hub;
    hub.attach = [this](std::shared_ptr<TessardConnection> c, const QString& version) {
      steps.push_back("attach");
      attachedConnection = std::move(c);
      attachedVersion = version;
    };
    hub.forget = [this] { steps.push_back("forget"); };
    hub.shutdownStream = [this](std::function<void()> done) {
      steps.push_back("shutdownStream");
      // Later, as a stream's cancellation is: the process must not be stopped before.
      QTimer::singleShot(50, &timers, [this, done] {
        // Asks at the moment the stream has stopped, before done() lets the teardown go on. With
        // state already reset the second text is recorded too, and then says nothing about the
        // process.
        steps.push_back(state && state->daemon().holdsChild() ? "stream stopped, child held"
                                                              : "child gone early");
        done();
      });
    };
    auto factory = [this](int port, const QString& token) -> std::shared_ptr<TessardConnection> {
      factoryPort = port;
      factoryToken = token;
      return connection;
    };
    // No parent object, because the unique_ptr owns the bring-up.
    state = std::make_unique<ConnectionBringUp>(hub, factory, nullptr);
    // The signal can still arrive while the bring-up is being destroyed. phases is declared before
    // state and therefore outlives it.
    QObject::connect(state.get(), &ConnectionBringUp::changed,
                     [this] { phases.push_back(state->phase()); });
  }
  // Waits for the teardown to finish because the hub steps and the factory write into this rig. It
  // also runs after a test's own teardown, so a second teardown has to call back as well.
  ~Rig() {
    if (state) {
      bool done = false;
      state->teardown([&] { done = true; });
      test::waitUntil([&] { return done; });
      state.reset();
    }
    qunsetenv("TESSARDD_PATH");
    qunsetenv("FAKE_STDOUT");
  }
  // Waits until the bring-up reaches `phase` or ends elsewhere (connected or error), for longer
  // than the start's own ready limit: a start slowed down by a loaded machine then ends in the
  // ready time-out's error, and the case reports that error instead of a wait that ran out first.
  bool waitForPhase(DaemonPhase phase) {
    const int limit = static_cast<int>(DaemonProcess::kReadyLimit.count()) + 20000;
    test::waitUntil([&] {
      const DaemonPhase now = state->phase();
      return now == phase || now == DaemonPhase::connected || now == DaemonPhase::error;
    }, limit);
    // False when the bring-up ended somewhere else. The tests then print error(), which tells why.
    return state->phase() == phase;
  }
};

// Follows the values through the good path: port and token go from the ready line to the factory,
// the version from GetInfo to the hub, and the connection the factory returned is both attached
// and kept.
TEST(ConnectionBringUp, StartsConnectsChecksAndAttaches) {
  Rig rig;
  rig.connection->setReply(TessardMethod::GetInfo, info(10));
  rig.state->bringUp();
  ASSERT_TRUE(rig.waitForPhase(DaemonPhase::connected)) << rig.state->error().toStdString();
  EXPECT_THAT(rig.phases,
              ElementsAre(DaemonPhase::starting, DaemonPhase::connecting, DaemonPhase::connected));
  EXPECT_EQ(rig.factoryPort, 4321);
  EXPECT_EQ(rig.factoryToken, "tok");
  EXPECT_EQ(rig.attachedVersion, "3.1.4");
  EXPECT_EQ(rig.attachedConnection, rig.connection);
  EXPECT_EQ(rig.state->connection(), rig.connection);
  EXPECT_TRUE(rig.state->error().isEmpty());
}

TEST(ConnectionBringUp, AnotherProtocolVersionIsAnErrorAndNothingIsAttached) {
  // One below and one above the expected 10, so the check must be for equality and not for a
  // minimum.
  for (int version : {9, 11}) {
    Rig rig;
    rig.connection->setReply(TessardMethod::GetInfo, info(version));
    rig.state->bringUp();
    ASSERT_TRUE(rig.waitForPhase(DaemonPhase::error))
        << version << ": " << rig.state->error().toStdString();
    EXPECT_EQ(rig.state->error(),
              QStringLiteral("Service error: Protocol mismatch: app expects 10, daemon speaks %1")
                  .arg(version));
    // Not even "forget" is recorded, since the hub was never given a connection.
    EXPECT_TRUE(rig.steps.empty());
    EXPECT_EQ(rig.connection->callCount(TessardMethod::Subscribe), 0);
  }
}

TEST(ConnectionBringUp, AFailedGetInfoShowsTheCallsErrorText) {
  Rig rig;
  // Code 16 appears in the text by its name, UNAUTHENTICATED, and without the "Service error:"
  // prefix that a protocol mismatch gets.
  rig.connection->setFailure(TessardMethod::GetInfo, {16, "invalid or missing token"});
  rig.state->bringUp();
  ASSERT_TRUE(rig.waitForPhase(DaemonPhase::error)) << rig.state->error().toStdString();
  EXPECT_EQ(rig.state->error(), "UNAUTHENTICATED: invalid or missing token");
}

TEST(ConnectionBringUp, RetryAfterAFailureStartsAgainWithoutTheErrorText) {
  Rig rig("/nonexistent/tessardd");
  // Holds the later bring-up in the connecting phase. waitForPhase() looks only at the current
  // phase, so one that passes quickly could be missed.
  rig.connection->setHold(TessardMethod::GetInfo);
  rig.state->bringUp();
  ASSERT_TRUE(rig.waitForPhase(DaemonPhase::error)) << rig.state->error().toStdString();
  EXPECT_EQ(rig.state->error(), "Service error: tessardd not found at /nonexistent/tessardd");

  // The same bring-up object is used again, so the path has to be looked up anew at each start.
  qputenv("TESSARDD_PATH", kFakeTessardd);
  rig.phases.clear();
  rig.state->bringUp();
  // Checked before the event loop runs again: bringUp() itself must set the phase and clear the
  // old text, or the screen would go on showing the failure.
  EXPECT_EQ(rig.state->phase(), DaemonPhase::starting);
  EXPECT_TRUE(rig.state->error().isEmpty());
  ASSERT_TRUE(rig.waitForPhase(DaemonPhase::connecting)) << rig.state->error().toStdString();
  // A GetInfo that never answers: no time limit after the handshake.
  QCoreApplication::processEvents();
  EXPECT_THAT(rig.phases, ElementsAre(DaemonPhase::starting, DaemonPhase::connecting));
}

TEST(ConnectionBringUp, AServiceThatEndsOnceConnectedIsAnErrorAndRetryBringsItBack) {
  Rig rig;
  rig.connection->setReply(TessardMethod::GetInfo, info(10));
  rig.state->bringUp();
  ASSERT_TRUE(rig.waitForPhase(DaemonPhase::connected)) << rig.state->error().toStdString();
  const qint64 first = rig.state->daemon().processId();
  // Also guards the kill below: signalling process 0 would hit the whole process group of the
  // test.
  ASSERT_NE(first, 0);
  rig.phases.clear();

  ::kill(static_cast<pid_t>(first), SIGKILL);
  ASSERT_TRUE(test::waitUntil([&] { return rig.state->phase() == DaemonPhase::error; }));
  // An end by a signal is shown as the negative signal number, here -9 for SIGKILL.
  EXPECT_EQ(rig.state->error(), "Service error: daemon exited (code -9)");
  EXPECT_THAT(rig.phases, ElementsAre(DaemonPhase::error));
  // The hub forgot the devices before the error was shown.
  EXPECT_THAT(rig.steps, ElementsAre("attach", "forget"));

  // Retry: a new service, a new connection, attached again.
  const std::shared_ptr<RecordingConnection> old = rig.connection;
  // Has to be in place before bringUp(), as the factory returns this member. The old one is kept
  // aside so that its closing can be checked at the end.
  rig.connection = std::make_shared<RecordingConnection>();
  rig.connection->setReply(TessardMethod::GetInfo, info(10));
  rig.state->bringUp();
  EXPECT_TRUE(rig.state->error().isEmpty());
  ASSERT_TRUE(test::waitUntil([&] { return rig.state->phase() == DaemonPhase::connected; }, 30000))
      << rig.state->error().toStdString();
  // The list was not cleared before the retry, so the first entry is still the error from the
  // killed service.
  EXPECT_THAT(rig.phases, ElementsAre(DaemonPhase::error, DaemonPhase::starting,
                                      DaemonPhase::connecting, DaemonPhase::connected));
  EXPECT_THAT(rig.steps, ElementsAre("attach", "forget", "attach"));
  EXPECT_EQ(rig.attachedConnection, rig.connection);
  const qint64 second = rig.state->daemon().processId();
  EXPECT_NE(second, 0);
  EXPECT_NE(second, first);
  EXPECT_TRUE(test::waitUntil([&] { return old->isClosed(); }));
}

TEST(ConnectionBringUp, TheAppsOwnTeardownShowsNoError) {
  // The service also ends by itself while the teardown waits for the stream to stop.
  for (bool diesMeanwhile : {false, true}) {
    SCOPED_TRACE(diesMeanwhile ? "ends by itself during the teardown" : "stopped by the teardown");
    Rig rig;
    rig.connection->setReply(TessardMethod::GetInfo, info(10));
    rig.state->bringUp();
    ASSERT_TRUE(rig.waitForPhase(DaemonPhase::connected)) << rig.state->error().toStdString();
    const qint64 pid = rig.state->daemon().processId();
    rig.phases.clear();
    bool done = false;
    rig.state->teardown([&] { done = true; });
    // The teardown has begun and its stream stop takes 50 ms, so this exit arrives in the middle
    // of it and must not be taken for a failure.
    if (diesMeanwhile) ::kill(static_cast<pid_t>(pid), SIGKILL);
    ASSERT_TRUE(test::waitUntil([&] { return done; }));
    ASSERT_TRUE(test::waitUntil([&] { return processGone(pid); }));
    // Two rounds, so that events posted while the first one runs are delivered before the checks
    // that nothing changed.
    QCoreApplication::processEvents();
    QCoreApplication::processEvents();
    EXPECT_TRUE(rig.phases.empty());
    // A teardown reports no phase of its own; the last one simply stays.
    EXPECT_EQ(rig.state->phase(), DaemonPhase::connected);
    EXPECT_TRUE(rig.state->error().isEmpty());
    EXPECT_EQ(std::count(rig.steps.begin(), rig.steps.end(), "forget"), 0);
  }
}

TEST(ConnectionBringUp, TeardownStopsStreamThenProcessThenConnection) {
  Rig rig;
  rig.connection->setReply(TessardMethod::GetInfo, info(10));
  rig.state->bringUp();
  ASSERT_TRUE(rig.waitForPhase(DaemonPhase::connected)) << rig.state->error().toStdString();
  const qint64 pid = rig.state->daemon().processId();
  ASSERT_NE(pid, 0);
  // Looks for the process at the moment of closing, which proves that the connection outlasts the
  // service.
  rig.connection->onClose = [&] {
    rig.steps.push_back(processGone(pid) ? "closed after the exit" : "closed early");
  };

  bool done = false;
  rig.state->teardown([&] {
    rig.steps.push_back("done");
    done = true;
  });
  ASSERT_TRUE(test::waitUntil([&] { return done; }));
  EXPECT_THAT(rig.steps, ElementsAre("attach", "shutdownStream", "stream stopped, child held",
                                     "closed after the exit", "done"));
  EXPECT_EQ(rig.state->connection(), nullptr);
  EXPECT_FALSE(rig.state->daemon().holdsChild());
}

TEST(ConnectionBringUp, TheShutdownHookIsTheTeardown) {
  Rig rig;
  rig.connection->setReply(TessardMethod::GetInfo, info(10));
  // There is no bringUp() call in this test: setUp() registers the hook and starts the bring-up as
  // well.
  rig.state->setUp();
  ASSERT_TRUE(rig.waitForPhase(DaemonPhase::connected)) << rig.state->error().toStdString();
  const qint64 pid = rig.state->daemon().processId();
  bool completed = false;
  runShutdownHooks([&] { completed = true; });
  ASSERT_TRUE(test::waitUntil([&] { return completed; }));
  // Checked without waiting, because the hooks may report completion only once the connection is
  // closed.
  EXPECT_TRUE(rig.connection->isClosed());
  EXPECT_TRUE(test::waitUntil([&] { return processGone(pid); }));
}

TEST(ConnectionBringUp, GoingAwayUnregistersTheHookAndStillTearsDown) {
  Rig rig;
  rig.connection->setReply(TessardMethod::GetInfo, info(10));
  rig.state->setUp();
  ASSERT_TRUE(rig.waitForPhase(DaemonPhase::connected)) << rig.state->error().toStdString();
  const qint64 pid = rig.state->daemon().processId();
  // Destruction offers no callback, so the test can only watch for the process to go and the
  // connection to close.
  rig.state.reset();
  EXPECT_TRUE(test::waitUntil([&] { return processGone(pid) && rig.connection->isClosed(); }));
  // No hook of the state is left to run.
  bool completed = false;
  runShutdownHooks([&] { completed = true; });
  // Read without running the event loop: with no hook registered the completion is called from
  // inside runShutdownHooks().
  EXPECT_TRUE(completed);
}

}  // namespace
}  // namespace tessard::app
