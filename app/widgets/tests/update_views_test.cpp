// The software update panel, the firmware panel and the firmware update dialog as a person sees
// them: texts, bars, buttons per phase and stage, offscreen, with a screenshot of each.
#include "app/core/device_hub.h"
#include "app/core/fake_connection.h"
#include "app/core/firmware_controller.h"
#include "app/core/preferences.h"
#include "app/core/theme.h"
#include "app/core/update_controller.h"
#include "app/tests/support/language.h"
#include "app/tests/support/replies.h"
#include "app/tests/support/theme_shots.h"
#include "app/tests/support/wait.h"
#include "app/widgets/firmware_panel.h"
#include "app/widgets/firmware_update_dialog.h"
#include "app/widgets/software_update_panel.h"
#include "l10n/app_localizations.h"

#include <QApplication>
#include <QImage>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <set>

namespace tessard::app {
namespace {

QString textOf(QWidget* root, const char* name) {
  auto* label = root->findChild<QLabel*>(QString::fromLatin1(name));
  return label ? label->text() : QStringLiteral("<none>");
}

// Reads the WindowText role, the one a QLabel draws its text with. A missing label gives an
// invalid QColor, which equals no valid theme colour, so the comparison fails.
QColor colorOf(QWidget* root, const char* name) {
  auto* label = root->findChild<QLabel*>(QString::fromLatin1(name));
  return label ? label->palette().color(QPalette::WindowText) : QColor();
}

// Gives nullptr when there is no such button, and the tests use that to prove absence as well.
// Rows of the firmware list repeat the name "updateButton", so pass the row as root there to get
// that row's own button.
QPushButton* button(QWidget* root, const char* name) {
  return root->findChild<QPushButton*>(QString::fromLatin1(name));
}

// Labels of this name, in layout order (top to bottom).
QStringList textsOf(QWidget* root, const char* name) {
  // findChildren() follows the object tree, not the screen, hence the sort below.
  QList<QLabel*> labels = root->findChildren<QLabel*>(QString::fromLatin1(name));
  // A label's own y() is relative to its parent. mapTo(root) brings labels of different parents
  // into one coordinate system, so their heights can be compared.
  std::sort(labels.begin(), labels.end(), [root](QLabel* a, QLabel* b) {
    return a->mapTo(root, QPoint()).y() < b->mapTo(root, QPoint()).y();
  });
  QStringList out;
  for (QLabel* l : labels) out << l->text();
  return out;
}

// The theme's tag is part of the file name, so the pictures inBothThemes() takes of one view under
// one name are kept apart by theme.
void screenshot(QWidget* w, const QString& name) {
  test::saveShot(
      test::grabShown(w),
      QStringLiteral("update_views/%1_%2").arg(name, test::themeTag(Theme::instance().mode())));
}

// Both themes, one after the other (the panels have their own size).
template <typename F>
void inBothThemes(F shoot) {
  // The theme is state of the whole process and shoot runs after each switch. An ASSERT that fails
  // inside shoot leaves only that lambda, so the loop still goes on and the dark theme still comes
  // back.
  for (ThemeMode mode : {ThemeMode::dark, ThemeMode::light}) {
    test::useTheme(mode);
    shoot();
  }
  // The fixtures start in dark, and checks after a screenshot compare with Theme::current(), so
  // the theme has to end where it began.
  test::useTheme(ThemeMode::dark);
}

// The common ground of the panel and dialog tests: a fake connection whose calls a test answers by
// hand, a hub to attach it to, and one fixed look. Theme, language and animation settings are
// global, so a test that changes one puts it back before it ends.
class ViewsTest : public ::testing::Test {
 protected:
  // Runs once for each suite that derives from this fixture, so several times in one process. The
  // steps here must bear being repeated.
  static void SetUpTestSuite() {
    // English is set only when no language is loaded yet, as the expected texts below are the
    // English ones.
    if (!AppLocalizations::current())
      test::useEnglish();
    test::useTheme(ThemeMode::dark);
    // The tests start their checks by hand with check(), so the preference for an automatic one is
    // written as off before a test makes its controller.
    writePreference(QString::fromLatin1(kAutoCheckPreference), false);
    // Spinners and running bars stay at their first frame, so the pictures repeat.
    Theme::instance().setAnimationsEnabled(false);
  }
  // Declared before the hub, which is given its address in attach(). Members are destroyed in
  // reverse order, so the hub goes first and the connection outlives it.
  FakeConnection fake;
  DeviceHub hub;
};

// --- Software update panel ---

class UpdatePanelTest : public ViewsTest {
 protected:
  // Order matters: the hub is attached before the controller is made on it, and the panel comes
  // last because it takes the controller's pointer.
  void SetUp() override {
    hub.attach(&fake, "3.1.4");
    // Both functions of Exit are empty here. The first drops the callback it is handed and the
    // second ignores its number, so a test can press Install without ending the test process.
    ctl = std::make_unique<UpdateController>(
        &hub, UpdateController::Exit{[](std::chrono::milliseconds, std::function<void()>) {},
                                     [](int) {}});
    panel = std::make_unique<SoftwareUpdatePanel>(ctl.get());
    panel->show();
  }
  // The reverse of SetUp(): the panel holds a plain pointer to the controller and the controller
  // one to the hub, so the user goes before the used.
  void TearDown() override {
    panel.reset();
    ctl.reset();
  }
  // Takes the controller through one whole check. With available true the reply offers 3.1.5 over
  // 3.1.4 and the phase becomes available; with false both versions are 3.1.4 and the panel shows
  // that it is up to date.
  void answerCheck(bool available, std::vector<std::string> changelog = {}) {
    // Has to come first: this makes the call that lastCall() finds and answers below.
    ctl->check();
    v1::UpdateStatus s;
    s.set_available(available);
    s.set_current_version("3.1.4");
    s.set_latest_version(available ? "3.1.5" : "3.1.4");
    for (auto& c : changelog) s.add_changelog(c);
    fake.lastCall(TessardMethod::CheckForUpdate)->answer(s);
    // Waits only for the end of the checking phase, which serves both outcomes. Callers then check
    // which one it was.
    WAIT_VERIFY(ctl->phase() != UpdatePhase::checking);
  }
  // Sends one item on the open download stream. ctl->download() must have run before, or there is
  // no DownloadUpdate call to push to.
  void push(v1::UpdateProgress::Stage stage, double progress = 0, const std::string& message = {}) {
    v1::UpdateProgress p;
    p.set_stage(stage);
    p.set_progress(progress);
    p.set_message(message);
    // The spy is set up before the item is sent, so the signal is counted however early it comes.
    QSignalSpy spy(ctl.get(), &UpdateController::changed);
    fake.lastCall(TessardMethod::DownloadUpdate)->push(p);
    // One item gives exactly one changed(), also when the shown value stays the same: -0.2
    // followed by NaN leaves the bar at 0 both times, and each is still announced.
    WAIT_COMPARE(spy.count(), 1);
  }
  // Check, download and a READY item in the order the controller needs them. Afterwards version
  // 3.1.5 waits to be installed and no install has begun.
  void toDownloaded() {
    answerCheck(true, {"Faster start"});
    ctl->download();
    push(v1::UpdateProgress::READY, 1);
  }

