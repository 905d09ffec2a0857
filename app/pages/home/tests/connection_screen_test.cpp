// The start screen as a person sees it (offscreen): the phase, the device count, the error with
// Retry; with the scripted stand-in service and the fake connection. Screenshots of both themes
// and both sizes go to TESSARD_SCREENSHOT_DIR.
#include "app/pages/home/connection_screen.h"

#include "app/core/device_hub.h"
#include "app/core/fake_connection.h"
#include "app/core/theme.h"
#include "app/tests/support/language.h"
#include "app/tests/support/theme_shots.h"
#include "app/tests/support/wait.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QPushButton>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <csignal>

namespace tessard::app {
namespace {

const QByteArray kFake = TESSARD_SOURCE_DIR "/app/tests/data/fake_tessardd.sh";

// Builds one stream item from pairs of model id and connected flag, so a test can state the whole
// device list in a line.
v1::DeviceUpdate update(std::initializer_list<std::pair<const char*, bool>> devices) {
  v1::DeviceUpdate u;
  for (const auto& [id, connected] : devices) {
    auto* p = u.add_devices();
    p->set_model_id(id);
    p->set_connected(connected);
  }
  return u;
}

// Each test sets its environment and scripts its connection first and creates the screen last,
// since the bring-up starts with the screen and reads both.
class ConnectionScreenTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The tests compare displayed texts word for word, so the language must not depend on the
    // machine.
    test::useEnglish();
    useAssetsFrom(QStringLiteral(TESSARD_SOURCE_DIR "/app/assets"));
  }
  void SetUp() override {
    qputenv("TESSARDD_PATH", kFake);
    // The doubled backslash puts a backslash and an n into the variable, not a line break.
    qputenv("FAKE_STDOUT", "TESSARD_READY port=4321 token=tok\\n");
    test::useTheme(ThemeMode::dark);
  }
  void TearDown() override {
    // Teardown reports its end through a callback, so the screen is kept until that has come. A
    // test that failed before creating a screen has nothing to tear down.
    if (screen) {
      bool done = false;
      screen->state().teardown([&] { done = true; });
      test::waitUntil([&] { return done; });
    }
    screen.reset();
    // The environment belongs to the whole process; a variable left set, such as the hold file,
    // would change the start in the next test.
    qunsetenv("TESSARDD_PATH");
    qunsetenv("FAKE_STDOUT");
    qunsetenv("FAKE_DELAY");
    qunsetenv("FAKE_HOLD_FILE");
  }
  void make() {
    // The factory ignores the port and token it is given and hands out the fixture's own
    // connection, which lets a test set holds and replies before the screen asks for it.
    screen = std::make_unique<ConnectionScreen>(&hub, nullptr,
                                                [this](int, const QString&) { return connection; });
    screen->resize(test::pageSizeIn(test::kShotWindowSizes[0]));
    screen->show();
  }
  // Looks the child up by object name and uses it unchecked, so the name must be that of an
  // existing StatusChip.
  QString chip(const char* name) { return screen->findChild<StatusChip*>(name)->text(); }
  // isVisible() is true only when the ancestors are shown as well, which is why make() shows the
  // screen.
  bool visible(const char* name) { return screen->findChild<QWidget*>(name)->isVisible(); }
  void shoot(const QString& name) {
    test::shootThemes(screen.get(), QStringLiteral("start_screen_") + name);
  }

  DeviceHub hub;
  std::shared_ptr<FakeConnection> connection = std::make_shared<FakeConnection>();
  std::unique_ptr<ConnectionScreen> screen;
};