  std::unique_ptr<UpdateController> ctl;
  std::unique_ptr<SoftwareUpdatePanel> panel;
};

// Idle has no view of its own: a panel shown before the first check already looks as if it were
// checking, and check() then leaves the view as it is.
TEST_F(UpdatePanelTest, CheckingViewWhileIdleOrChecking) {
  EXPECT_EQ(panel->width(), 440);
  EXPECT_EQ(textOf(panel.get(), "panelTitle"), "Software Updates");
  EXPECT_EQ(panel->view(), UpdateView::checking);
  EXPECT_EQ(textOf(panel.get(), "headline"), "Checking for updates…");
  EXPECT_EQ(textOf(panel.get(), "body"), "Contacting the update server.");
  // The line runs without a value here and is 4 high. The download's line has a fraction and is 6
  // high, and the firmware dialog's is 8.
  auto* bar = panel->findChild<ProgressLine*>("bar");
  ASSERT_NE(bar, nullptr);
  EXPECT_TRUE(bar->isRunning());
  EXPECT_EQ(bar->height(), 4);
  // The header's closeButton does not count here: it is a QAbstractButton but not a QPushButton,
  // which is why the tests look it up by the base class.
  EXPECT_TRUE(panel->findChildren<QPushButton*>().isEmpty());
  ctl->check();
  EXPECT_EQ(panel->view(), UpdateView::checking);
  inBothThemes([&] { screenshot(panel.get(), "update_checking"); });
}

TEST_F(UpdatePanelTest, UpToDateShowsTheVersionAndChecksAgain) {
  answerCheck(false);
  EXPECT_EQ(panel->view(), UpdateView::upToDate);
  EXPECT_EQ(textOf(panel.get(), "headline"), "No new updates available");
  EXPECT_EQ(textOf(panel.get(), "body"), "Your software is on the latest version (3.1.4).");
  inBothThemes([&] { screenshot(panel.get(), "update_up_to_date"); });
  QPushButton* again = button(panel.get(), "checkButton");
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(again->text(), "Check for new updates");
  QTest::mouseClick(again, Qt::LeftButton);
  // The phase has changed by the time the click returns, while the panel is given time to follow.
  // That is why the first check is direct and the second one waits.
  EXPECT_EQ(ctl->phase(), UpdatePhase::checking);
  WAIT_COMPARE(panel->view(), UpdateView::checking);
}

// The changelog is optional in the reply. With entries the panel lists them top to bottom in the
// order sent; without them it leaves out the list, and the rest of the view still works.
TEST_F(UpdatePanelTest, AvailableWithAndWithoutChangelog) {
  answerCheck(true, {"Faster start-up when several devices are connected and the service has to "
                     "look at each of them",
                     "Pedal curves keep their points", "Fixes"});
  EXPECT_EQ(panel->view(), UpdateView::available);
  EXPECT_EQ(textOf(panel.get(), "headline"), "Update available");
  EXPECT_EQ(colorOf(panel.get(), "headline"), Theme::current().accent);
  EXPECT_EQ(textOf(panel.get(), "body"), "New Tessard version 3.1.5 is available (current 3.1.4).");
  ASSERT_NE(panel->findChild<QWidget*>("changelog"), nullptr);
  EXPECT_EQ(textsOf(panel.get(), "changelogEntry"),
            QStringList({"Faster start-up when several devices are connected and the service has "
                         "to look at each of them",
                         "Pedal curves keep their points", "Fixes"}));
  inBothThemes([&] { screenshot(panel.get(), "update_available"); });

  ctl = std::make_unique<UpdateController>(&hub);
  panel = std::make_unique<SoftwareUpdatePanel>(ctl.get());
  panel->show();
  answerCheck(true);
  // With no entries the whole "changelog" widget is missing, so no empty box is left in its place.
  EXPECT_EQ(panel->findChild<QWidget*>("changelog"), nullptr);
  QPushButton* download = button(panel.get(), "downloadButton");
  ASSERT_NE(download, nullptr);
  EXPECT_EQ(download->text(), "Download update");
  QTest::mouseClick(download, Qt::LeftButton);
  EXPECT_EQ(ctl->phase(), UpdatePhase::downloading);
}

// Each entry is a row of the bullet "•  " (bullet and two spaces) and the entry's text beside it;
// a long entry wraps under its own text, not under the bullet.
TEST_F(UpdatePanelTest, ChangelogRowsStartWithTheBulletAndWrapUnderTheirText) {
  // One entry long enough to wrap and one that fits on a line, so both row shapes are measured in
  // the same list.
  answerCheck(true, {"Faster start-up when several devices are connected and the service has to "
                     "look at each of them",
                     "Fixes"});
  // Lets the layout settle first, since the positions and sizes read below are only final after
  // that.
  QCoreApplication::processEvents();
  // Sorts by height within the panel, so bullets[i] and entries[i] belong to the same row whatever
  // order the labels were created in.
  auto byTop = [&](const char* name) {
    QList<QLabel*> labels = panel->findChildren<QLabel*>(QString::fromLatin1(name));
    std::sort(labels.begin(), labels.end(), [&](QLabel* a, QLabel* b) {
      return a->mapTo(panel.get(), QPoint()).y() < b->mapTo(panel.get(), QPoint()).y();
    });
    return labels;
  };
  const QList<QLabel*> bullets = byTop("changelogBullet");
  const QList<QLabel*> entries = byTop("changelogEntry");
  ASSERT_EQ(bullets.size(), 2);
  ASSERT_EQ(entries.size(), 2);
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(bullets[i]->text(), QStringLiteral("\u2022  "));
    // Plain text keeps both spaces after the bullet. Rich text would fold them as HTML does, and
    // the gap would shrink.
    EXPECT_EQ(bullets[i]->textFormat(), Qt::PlainText);
    const QRect bullet(bullets[i]->mapTo(panel.get(), QPoint()), bullets[i]->size());
    const QRect entry(entries[i]->mapTo(panel.get(), QPoint()), entries[i]->size());
    EXPECT_EQ(bullet.top(), entry.top()) << "on the entry's first line";
    // QRect::right() is left + width - 1, so labels that touch pass: a bullet at x = 20 and 12
    // wide ends at 31, and its entry may start at 32.
    EXPECT_LE(bullet.right(), entry.left()) << "the bullet stands left of the text";
    // The bullet is as wide as its text: the two spaces keep the gap.
    EXPECT_GE(bullet.width(),
              QFontMetrics(bullets[i]->font()).horizontalAdvance(QStringLiteral("\u2022  ")));
  }
  // The long entry takes more than one line, all of them beside the bullet.
  const QFontMetrics fm(entries[0]->font());
  // One and a half line heights lies between one line and two. With a line height of 16 the limit
  // is 24: a wrapped entry of two lines is 32 or more, a single line is about 16.
  EXPECT_GT(entries[0]->height(), fm.height() * 3 / 2);
  // The bullet's label stays one line high and is not stretched to the height of the wrapped
  // entry, which keeps the bullet at the first line.
  EXPECT_LT(bullets[0]->height(), fm.height() * 3 / 2);
}

// The fraction comes from the service and is not taken as it is: the bar and the percent label
// must both stay within 0 and 100 % whatever number arrives, and must agree with each other.
TEST_F(UpdatePanelTest, DownloadingShowsBarAndPercent) {
  answerCheck(true);
  ctl->download();
  ASSERT_EQ(panel->view(), UpdateView::downloading);
  EXPECT_EQ(textOf(panel.get(), "headline"), "Downloading update");
  EXPECT_EQ(textOf(panel.get(), "body"),
            "Installation will be available once the download is complete.");
  struct Row {
    double sent;
    double bar;
    const char* percent;
  };
  // 0.126 is 12.6 %, shown rounded as 13%, while the bar keeps the exact fraction. 1.7 is cut to 1
  // and -0.2 raised to 0. NaN needs a case of its own, as it is neither below 0 nor above 1 and
  // would slip through a plain range check; it counts as 0.
  for (const Row& r : std::vector<Row>{{0, 0, "0%"},
                                       {0.126, 0.126, "13%"},
                                       {1.7, 1, "100%"},
                                       {-0.2, 0, "0%"},
                                       {std::numeric_limits<double>::quiet_NaN(), 0, "0%"},
                                       {1, 1, "100%"}}) {
    SCOPED_TRACE(r.sent);
    push(v1::UpdateProgress::DOWNLOADING, r.sent);
    auto* bar = panel->findChild<ProgressLine*>("bar");
    ASSERT_NE(bar, nullptr);
    // An empty fraction means a line that runs without a value. It must not be one here, and the
    // next line reads through the optional, so the test stops if it is empty.
    ASSERT_TRUE(bar->fraction().has_value());
    EXPECT_DOUBLE_EQ(*bar->fraction(), r.bar);
    EXPECT_EQ(bar->height(), 6);
    EXPECT_EQ(textOf(panel.get(), "percent"), r.percent);
  }
  // The last row left the bar full, so a value in the middle is sent to give the picture a partly
  // filled bar.
  push(v1::UpdateProgress::DOWNLOADING, 0.42);
  inBothThemes([&] { screenshot(panel.get(), "update_downloading"); });
  auto* cancel = panel->findChild<QAbstractButton*>("cancelButton");
  ASSERT_NE(cancel, nullptr);
  QTest::mouseClick(cancel, Qt::LeftButton);
  // Cancel goes back to the offer and not to a new check, so the download can be started again
  // from there.
  EXPECT_EQ(ctl->phase(), UpdatePhase::available);
  WAIT_COMPARE(panel->view(), UpdateView::available);
}

// Installing has no view of its own. The panel stays in the downloaded view, and only the button
// changes: it is disabled, its text becomes "Installing…" and a spinner appears inside it.
TEST_F(UpdatePanelTest, DownloadedThenInstalling) {
  toDownloaded();
  ASSERT_EQ(panel->view(), UpdateView::downloaded);
  EXPECT_EQ(textOf(panel.get(), "headline"), "Download complete");
  EXPECT_EQ(textOf(panel.get(), "body"),
            "Press Install to update to 3.1.5. Tessard will close and reopen on the new version.");
  QPushButton* install = button(panel.get(), "installButton");
  ASSERT_NE(install, nullptr);
  EXPECT_EQ(install->text(), "Install");
  EXPECT_TRUE(install->isEnabled());
  EXPECT_EQ(install->findChild<Spinner*>(), nullptr);
  inBothThemes([&] { screenshot(panel.get(), "update_downloaded"); });
  // A view that fits does not scroll.
  QApplication::processEvents();
  EXPECT_FALSE(panel->findChild<QScrollArea*>()->verticalScrollBar()->isVisible());
  QTest::mouseClick(install, Qt::LeftButton);
  EXPECT_EQ(ctl->phase(), UpdatePhase::installing);
  // Looks the button up on each try and tests for null first, so the wait does not depend on the
  // old pointer still being the button on show.
  WAIT_VERIFY(button(panel.get(), "installButton") &&
              button(panel.get(), "installButton")->text() == "Installing…");
  // Fetched again for the same reason: the pointer taken before the click is not relied on after
  // the change of phase.
  install = button(panel.get(), "installButton");
  EXPECT_FALSE(install->isEnabled());
  auto* spin = install->findChild<Spinner*>();
  ASSERT_NE(spin, nullptr);
  EXPECT_EQ(spin->size(), QSize(16, 16));
  EXPECT_EQ(panel->view(), UpdateView::downloaded);
  inBothThemes([&] { screenshot(panel.get(), "update_installing"); });
}

// Two ways into the error view. An ERROR item brings its own message, which is shown word for
// word; a refused install has no message here, so the panel falls back to "Install failed".
TEST_F(UpdatePanelTest, ErrorViewShowsTheTextByKind) {
  answerCheck(true);
  ctl->download();
  push(v1::UpdateProgress::ERROR, 0, "Already up to date");
  ASSERT_EQ(panel->view(), UpdateView::error);
  EXPECT_EQ(textOf(panel.get(), "headline"), "Update failed");
  EXPECT_EQ(textOf(panel.get(), "errorText"), "Already up to date");
  EXPECT_EQ(colorOf(panel.get(), "errorText"), Theme::current().error);
  inBothThemes([&] { screenshot(panel.get(), "update_error"); });

  ctl = std::make_unique<UpdateController>(
      &hub,
      UpdateController::Exit{[](std::chrono::milliseconds, std::function<void()>) {}, [](int) {}});
  panel = std::make_unique<SoftwareUpdatePanel>(ctl.get());
  panel->show();
  toDownloaded();
  ctl->install();
  // Only ok is set and the message stays empty, which is what brings up the fallback text.
  v1::CommandReply refused;
  refused.set_ok(false);
  fake.lastCall(TessardMethod::ApplyUpdate)->answer(refused);
  WAIT_COMPARE(panel->view(), UpdateView::error);
  EXPECT_EQ(textOf(panel.get(), "errorText"), "Install failed");
  QPushButton* again = button(panel.get(), "tryAgainButton");
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(again->text(), "Try again");
  QTest::mouseClick(again, Qt::LeftButton);
  // Try again starts over with a check, even though it was the install that failed.
  EXPECT_EQ(ctl->phase(), UpdatePhase::checking);
}

TEST_F(UpdatePanelTest, CloseButtonClosesThePanel) {
  // Sets the open flag first. Without this the last expectation could hold with no click at all.
  ctl->openPanel();
  auto* close = panel->findChild<QAbstractButton*>("closeButton");
  ASSERT_NE(close, nullptr);
  QTest::mouseClick(close, Qt::LeftButton);
  EXPECT_FALSE(ctl->panelOpen());
}

// --- Firmware panel ---

class FirmwarePanelTest : public ViewsTest {
 protected:
  // The panel does not start an update or open the settings itself: it calls the two functions
  // given here. They only record, so a test can see which device was asked for, in which order,
  // and how often Manage was pressed.
  void SetUp() override {
    hub.attach(&fake, "3.1.4");
    ctl = std::make_unique<FirmwareController>(&hub);
    panel = std::make_unique<FirmwarePanel>(
        ctl.get(), [this](const v1::FirmwareInfo& i) { updated.push_back(i.model_id()); },
        [this] { ++managed; });
    panel->show();
  }
  void TearDown() override {
    panel.reset();
    ctl.reset();
  }
  // Runs one whole check. A reply may carry devices and an error at once, and an empty list with
  // no error is a valid answer that leads to the "no devices" body.
  void answer(std::vector<v1::FirmwareInfo> devices, const std::string& error = {}) {
    ctl->check();
    v1::FirmwareStatusReply r;
    for (auto& d : devices) *r.add_devices() = d;
    r.set_error(error);
    fake.lastCall(TessardMethod::CheckDeviceFirmware)->answer(r);
    WAIT_VERIFY(!ctl->checking());
  }
  // i is the place in the shown list, counted from 0, and matches the order of the devices in the
  // reply. Gives nullptr when there is no such row.
  QWidget* row(int i) { return panel->findChild<QWidget*>(QStringLiteral("deviceRow%1").arg(i)); }

  std::unique_ptr<FirmwareController> ctl;
  std::unique_ptr<FirmwarePanel> panel;
  // The model ids whose Update or Resume was pressed, in the order of the clicks.
  std::vector<std::string> updated;
  int managed = 0;
};

TEST_F(FirmwarePanelTest, CheckingWithoutDevices) {
  ctl->check();
  EXPECT_EQ(panel->body(), FirmwareBody::checking);
  EXPECT_EQ(textOf(panel.get(), "panelTitle"), "Device Firmware");
  auto* bar = panel->findChild<ProgressLine*>("bar");
  ASSERT_NE(bar, nullptr);
  EXPECT_TRUE(bar->isRunning());
  auto* spin = panel->findChild<Spinner*>("spinner");
  ASSERT_NE(spin, nullptr);
  EXPECT_EQ(spin->size(), QSize(14, 14));
  // While a check runs the footer has the spinner in place of its button, so a second check cannot
  // be started from there.
  EXPECT_EQ(button(panel.get(), "footerCheckButton"), nullptr);
  inBothThemes([&] { screenshot(panel.get(), "firmware_checking"); });
}

// One body for two situations: a check that found nothing shows a hint, and a check that failed
// shows the reason in the error colour.
TEST_F(FirmwarePanelTest, NoDevicesWithHintOrError) {
  answer({});
  EXPECT_EQ(panel->body(), FirmwareBody::noDevices);
  EXPECT_EQ(textOf(panel.get(), "headline"), "No supported devices");
  EXPECT_EQ(textOf(panel.get(), "body"), "Connect a Quendral device to check its firmware.");
  inBothThemes([&] { screenshot(panel.get(), "firmware_no_devices"); });

  ctl->check();
  // The call itself fails here, so the panel builds the text from a lead-in, the status name and
  // the message. An error inside a good reply is shown as it came, as
  // RowsWithUpdateResumeAndUpToDate expects.
  fake.lastCall(TessardMethod::CheckDeviceFirmware)->fail(kStatusUnavailable, "Socket closed");
  WAIT_VERIFY(!ctl->checking());
  EXPECT_EQ(textOf(panel.get(), "errorText"), "Firmware check failed: UNAVAILABLE: Socket closed");
  EXPECT_EQ(colorOf(panel.get(), "errorText"), Theme::current().error);
  // This body has its own button, named apart from the footer's "footerCheckButton", so a test can
  // tell which of the two it presses.
  QPushButton* again = button(panel.get(), "bodyCheckButton");
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(again->text(), "Check again");
  QTest::mouseClick(again, Qt::LeftButton);
  EXPECT_TRUE(ctl->checking());
}

// A stranded device outranks the count of updates: with two stranded and one plain update the
// headline is "A device needs attention", not a number. Its colour is the error colour only while
// a stranded device has an update to offer; with nothing published the headline keeps the normal
// text colour.
TEST_F(FirmwarePanelTest, HeadlineByStrandedAndActionableDevices) {
  // The rows below copy their colours from here, which holds because this test never changes the
  // theme.
  const ThemeColors& t = Theme::current();
  struct Row {
    const char* what;
    std::vector<v1::FirmwareInfo> devices;
    const char* headline;
    QColor color;
  };
  const std::vector<Row> rows = {
      {"none actionable",
       {test::firmwareInfo("pedals_basic", "Pedals", 0x0205, 0x0205, false)},
       "All devices are up to date",
       t.text},
      {"one update",
       {test::firmwareInfo("pedals_basic", "Pedals", 0x0204, 0x0205, true)},
       "1 update available",
       t.accent},
      {"two updates",
       {test::firmwareInfo("handbrake", "Handbrake", 0x0100, 0x0101, true),
        test::firmwareInfo("pedals_basic", "Pedals", 0x0204, 0x0205, true)},
       "2 updates available",
       t.accent},
      {"two stranded and one update",
       {test::firmwareInfo("handbrake", "Handbrake", 0, 0x0101, true, true),
        test::firmwareInfo("pedals_basic", "Pedals", 0, 0x0205, true, true),
        test::firmwareInfo("wheel_q3", "Wheel", 0x0102, 0x0105, true)},
       "A device needs attention",
       t.error},
      {"stranded, nothing published",
       {test::firmwareInfo("pedals_basic", "Pedals", 0, 0, false, true)},
       "A device needs attention",
       t.text},
  };
  // One panel gets all the lists in turn, so each row also proves that the headline and colour of
  // the row before were replaced.
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    answer(r.devices);
    EXPECT_EQ(panel->body(), FirmwareBody::list);
    EXPECT_EQ(textOf(panel.get(), "headline"), r.headline);
    EXPECT_EQ(colorOf(panel.get(), "headline"), r.color);
  }
}