TEST_F(ConnectionScreenTest, ShowsTheBringUpAndThenTheDeviceCount) {
  // The ready line waits for the file, so the pictures of the start show it still starting.
  QTemporaryDir dir;
  const QString hold = dir.filePath(QStringLiteral("ready"));
  qputenv("FAKE_HOLD_FILE", hold.toUtf8());
  // Holding GetInfo stops the bring-up at connecting, so that phase can be checked before the test
  // answers.
  connection->setHold(TessardMethod::GetInfo);
  make();
  EXPECT_EQ(chip("phaseChip"), QStringLiteral("Starting daemon\u2026"));
  EXPECT_EQ(chip("devicesChip"), "No devices connected");
  EXPECT_FALSE(visible("retryButton"));
  shoot("starting");
  EXPECT_EQ(screen->phase(), DaemonPhase::starting);
  // Opening for writing creates the file, which is what releases the ready line; the temporary
  // QFile closes it again at once.
  ASSERT_TRUE(QFile(hold).open(QIODevice::WriteOnly));

  ASSERT_TRUE(test::waitUntil([&] { return screen->phase() == DaemonPhase::connecting; }));
  EXPECT_EQ(chip("phaseChip"), QStringLiteral("Connecting\u2026"));
  EXPECT_TRUE(visible("phaseChip"));

  v1::GetInfoResponse info;
  info.set_daemon_version("3.1.4");
  info.set_protocol_version(10);
  connection->lastCall(TessardMethod::GetInfo)->answer(info);
  ASSERT_TRUE(test::waitUntil([&] { return screen->phase() == DaemonPhase::connected; }));
  EXPECT_FALSE(visible("phaseChip"));
  EXPECT_FALSE(visible("errorChip"));
  EXPECT_EQ(hub.daemonVersion(), QString("3.1.4"));

  FakeCall* stream = connection->lastCall(TessardMethod::Subscribe);
  ASSERT_NE(stream, nullptr);
  // Four devices are listed but one is not connected, so the chip must count 3, not 4.
  stream->push(
      update({{"pedals_dac", true}, {"handbrake_basic", true}, {"shifter_h", true}, {"x", false}}));
  ASSERT_TRUE(test::waitUntil([&] { return chip("devicesChip") == "3 devices connected"; }));
  EXPECT_EQ(screen->findChild<StatusChip*>("devicesChip")->tone(), StatusChip::Tone::accent);
  shoot("connected");
  // The same four devices with one connected: this checks the singular text, and that a later item
  // replaces the count.
  stream->push(update(
      {{"pedals_dac", true}, {"handbrake_basic", false}, {"shifter_h", false}, {"x", false}}));
  ASSERT_TRUE(test::waitUntil([&] { return chip("devicesChip") == "1 device connected"; }));
}

TEST_F(ConnectionScreenTest, AFailureShowsTheErrorAsPlainTextAndRetryStartsAgain) {
  // The missing path carries markup on purpose, to show whether the error text is escaped where it
  // could be read as rich text.
  qputenv("TESSARDD_PATH", "/nonexistent/<b>tessardd</b>");
  make();
  ASSERT_TRUE(test::waitUntil([&] { return screen->phase() == DaemonPhase::error; }));
  EXPECT_TRUE(visible("errorChip"));
  EXPECT_TRUE(visible("retryButton"));
  EXPECT_FALSE(visible("phaseChip"));
  EXPECT_EQ(chip("errorChip"), "Daemon error");
  // error() keeps the raw characters; only the tooltip, checked next, has them escaped.
  EXPECT_EQ(screen->error(), "Service error: tessardd not found at /nonexistent/<b>tessardd</b>");
  EXPECT_TRUE(screen->findChild<QWidget*>("errorChip")->toolTip().contains("&lt;b&gt;"));
  shoot("error");

  qputenv("TESSARDD_PATH", kFake);
  // Held so that the retried start comes to rest at connecting, where the last wait can see it.
  connection->setHold(TessardMethod::GetInfo);
  screen->findChild<QPushButton*>("retryButton")->click();
  // No wait here: the click itself must move the phase and hide the error and the button.
  EXPECT_EQ(screen->phase(), DaemonPhase::starting);
  EXPECT_FALSE(visible("retryButton"));
  EXPECT_FALSE(visible("errorChip"));
  ASSERT_TRUE(test::waitUntil([&] { return screen->phase() == DaemonPhase::connecting; }));
}