// Versions are shown as four hex digits, so 0x0102 reads "0102". A device in update mode shows the
// warning line instead of versions, and its button says Resume. The warning and the button are
// independent: the last row has the first without the second.
TEST_F(FirmwarePanelTest, RowsWithUpdateResumeAndUpToDate) {
  answer({test::firmwareInfo("handbrake", "Handbrake HB1", 0, 0x0101, true, true),
          test::firmwareInfo("pedals_basic", "Pedals Basic", 0x0102, 0x0105, true),
          test::firmwareInfo("wheel_q3", "Wheel Hub Q3", 0x0105, 0x0105, false),
          test::firmwareInfo("shifter", "Shifter", 0, 0, false, true)},
         "firmware check failed: manifest 404");
  EXPECT_EQ(textOf(panel.get(), "errorText"), "firmware check failed: manifest 404");
  struct Expect {
    const char* name;
    const char* line;
    const char* action;  // nullptr: "Up to date"
    bool warning;
  };
  const std::vector<Expect> rows = {
      {"Handbrake HB1",
       "In update mode — the last update did not finish. Resume it to bring the device back.",
       "Resume", true},
      {"Pedals Basic", "Current 0102  •  New 0105 available", "Update", false},
      {"Wheel Hub Q3", "Current 0105", nullptr, false},
      {"Shifter",
       "In update mode — the last update did not finish. Resume it to bring the device back.",
       nullptr, true},
  };
  for (int i = 0; i < int(rows.size()); ++i) {
    SCOPED_TRACE(rows[i].name);
    QWidget* r = row(i);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(textOf(r, "name"), rows[i].name);
    EXPECT_EQ(textOf(r, "versionLine"), rows[i].line);
    EXPECT_EQ(colorOf(r, "versionLine"),
              rows[i].warning ? Theme::current().error : Theme::current().mutedText);
    // The icon must be there exactly when the row warns, so a stray icon on a normal row fails as
    // well as a missing one.
    EXPECT_EQ(r->findChild<QLabel*>("warningIcon") != nullptr, rows[i].warning);
    QPushButton* b = button(r, "updateButton");
    if (rows[i].action) {
      ASSERT_NE(b, nullptr);
      EXPECT_EQ(b->text(), rows[i].action);
      EXPECT_EQ(r->findChild<QLabel*>("upToDate"), nullptr);
    } else {
      EXPECT_EQ(b, nullptr);
      EXPECT_EQ(textOf(r, "upToDate"), "Up to date");
    }
  }
  // The panel's height has a limit of 480. Longer lists scroll inside it.
  EXPECT_LE(panel->height(), 480);
  inBothThemes([&] { screenshot(panel.get(), "firmware_list"); });

  // The second row is pressed before the first, so the recorded order shows that each button
  // passes on its own device.
  QTest::mouseClick(button(row(1), "updateButton"), Qt::LeftButton);
  QTest::mouseClick(button(row(0), "updateButton"), Qt::LeftButton);
  EXPECT_EQ(updated, (std::vector<std::string>{"pedals_basic", "handbrake"}));
  QTest::mouseClick(button(panel.get(), "manageButton"), Qt::LeftButton);
  EXPECT_EQ(managed, 1);
  EXPECT_EQ(button(panel.get(), "manageButton")->text(), "Manage in Settings");

  // A check over a shown list: the list stays, the footer spins.
  ctl->check();
  EXPECT_EQ(panel->body(), FirmwareBody::list);
  EXPECT_NE(panel->findChild<Spinner*>("spinner"), nullptr);
  EXPECT_EQ(button(panel.get(), "footerCheckButton"), nullptr);
}