// A service that served and then ended: the hub hears the outage with the exit, before its
// devices go; a Retry asked for by another page (the hub's) starts the bring-up once, however
// often it is asked, and the hub follows its phases until the new service's first item.
TEST_F(ConnectionScreenTest, AServiceThatEndsIsAnOutageAndTheHubsRetryStartsAgainOnce) {
  v1::GetInfoResponse info;
  info.set_daemon_version("3.1.4");
  info.set_protocol_version(10);
  // A connection of its own for each start, as the real factory makes.
  screen = std::make_unique<ConnectionScreen>(&hub, nullptr, [&](int, const QString&) {
    // Replaces the fixture's pointer, so connection always means the latest start's and the calls
    // looked up below are that one's. The reply is set before it is handed over, so each bring-up
    // runs through without help.
    connection = std::make_shared<FakeConnection>();
    connection->setReply(TessardMethod::GetInfo, info);
    return connection;
  });
  ASSERT_TRUE(test::waitUntil([&] { return screen->phase() == DaemonPhase::connected; }));
  connection->lastCall(TessardMethod::Subscribe)->push(update({{"pedals_dac", true}}));
  ASSERT_TRUE(test::waitUntil([&] { return hub.connectedCount() == 1; }));
  EXPECT_EQ(hub.outage(), std::nullopt);
  std::optional<int> countAtOutage;
  QObject::connect(&hub, &DeviceHub::outageChanged, &hub, [&] {
    // Keeps the count of the first signal only; later changes of the outage, during the retry,
    // must not overwrite it.
    if (!countAtOutage) countAtOutage = hub.connectedCount();
  });

  const qint64 pid = screen->state().daemon().processId();
  // kill() takes 0 or a negative number as a process group, so a missing pid must end the test
  // here.
  ASSERT_GT(pid, 0);
  ::kill(static_cast<pid_t>(pid), SIGKILL);
  ASSERT_TRUE(test::waitUntil([&] { return screen->phase() == DaemonPhase::error; }));
  ASSERT_TRUE(hub.outage().has_value());
  EXPECT_EQ(hub.outage()->phase, DaemonPhase::error);
  // An end by signal reads as its negative number: SIGKILL is 9, hence -9.
  EXPECT_EQ(hub.outage()->error, "Service error: daemon exited (code -9)");
  EXPECT_EQ(countAtOutage, 1) << "the outage is told before the devices go";
  EXPECT_EQ(hub.connectedCount(), 0);

  const qint64 before = screen->state().daemon().processId();
  hub.retryService();
  EXPECT_EQ(screen->phase(), DaemonPhase::starting);
  EXPECT_EQ(hub.outage()->phase, DaemonPhase::starting);
  // Asked again while the first retry is still starting.
  hub.retryService();
  ASSERT_TRUE(test::waitUntil([&] { return screen->phase() == DaemonPhase::connected; }));
  EXPECT_NE(screen->state().daemon().processId(), before);
  // Being connected does not end the outage yet; it lasts until the device item pushed next
  // arrives.
  EXPECT_EQ(hub.outage()->phase, DaemonPhase::connected);
  connection->lastCall(TessardMethod::Subscribe)->push(update({{"pedals_dac", true}}));
  ASSERT_TRUE(test::waitUntil([&] { return !hub.outage().has_value(); }));
  EXPECT_EQ(hub.connectedCount(), 1);
}

TEST_F(ConnectionScreenTest, AProtocolMismatchReadsTheCataloguesText) {
  v1::GetInfoResponse info;
  info.set_daemon_version("3.1.4");
  // One above the 10 that the other tests connect with, and set as a ready reply, so the bring-up
  // fails without a held call.
  info.set_protocol_version(11);
  connection->setReply(TessardMethod::GetInfo, info);
  make();
  ASSERT_TRUE(test::waitUntil([&] { return screen->phase() == DaemonPhase::error; }));
  EXPECT_EQ(screen->error(), "Service error: Protocol mismatch: app expects 10, daemon speaks 11");
  EXPECT_FALSE(hub.isAttached());
  // The version is checked before anything is subscribed to, so a refused service leaves no stream
  // behind and the hub unattached.
  EXPECT_EQ(connection->callCount(TessardMethod::Subscribe), 0);
}

}  // namespace
}  // namespace tessard::app