// A list longer than the panel scrolls on the theme's bar: a clear track on the panel's fill and a
// thumb that stands out from it, in both themes.
TEST_F(FirmwarePanelTest, ALongListScrollsOnTheThemesBar) {
  // Eight rows with distinct ids, more than fit into the panel's greatest height, so the scroll
  // bar has to appear.
  std::vector<v1::FirmwareInfo> many;
  for (int i = 0; i < 8; ++i) {
    const std::string id = "pedals_" + std::to_string(i);
    many.push_back(test::firmwareInfo(id, "Pedals Basic", 0x0102, 0x0105, true));
  }
  answer(many);
  // The panel builds its body anew on a theme change; the old one goes later.
  auto shownBar = [this]() -> QScrollBar* {
    // Takes the first area that is visible and has a visible bar, which skips a body on its way
    // out. Gives nullptr while there is none, and the wait below tries again.
    for (QScrollArea* area : panel->findChildren<QScrollArea*>())
      if (area->isVisible() && area->verticalScrollBar()->isVisible())
        return area->verticalScrollBar();
    return nullptr;
  };
  inBothThemes([&] {
    const ThemeColors& t = Theme::current();
    // A maximum above 0 means there is something to scroll, so the thumb is shorter than the track
    // and both can be sampled.
    WAIT_VERIFY(shownBar() && shownBar()->maximum() > 0);
    QScrollBar* bar = shownBar();
    EXPECT_EQ(bar->styleSheet().toStdString(), scrollBarStyleSheet(t).toStdString());
    // Scrolled to the top, the thumb lies at the upper end. The pixel 10 below the bar's top is
    // then on the thumb and the one 4 above its last row is on the bare track.
    bar->setValue(0);
    const QImage shot = test::grabShown(panel.get()).toImage();
    const QRect r(bar->mapTo(panel.get(), QPoint()), bar->size());
    // Widget coordinates are used as pixel coordinates of the picture, which needs a device pixel
    // ratio of 1.
    const QColor thumb = shot.pixelColor(r.center().x(), r.top() + 10);
    const QColor track = shot.pixelColor(r.center().x(), r.bottom() - 4);
    // The sum of the differences in red, green and blue, from 0 to 765. For example (40, 40, 40)
    // and (42, 41, 40) are 3 apart.
    auto distance = [](const QColor& a, const QColor& b) {
      return std::abs(a.red() - b.red()) + std::abs(a.green() - b.green()) +
             std::abs(a.blue() - b.blue());
    };
    // Up to 6 still counts as the same fill. The thumb has to be at least 120 away, which is 40 in
    // each channel for a grey on a grey.
    EXPECT_LE(distance(track, t.panelFill), 6) << "track " << track.name().toStdString();
    EXPECT_GE(distance(thumb, t.panelFill), 120) << "thumb " << thumb.name().toStdString();
    screenshot(panel.get(), "firmware_long_list");
  });
}

TEST_F(FirmwarePanelTest, FooterChecksAgainAndHeaderCloses) {
  answer({test::firmwareInfo("pedals_basic", "Pedals Basic", 0x0205, 0x0205, false)});
  inBothThemes([&] { screenshot(panel.get(), "firmware_all_current"); });
  QPushButton* again = button(panel.get(), "footerCheckButton");
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(again->text(), "Check again");
  QTest::mouseClick(again, Qt::LeftButton);
  EXPECT_TRUE(ctl->checking());
  // The close button is judged by the controller's open flag, so the flag has to be true before
  // the click.
  ctl->openPanel();
  QTest::mouseClick(panel->findChild<QAbstractButton*>("closeButton"), Qt::LeftButton);
  EXPECT_FALSE(ctl->panelOpen());
}

// --- Firmware update dialog ---

class DialogTest : public ViewsTest {
 protected:
  // Making and showing the dialog opens the update stream by itself, with no button to press, so
  // the call can be picked up right after.
  void SetUp() override {
    dialog = std::make_unique<FirmwareUpdateDialog>(&fake, "Pedals Basic", "pedals_basic");
    dialog->show();
    stream = fake.lastCall(TessardMethod::StartDeviceFirmwareUpdate);
  }
  // Sends one item and returns when the dialog has taken up its stage. The stream must still be
  // open.
  void push(v1::FirmwareProgress::Stage stage, double progress, const std::string& message) {
    v1::FirmwareProgress p;
    p.set_stage(stage);
    p.set_progress(progress);
    p.set_message(message);
    stream->push(p);
    WAIT_COMPARE(dialog->stage(), stage);
    // When the same stage comes twice in a row, as FLASHING does below, the wait above is met at
    // once by the earlier item. This run of the event loop gives the new one its turn.
    QApplication::processEvents();
  }
  // Looked up on each use, because the final views have no bar and this then gives nullptr.
  ProgressLine* bar() { return dialog->findChild<ProgressLine*>("bar"); }

  std::unique_ptr<FirmwareUpdateDialog> dialog;
  // Belongs to the fake, not to the dialog, so it can still be asked after the dialog is gone.
  FakeCall* stream = nullptr;
};

TEST_F(DialogTest, OpensTheStreamAndStartsRunning) {
  ASSERT_NE(stream, nullptr);
  EXPECT_EQ(fake.lastRequest<v1::StartDeviceFirmwareUpdateRequest>(
                    TessardMethod::StartDeviceFirmwareUpdate)
                .model_id(),
            "pedals_basic");
  EXPECT_EQ(dialog->width(), 440);
  EXPECT_EQ(dialog->windowModality(), Qt::ApplicationModal);
  EXPECT_EQ(textOf(dialog.get(), "deviceTitle"), "Pedals Basic");
  ASSERT_NE(bar(), nullptr);
  // Until the first item arrives there is no value to show, so the bar runs, and the hint is still
  // the harmless one.
  EXPECT_TRUE(bar()->isRunning());
  EXPECT_EQ(bar()->height(), 8);
  EXPECT_EQ(textOf(dialog.get(), "message"), "Starting…");
  EXPECT_EQ(textOf(dialog.get(), "hint"), "This will only take a moment.");
  inBothThemes([&] { screenshot(dialog.get(), "dialog_starting"); });
}

// The stage, not the number sent, decides whether the bar has a value: CHECKING with 0 runs
// freely, while FLASHING with -1 stands at 0. The stage also decides the hint, which turns into a
// warning from REBOOTING on.
TEST_F(DialogTest, EveryRunningStage) {
  using S = v1::FirmwareProgress;
  struct Row {
    S::Stage stage;
    double progress;
    const char* message;
    std::optional<double> bar;  // absent: running without a value
    bool critical;
    const char* shot;
  };
  // Out of range values are cut as in the update panel: 1.4 becomes 1.0, and -1 and NaN become 0.
  // Those two FLASHING rows have no picture, as the third one is the stage's usual look.
  const std::vector<Row> rows = {
      {S::CHECKING, 0, "Checking for firmware…", std::nullopt, false, "dialog_checking"},
      {S::DOWNLOADING, 0.3, "Downloading firmware…", 0.3, false, "dialog_downloading"},
      {S::REBOOTING, 0, "Restarting device in update mode…", std::nullopt, true,
       "dialog_rebooting"},
      {S::WAITING, 0, "Waiting for the device to enter update mode…", std::nullopt, true,
       "dialog_waiting"},
      {S::ERASING, 1.4, "Erasing…", 1.0, true, "dialog_erasing"},
      {S::FLASHING, -1, "Writing firmware — do not unplug the device", 0.0, true, nullptr},
      {S::FLASHING, std::numeric_limits<double>::quiet_NaN(),
       "Writing firmware — do not unplug the device", 0.0, true, nullptr},
      {S::FLASHING, 0.5, "Writing firmware — do not unplug the device", 0.5, true,
       "dialog_flashing"},
      {S::VERIFYING, 0, "Restarting device…", std::nullopt, true, "dialog_verifying"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.message);
    push(r.stage, r.progress, r.message);
    ASSERT_NE(bar(), nullptr);
    // Compares the optionals themselves, so "runs without a value" and "stands at 0" are told
    // apart: an empty optional equals only another empty one.
    EXPECT_EQ(bar()->fraction(), r.bar);
    EXPECT_EQ(textOf(dialog.get(), "message"), r.message);
    auto* hint = dialog->findChild<QLabel*>("hint");
    ASSERT_NE(hint, nullptr);
    EXPECT_EQ(hint->text(), r.critical ? "Do not unplug the device or power it off."
                                       : "This will only take a moment.");
    EXPECT_EQ(hint->palette().color(QPalette::WindowText),
              r.critical ? Theme::current().error : Theme::current().mutedText);
    // An equality of two bools, so the hint must be semi-bold for the critical stages and must not
    // be for the others.
    EXPECT_EQ(hint->font().weight() == QFont::DemiBold, r.critical);
    EXPECT_TRUE(dialog->isRunning());
    if (r.shot) inBothThemes([&] { screenshot(dialog.get(), r.shot); });
  }
}

// Tries three ways out: the Escape key, closing the window and reject(). Each must leave the
// dialog open, and the stream must not be cancelled, because the device is in the middle of being
// written.
TEST_F(DialogTest, NothingClosesItWhileRunning) {
  push(v1::FirmwareProgress::FLASHING, 0.5, "Writing firmware — do not unplug the device");
  QTest::keyClick(dialog.get(), Qt::Key_Escape);
  EXPECT_TRUE(dialog->isVisible());
  // close() returns false when the widget refuses the close event, which is the answer wanted
  // here.
  EXPECT_FALSE(dialog->close());
  EXPECT_TRUE(dialog->isVisible());
  dialog->reject();
  EXPECT_TRUE(dialog->isVisible());
  EXPECT_FALSE(stream->isCancelled());
}

TEST_F(DialogTest, SuccessThenCloseIsTrue) {
  push(v1::FirmwareProgress::SUCCESS, 1, "Updated to 0205");
  // An end after SUCCESS is normal and must leave the success view alone. The same end before a
  // final stage counts as a lost connection, as FailuresEndInTheErrorView shows.
  stream->end();
  EXPECT_EQ(textOf(dialog.get(), "headline"), "Update Successful");
  EXPECT_EQ(textOf(dialog.get(), "body"), "Your device is now up to date.");
  EXPECT_NE(dialog->findChild<QLabel*>("successIcon"), nullptr);
  EXPECT_EQ(dialog->findChild<ProgressLine*>("bar"), nullptr);
  inBothThemes([&] { screenshot(dialog.get(), "dialog_success"); });
  QPushButton* close = button(dialog.get(), "closeButton");
  ASSERT_NE(close, nullptr);
  EXPECT_EQ(close->text(), "Close");
  QTest::mouseClick(close, Qt::LeftButton);
  EXPECT_FALSE(dialog->isVisible());
  EXPECT_EQ(dialog->result(), QDialog::Accepted);
  EXPECT_TRUE(dialog->succeeded());
}

// succeeded() means "closed with the Close button after a success", not "the update worked".
// Leaving the same success view with Escape gives Rejected and false.
TEST_F(DialogTest, EscapeAfterSuccessIsFalse) {
  push(v1::FirmwareProgress::SUCCESS, 1, "Updated to 0205");
  QTest::keyClick(dialog.get(), Qt::Key_Escape);
  EXPECT_FALSE(dialog->isVisible());
  EXPECT_EQ(dialog->result(), QDialog::Rejected);
  EXPECT_FALSE(dialog->succeeded());
  EXPECT_TRUE(stream->isCancelled() || stream->isEnded());
}

// Three sources of failure share one error view: an ERROR item from the service, a call that
// fails, and a stream that ends too early. In none of them does pressing Close count as success.
TEST_F(DialogTest, FailuresEndInTheErrorView) {
  struct Row {
    const char* what;
    std::function<void(FakeCall*)> act;
    const char* message;
  };
  // The message depends on the source. The service's own text is shown unchanged, a failed call
  // shows its status name and message (code 5 reads NOT_FOUND), and for an early end the dialog
  // supplies a sentence of its own.
  const std::vector<Row> rows = {
      {"service's ERROR item",
       [](FakeCall* s) {
         v1::FirmwareProgress p;
         p.set_stage(v1::FirmwareProgress::ERROR);
         p.set_message("Download failed: manifest 404");
         s->push(p);
       },
       "Download failed: manifest 404"},
      {"refused before the stream", [](FakeCall* s) { s->fail(5, "unknown model 'pedals_basic'"); },
       "NOT_FOUND: unknown model 'pedals_basic'"},
      {"clean end before a final stage",
       [](FakeCall* s) {
         v1::FirmwareProgress p;
         p.set_stage(v1::FirmwareProgress::FLASHING);
         p.set_progress(0.4);
         s->push(p);
         s->end();
       },
       "Connection to the daemon was lost during the update."},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    // A fresh dialog for each row, since an error is final. The assignment also destroys the one
    // before it, in the first round the one from SetUp().
    dialog = std::make_unique<FirmwareUpdateDialog>(&fake, "Pedals Basic", "pedals_basic");
    dialog->show();
    stream = fake.lastCall(TessardMethod::StartDeviceFirmwareUpdate);
    r.act(stream);
    WAIT_COMPARE(dialog->stage(), v1::FirmwareProgress::ERROR);
    QApplication::processEvents();
    EXPECT_EQ(textOf(dialog.get(), "headline"), "Update Failed");
    EXPECT_EQ(textOf(dialog.get(), "message"), r.message);
    EXPECT_NE(dialog->findChild<QLabel*>("errorIcon"), nullptr);
    // The view looks alike for all rows apart from its message, so one picture is enough.
    if (std::string(r.what) == "service's ERROR item")
      inBothThemes([&] { screenshot(dialog.get(), "dialog_error"); });
    QTest::mouseClick(button(dialog.get(), "closeButton"), Qt::LeftButton);
    EXPECT_FALSE(dialog->isVisible());
    EXPECT_FALSE(dialog->succeeded());
  }
}

TEST_F(DialogTest, TeardownCancelsAndDropsLaterEvents) {
  push(v1::FirmwareProgress::DOWNLOADING, 0.2, "Downloading firmware…");
  FakeCall* s = stream;
  // A user cannot close a running dialog, but its owner can destroy it, and then the stream must
  // be cancelled with it.
  dialog.reset();
  EXPECT_TRUE(s->isCancelled());
}

TEST_F(DialogTest, ShowReturnsTrueOnlyForCloseAfterSuccess) {
  // The dialog from SetUp() would otherwise be among the top-level widgets that the timer below
  // searches.
  dialog.reset();
  for (bool success : {true, false}) {
    SCOPED_TRACE(success);
    // With the old calls gone, a call found by lastCall() can only be the one that show() makes in
    // this round.
    fake.clearCalls();
    // show() does not return until its dialog is closed, so the rest of the test must be queued
    // before it. The timer fires inside the event loop that show() runs.
    QTimer::singleShot(0, [&] {
      FakeCall* s = fake.lastCall(TessardMethod::StartDeviceFirmwareUpdate);
      ASSERT_NE(s, nullptr);
      v1::FirmwareProgress p;
      p.set_stage(success ? v1::FirmwareProgress::SUCCESS : v1::FirmwareProgress::ERROR);
      s->push(p);
      // Once the final view shows, press its Close.
      auto* poll = new QTimer;
      // The dialog is made inside show() and never handed out, so it is searched for among the
      // top-level widgets. poll is captured by value, because the function that made it has
      // returned by the time this runs.
      QObject::connect(poll, &QTimer::timeout, [poll] {
        for (QWidget* w : QApplication::topLevelWidgets()) {
          auto* d = qobject_cast<FirmwareUpdateDialog*>(w);
          // Not running means that a final view is on show, the state in which closing is allowed.
          if (d && d->isVisible() && !d->isRunning()) {
            if (auto* b = d->findChild<QPushButton*>("closeButton")) {
              poll->deleteLater();
              // Stopped before the click, so the timer cannot fire again and press a second time
              // while the dialog closes.
              poll->stop();
              b->click();
              return;
            }
          }
        }
      });
      poll->start(10);
    });
    // Both rounds press the same Close button, so the result depends only on the final stage.
    EXPECT_EQ(FirmwareUpdateDialog::show(nullptr, &fake, "Pedals Basic", "pedals_basic"), success);
  }
}

}  // namespace
}  // namespace tessard::app

namespace tessard::app {
namespace {

// A language change re-texts every view in place.
TEST_F(ViewsTest, ViewsFollowTheLanguage) {
  // Controllers are declared before the views that point to them, so the views are destroyed
  // first. The firmware panel gets empty callbacks, which is enough as no button is pressed here.
  hub.attach(&fake, "3.1.4");
  UpdateController updates(&hub);
  FirmwareController firmware(&hub);
  SoftwareUpdatePanel updatePanel(&updates);
  FirmwarePanel firmwarePanel(&firmware, {}, {});
  FirmwareUpdateDialog dialog(&fake, "Pedals Basic", "pedals_basic");
  dialog.show();
  EXPECT_EQ(textOf(&dialog, "message"), "Starting…");

  test::useLanguage(QLocale::German);
  // The event goes straight to each view and is handled before sendEvent() returns, so the texts
  // can be read without waiting.
  for (QWidget* w : std::initializer_list<QWidget*>{&updatePanel, &firmwarePanel, &dialog}) {
    QEvent change(QEvent::LanguageChange);
    QApplication::sendEvent(w, &change);
  }
  EXPECT_EQ(textOf(&updatePanel, "panelTitle"), "Software-Updates");
  EXPECT_EQ(textOf(&firmwarePanel, "panelTitle"), "Geräte-Firmware");
  EXPECT_EQ(textOf(&dialog, "message"), "Wird gestartet…");
  // The language is global and later tests expect English texts.
  test::useEnglish();
}

}  // namespace
}  // namespace tessard::app

namespace tessard::app {
namespace {

// --- Built once, updated in place ---

// What a view shows, widget by widget in creation order: each label's name, text, place, font
// and colour, each button's name, text, place and sheet, at the size the view asks for (as the
// window's overlay gives a panel). Pictures of two views drawn in one process may differ in a few
// glyphs, so the committed screenshots are what compares pixels.
std::vector<std::string> looksOf(QWidget* root, bool withPlaces = true) {
  test::settle();
  // A dialog keeps the size it has given itself; a panel has no window to size it here, so it gets
  // the size it asks for. The layout settles before, so that the hint is current, and again after.
  if (!qobject_cast<QDialog*>(root)) root->resize(root->sizeHint());
  test::settle();
  QStringList out;
  auto place = [&](QWidget* w) {
    // Without places, positions and the total size are left out and only names, texts, fonts,
    // colours and sheets are compared. With them, a widget at (20, 60) of 400 by 24 adds " 20,60
    // 400x24".
    if (!withPlaces) return QString();
    const QRect r(w->mapTo(root, QPoint()), w->size());
    return QStringLiteral(" %1,%2 %3x%4").arg(r.x()).arg(r.y()).arg(r.width()).arg(r.height());
  };
  for (QWidget* w : root->findChildren<QWidget*>()) {
    // Hidden widgets are skipped, so a part that one view keeps hidden and another never made does
    // not count as a difference.
    if (!w->isVisible()) continue;
    // An icon's label shows its pixmap, drawn in the theme's colour when set.
    if (auto* l = qobject_cast<QLabel*>(w); l && !l->text().isEmpty())
      out << l->objectName() + QLatin1Char('=') + l->text() + place(l) + QLatin1Char(' ') +
                 l->font().toString() + QLatin1Char(' ') +
                 l->palette().color(QPalette::WindowText).name();
    if (auto* b = qobject_cast<QPushButton*>(w))
      out << b->objectName() + QLatin1Char('=') + b->text() + place(b) + QLatin1Char(' ') +
                 b->styleSheet();
  }
  if (withPlaces) out << QStringLiteral("size %1x%2").arg(root->width()).arg(root->height());
  // As std::string, gtest prints the lines readably when two views differ.
  std::vector<std::string> looks;
  for (const QString& line : out) looks.push_back(line.toStdString());
  return looks;
}

// Switches the language of the process but sends the event to w alone, so w itself has to see to
// the texts of its children.
void retranslateTo(QWidget* w, QLocale::Language language) {
  test::useLanguage(language);
  QEvent change(QEvent::LanguageChange);
  QApplication::sendEvent(w, &change);
}

// Every widget below root, by identity.
std::set<QObject*> widgetsOf(QWidget* root) {
  // The pointers serve as identities to compare. They say nothing about whether a widget still
  // lives.
  std::set<QObject*> out;
  for (QWidget* w : root->findChildren<QWidget*>()) out.insert(w);
  return out;
}

// A view that lived through a change of theme or language shows what one made after it shows.
TEST_F(ViewsTest, AViewAfterAThemeOrLanguageChangeIsAsAFreshOne) {
  // Both controllers are first brought to a state with much to show: an update with a changelog,
  // and a list with a stranded device, a current one and an error. The views made later all read
  // this same state.
  hub.attach(&fake, "3.1.4");
  UpdateController updates(&hub);
  FirmwareController firmware(&hub);
  updates.check();
  v1::UpdateStatus s;
  s.set_available(true);
  s.set_current_version("3.1.4");
  s.set_latest_version("3.1.5");
  s.add_changelog("Faster start");
  fake.lastCall(TessardMethod::CheckForUpdate)->answer(s);
  WAIT_COMPARE(updates.phase(), UpdatePhase::available);
  firmware.check();
  v1::FirmwareStatusReply r;
  *r.add_devices() = test::firmwareInfo("handbrake", "Handbrake HB1", 0, 0x0101, true, true);
  *r.add_devices() = test::firmwareInfo("wheel_q3", "Wheel Hub Q3", 0x0105, 0x0105, false);
  r.set_error("firmware check failed: manifest 404");
  fake.lastCall(TessardMethod::CheckDeviceFirmware)->answer(r);
  WAIT_VERIFY(!firmware.checking());

  using Make = std::function<std::unique_ptr<QWidget>()>;
  // Each entry can make the same view again at will, which is how a fresh one is had after every
  // change.
  const std::vector<std::pair<const char*, Make>> views = {
      {"software update",
       [&]() -> std::unique_ptr<QWidget> {
         return std::make_unique<SoftwareUpdatePanel>(&updates);
       }},
      {"firmware",
       [&]() -> std::unique_ptr<QWidget> {
         return std::make_unique<FirmwarePanel>(&firmware, nullptr, nullptr);
       }},
      {"dialog",
       [&]() -> std::unique_ptr<QWidget> {
         auto d = std::make_unique<FirmwareUpdateDialog>(&fake, "Pedals Basic", "pedals_basic");
         // Each dialog opens a stream of its own, so lastCall() below is the stream of the dialog
         // just made, not that of the one that lived on.
         d->show();
         v1::FirmwareProgress p;
         p.set_stage(v1::FirmwareProgress::FLASHING);
         p.set_progress(0.5);
         fake.lastCall(TessardMethod::StartDeviceFirmwareUpdate)->push(p);
         // EXPECT and not ASSERT, because an ASSERT returns without a value and this function has
         // to return the dialog.
         EXPECT_TRUE(
             QTest::qWaitFor([&] { return d->stage() == v1::FirmwareProgress::FLASHING; }));
         return d;
       }},
  };
  for (const auto& [what, make] : views) {
    SCOPED_TRACE(what);
    // Made once, before the changes, and kept through all of them. The fresh one is made only
    // after each change.
    std::unique_ptr<QWidget> lived = make();
    lived->show();
    // Light comes first because the test starts in dark: so both steps are real changes, and the
    // last one restores the start.
    for (ThemeMode mode : {ThemeMode::light, ThemeMode::dark}) {
      SCOPED_TRACE(test::themeTag(mode).toStdString());
      test::useTheme(mode);
      std::unique_ptr<QWidget> fresh = make();
      fresh->show();
      EXPECT_EQ(looksOf(lived.get()), looksOf(fresh.get()));
    }
    // The dialog is modal: the language cannot change under it, and its height is not followed.
    const bool places = !qobject_cast<QDialog*>(lived.get());
    for (QLocale::Language language : {QLocale::German, QLocale::English}) {
      SCOPED_TRACE(QLocale::languageToString(language).toStdString());
      // This also sets the language for the fresh view, so it has to run before that one is made.
      retranslateTo(lived.get(), language);
      std::unique_ptr<QWidget> fresh = make();
      fresh->show();
      EXPECT_EQ(looksOf(lived.get(), places), looksOf(fresh.get(), places));
    }
  }
  test::useEnglish();
}

// Notifications that change nothing shown, a theme change and a language change keep every
// widget of a panel; the download's progress does too.
TEST_F(UpdatePanelTest, NotificationsAndLooksKeepTheWidgets) {
  answerCheck(true, {"Faster start"});
  ctl->download();
  push(v1::UpdateProgress::DOWNLOADING, 0.2);
  // Run before the snapshot, and again before the comparison, so that what the change of view left
  // pending is not mistaken for a change of widgets.
  test::pump();
  const std::set<QObject*> before = widgetsOf(panel.get());
  // Two records of one state. A QPointer becomes null when its widget is destroyed, even if a new
  // widget later gets the same address; the set of addresses shows widgets that were added.
  std::vector<QPointer<QObject>> kept(before.begin(), before.end());
  push(v1::UpdateProgress::DOWNLOADING, 0.4);
  emit ctl->changed();
  // Nothing to draw: only the theme changes are wanted, dark, light and dark again.
  inBothThemes([] {});
  retranslateTo(panel.get(), QLocale::German);
  retranslateTo(panel.get(), QLocale::English);
  test::pump();
  for (const auto& p : kept) EXPECT_TRUE(p) << "a widget was deleted";
  EXPECT_EQ(widgetsOf(panel.get()), before) << "a widget was made";
  // The kept widgets did not just survive, they took up the new value: 0.4 reads 40%.
  EXPECT_EQ(textOf(panel.get(), "percent"), "40%");
}

TEST_F(FirmwarePanelTest, NotificationsAndLooksKeepTheWidgets) {
  answer({test::firmwareInfo("handbrake", "Handbrake HB1", 0, 0x0101, true, true),
          test::firmwareInfo("pedals_basic", "Pedals Basic", 0x0102, 0x0105, true)});
  test::pump();
  const std::set<QObject*> before = widgetsOf(panel.get());
  std::vector<QPointer<QObject>> kept;
  QPushButton* footerCheck = button(panel.get(), "footerCheckButton");
  // The footer's button and the widget around it are left out, because a check replaces them with
  // the spinner. Everything else in the panel must survive.
  for (QObject* o : before)
    if (o != footerCheck && o != footerCheck->parentWidget()) kept.emplace_back(o);
  emit ctl->changed();
  inBothThemes([] {});
  retranslateTo(panel.get(), QLocale::German);
  retranslateTo(panel.get(), QLocale::English);
  // A whole check that brings back the same devices, so the rows have no reason to be rebuilt.
  answer({test::firmwareInfo("handbrake", "Handbrake HB1", 0, 0x0101, true, true),
          test::firmwareInfo("pedals_basic", "Pedals Basic", 0x0102, 0x0105, true)});
  test::pump();
  for (const auto& p : kept) EXPECT_TRUE(p) << "a widget was deleted";
  // Only the footer's end changes while a check runs: the spinner, then Check again anew.
  QPushButton* again = button(panel.get(), "footerCheckButton");
  ASSERT_NE(again, nullptr);
  // Whatever was not there before must be the footer's new button or its parent. The check is
  // over, so the spinner must not be left either.
  for (QObject* o : widgetsOf(panel.get())) {
    if (before.count(o)) continue;
    EXPECT_TRUE(o == again || o == again->parentWidget()) << o->objectName().toStdString();
  }
  EXPECT_EQ(row(1)->findChild<QPushButton*>("updateButton"), button(row(1), "updateButton"));
}

// A press begun before a notification is let go on the same button, and its action runs: a theme
// change and a check that keeps the list change nothing of the button.
TEST_F(FirmwarePanelTest, APressOutlivesANotificationBeforeItsRelease) {
  answer({test::firmwareInfo("pedals_basic", "Pedals Basic", 0x0102, 0x0105, true)});
  for (const char* what : {"a check", "a theme change"}) {
    SCOPED_TRACE(what);
    updated.clear();
    // A QPointer, so a button deleted between press and release shows up as null instead of being
    // used after its end.
    QPointer<QPushButton> pressed = button(row(0), "updateButton");
    ASSERT_TRUE(pressed);
    QTest::mousePress(pressed, Qt::LeftButton);
    ASSERT_TRUE(pressed->isDown());
    if (std::string(what) == "a check") {
      // The check is left unanswered, so it is still running when the second round presses the
      // button.
      ctl->check();
    } else {
      test::useTheme(ThemeMode::light);
    }
    QCoreApplication::processEvents();
    // processEvents() may leave objects given to deleteLater() alive, so their deletion is forced
    // here. Without it a replaced button could still look like the old one.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    ASSERT_TRUE(pressed) << "the button was made anew";
    // Being alive is not enough: the pressed button must also still be the one in the row.
    EXPECT_EQ(button(row(0), "updateButton"), pressed.data());
    // A click is a press and a release on the same button. Had the button been replaced in
    // between, the action would never run.
    QTest::mouseRelease(pressed, Qt::LeftButton);
    EXPECT_EQ(updated, std::vector<std::string>{"pedals_basic"});
    test::useTheme(ThemeMode::dark);
  }
}

TEST_F(UpdatePanelTest, APressOutlivesANotificationBeforeItsRelease) {
  answerCheck(false);
  QPointer<QPushButton> pressed = button(panel.get(), "checkButton");
  ASSERT_TRUE(pressed);
  QTest::mousePress(pressed, Qt::LeftButton);
  emit ctl->changed();
  test::useTheme(ThemeMode::light);
  // The language stays English, but the event still reaches the panel, which must handle it
  // without making the button anew.
  retranslateTo(panel.get(), QLocale::English);
  QCoreApplication::processEvents();
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  ASSERT_TRUE(pressed) << "the button was made anew";
  QTest::mouseRelease(pressed, Qt::LeftButton);
  EXPECT_EQ(ctl->phase(), UpdatePhase::checking);
  test::useTheme(ThemeMode::dark);
}

// Tab runs through the panel top to bottom, also after a tile or the footer's button was made.
TEST_F(FirmwarePanelTest, TabFollowsThePanelAfterPartsAreMadeAnew) {
  answer({test::firmwareInfo("pedals_basic", "Pedals Basic", 0x0102, 0x0105, true)});
  // The handbrake is placed above a row that already exists, so its tile is newer than the one
  // below it. Qt's default tab order follows creation, so the panel has to set the order itself
  // for Tab to match the screen.
  answer({test::firmwareInfo("handbrake", "Handbrake HB1", 0, 0x0101, true, true),
          test::firmwareInfo("pedals_basic", "Pedals Basic", 0x0102, 0x0105, true)});
  panel->activateWindow();
  // Keyboard focus needs an active window; without it focusWidget() could be null in the loop
  // below.
  ASSERT_TRUE(QTest::qWaitForWindowActive(panel.get()));
  auto* close = panel->findChild<QAbstractButton*>("closeButton");
  close->setFocus(Qt::TabFocusReason);
  QStringList order;
  // Six steps from the close button: five stops and then the close button again, which also proves
  // that the order is a closed ring.
  for (int i = 0; i < 6; ++i) {
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    QWidget* f = QApplication::focusWidget();
    QString name = f ? f->objectName() : QStringLiteral("<none>");
    // The update buttons share one name, so the row's name is put in front to tell them apart, as
    // in "deviceRow1/updateButton".
    if (f && f->parentWidget() && f->parentWidget()->objectName().startsWith("deviceRow"))
      name = f->parentWidget()->objectName() + QLatin1Char('/') + name;
    if (qobject_cast<QScrollArea*>(f)) name = QStringLiteral("scroll");
    order << name;
  }
  EXPECT_EQ(order, QStringList({"scroll", "deviceRow0/updateButton", "deviceRow1/updateButton",
                                "manageButton", "footerCheckButton", "closeButton"}));
}

}  // namespace
}  // namespace tessard::app
