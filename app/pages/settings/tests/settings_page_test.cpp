// The settings page on the scripted fake connection: the device-access section and its enable
// flow, copying the manual command, auto apply, the software-update card by phase and the
// firmware cards, the checkable controls however they are worked, presses that outlive the
// controllers' notifications, with screenshots of the page in both themes, each access form and
// German.
#include "app/pages/settings/settings_page.h"

#include "app/core/device_hub.h"
#include "app/core/fake_connection.h"
#include "app/core/firmware_controller.h"
#include "app/core/preferences.h"
#include "app/core/theme.h"
#include "app/core/update_controller.h"
#include "app/l10n/language_switch.h"
#include "app/l10n/locale_controller.h"
#include "app/pages/settings/settings_parts.h"
#include "app/pages/settings/tests/settings_replies.h"
#include "app/tests/support/language.h"
#include "app/tests/support/theme_shots.h"
#include "app/tests/support/wait.h"
#include "app/widgets/message_bar.h"
#include "app/widgets/toggle_switch.h"
#include "app/widgets/update_parts.h"
#include "l10n/app_localizations.h"

#include <QAbstractItemView>
#include <QAccessible>
#include <QAccessibleActionInterface>
#include <QApplication>
#include <QClipboard>
#include <QComboBox>
#include <QGraphicsOpacityEffect>
#include <QLabel>
#include <QLayout>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace tessard::app {
namespace {

using test::accessResult;
using test::accessStatus;
using test::english;
using test::firmwareInfo;

// The page as shown, and again scrolled to its end (the firmware cards).
void screenshot(QWidget* w, const QString& name) {
  // The widget must hold a scroll area named settingsScroll. The bar goes to 0 before the first
  // picture, so an earlier scroll position does not show in it, and back to 0 at the end, so code
  // after the call finds the page at its top.
  auto* bar = w->findChild<QScrollArea*>(QStringLiteral("settingsScroll"))->verticalScrollBar();
  bar->setValue(0);
  test::saveShot(test::grabShown(w), QStringLiteral("settings/") + name);
  bar->setValue(bar->maximum());
  test::saveShot(test::grabShown(w), QStringLiteral("settings/") + name + QStringLiteral("_end"));
  bar->setValue(0);
}

// Fixture for the page over a scripted connection. A test makes the page, attaches the hub to the
// fake, and then works controls or answers the fake's calls by hand. Time and dialogs are replaced
// by the lists `delayed` and `dialogs`, so nothing happens later unless the test runs a stored
// function itself.
class SettingsTest : public ::testing::Test {
 protected:
  // Runs once for the suite. Language, theme, the animation switch and the stored preference lie
  // outside the fixture object, so they are set here and TearDown puts back the ones the tests
  // change, all but the animation switch.
  static void SetUpTestSuite() {
    test::useEnglish();
    test::useTheme(ThemeMode::dark);
    writePreference(QString::fromLatin1(kAutoCheckPreference), false);
    // Spinners and running bars stay at their first frame, so the pictures repeat.
    Theme::instance().setAnimationsEnabled(false);
  }

  // Called by the test framework and again by restart(), so it must build everything that is
  // replaced at an app start. Both controllers take the hub as a raw pointer: the hub has to exist
  // first, and they must be gone before it is replaced.
  void SetUp() override {
    locale = std::make_unique<LocaleController>(dir.filePath("settings.ini"), nullptr);
    // The two exit callbacks do nothing, so whatever the controller asks for through them leaves
    // the test process running.
    updates = std::make_unique<UpdateController>(
        hub.get(), UpdateController::Exit{[](std::chrono::milliseconds, std::function<void()>) {},
                                          [](int) {}});
    // The firmware controller gets its delay as a function. This one ignores the duration and
    // stores the callback, which lets a test count the waiting rounds and run them at once.
    firmware = std::make_unique<FirmwareController>(
        hub.get(), [this](std::chrono::milliseconds, std::function<void()> f) {
          delayed.push_back(std::move(f));
        });
  }

  // A new hub and controllers, as at an app start (the fake keeps its scripts).
  void restart() {
    // The order matters: the page holds raw pointers to the controllers and the hub, and the
    // controllers hold the hub, so users go before what they use. The new hub is not attached, so
    // a test has to connect again. The lists `themeCalls`, `dialogs` and `delayed` are not emptied
    // here; a test that counts them across restarts clears them itself.
    page.reset();
    firmware.reset();
    updates.reset();
    hub = std::make_unique<DeviceHub>();
    // Call counts start from zero again, which is why tests that loop over cases can expect exact
    // numbers such as one status load after each restart.
    fake.clearCalls();
    SetUp();
  }

  // Puts back what outlives the fixture: a test may end in German, in the light theme or with the
  // auto-check preference on, and the next test expects English, dark and off. The page and the
  // controllers go first, so they do not react to these changes.
  void TearDown() override {
    page.reset();
    firmware.reset();
    updates.reset();
    applyAppLanguage(kFallbackLanguage);
    test::useTheme(ThemeMode::dark);
    writePreference(QString::fromLatin1(kAutoCheckPreference), false);
  }

  // The context holds raw pointers, so the page must not outlive the hub, the controllers or the
  // locale. It may be called again after page.reset() without a restart; the new page then meets
  // controllers that already have a connection, devices or a running check.
  void makePage(QSize size = test::pageSizeIn(test::kShotWindowSizes[1])) {
    SettingsPage::Context ctx;
    ctx.hub = hub.get();
    ctx.updates = updates.get();
    ctx.firmware = firmware.get();
    ctx.themeMode = Theme::instance().mode();
    // Theme requests are recorded and not carried out. A click on a theme segment therefore leaves
    // the theme as it is until the test sets the mode itself.
    ctx.onThemeChanged = [this](ThemeMode m) { themeCalls.push_back(m); };
    ctx.locale = locale.get();
    // Stands in for the firmware dialog. It returns at once and keeps `done`, so the test decides
    // when the update ends, how it ends, and whether the page still exists by then.
    ctx.firmwareDialog = [this](QWidget*, TessardConnection*, const QString& name,
                                const QString& model, std::function<void(bool)> done) {
      dialogs.push_back({name, model, std::move(done)});
    };
    page = std::make_unique<SettingsPage>(ctx);
    page->resize(size);
    page->show();
  }

  // Connects with the given status as the service's answer.
  void connectWith(const v1::DeviceAccessStatus& status) {
    // The reply has to be scripted before attach(), because the hub's notification makes the page
    // load the status. The page must exist already: the wait reads it, and it ends once the status
    // is stored, so the tests after it start from a finished load.
    fake.setReply(TessardMethod::GetDeviceAccessStatus, status);
    hub->attach(&fake, "3.1.4");
    WAIT_VERIFY(page->access().has_value());
  }

  // Null while the section has no card, as for a computer where the section is hidden. Look it up
  // again after a wait rather than keeping the pointer, since a change of form may bring another
  // card.
  QWidget* accessCard() const { return page->findChild<QWidget*>(QStringLiteral("accessCard")); }
  QWidget* accessSection() const {
    return page->findChild<QWidget*>(QStringLiteral("accessSection"));
  }
  QPushButton* button(const char* name) const {
    return page->findChild<QPushButton*>(QString::fromLatin1(name));
  }
  QString description(const char* card) const {
    auto* c = page->findChild<SettingCard*>(QString::fromLatin1(card));
    return c ? c->descriptionLabel()->text() : QStringLiteral("<none>");
  }
  // Empty both when no bar exists and when one exists but is hidden, so an empty result means that
  // the user sees no message.
  QString barText() const {
    MessageBar* bar = MessageBar::find(page.get());
    return bar && bar->isShowing() ? bar->text() : QString();
  }
  // The current firmware cards, in the order shown (the old ones are deleted later).
  QList<SettingCard*> firmwareCards() const {
    // Boxes that are hidden are skipped, which leaves out cards that wait for their deletion.
    // isVisibleTo asks about visibility relative to the page, so the result does not depend on the
    // page itself being on screen.
    QList<SettingCard*> out;
    for (auto* box : page->findChildren<QWidget*>(QStringLiteral("firmwareCards")))
      if (box->isVisibleTo(page.get()))
        for (auto* card : box->findChildren<SettingCard*>(Qt::FindDirectChildrenOnly)) out << card;
    // The order in which findChildren lists the cards need not be the order on screen: an error
    // card made later can stand above older device cards. The index in the layout gives the shown
    // order. The comparison uses the layout of `a` for both, so the cards must share one parent.
    std::sort(out.begin(), out.end(), [](QWidget* a, QWidget* b) {
      QLayout* l = a->parentWidget()->layout();
      return l->indexOf(a) < l->indexOf(b);
    });
    return out;
  }
  // The first device card's Update button, once the device cards are shown.
  QPushButton* updateButtonOfFirstDevice() const {
    // Cards that are not devices, such as the error card, are passed over. The search ends at the
    // first device card, so the result is null when that one is up to date, even if a later device
    // could be updated.
    for (SettingCard* card : firmwareCards())
      if (card->objectName() == "firmwareDevice")
        return card->findChild<QPushButton*>(QStringLiteral("firmwareUpdate"));
    return nullptr;
  }
  void answerFirmware(std::vector<v1::FirmwareInfo> devices, const std::string& error = {}) {
    firmware->check();
    v1::FirmwareStatusReply reply;
    for (auto& d : devices) *reply.add_devices() = d;
    reply.set_error(error);
    fake.lastCall(TessardMethod::CheckDeviceFirmware)->answer(reply);
    WAIT_VERIFY(!firmware->checking());
  }

  // One request for the firmware dialog. Calling `done` ends it with success or failure; a test
  // may call it after the page is gone.
  struct Dialog {
    QString name, model;
    std::function<void(bool)> done;
  };

  // Members are destroyed in reverse order, so the declaration order is part of the design: the
  // page goes before the controllers, these before the hub, the hub before the fake connection it
  // was attached to, and the temporary directory with the settings file last.
  QTemporaryDir dir;
  FakeConnection fake;
  std::unique_ptr<DeviceHub> hub = std::make_unique<DeviceHub>();
  std::unique_ptr<LocaleController> locale;
  std::unique_ptr<UpdateController> updates;
  std::unique_ptr<FirmwareController> firmware;
  std::unique_ptr<SettingsPage> page;
  std::vector<ThemeMode> themeCalls;
  std::vector<Dialog> dialogs;
  // Callbacks in the order the controller asked for them. They stay in the list after a test has
  // run them, so its size is the number of rounds ever requested: a size of 2 after running the
  // first means that the first led to one more.
  std::vector<std::function<void()>> delayed;
};

// --- Device access ---

TEST_F(SettingsTest, NotConnected) {
  makePage();
  EXPECT_FALSE(accessSection()->isVisibleTo(page.get()));
  EXPECT_EQ(description("softwareCard"), "Not connected to the daemon.");
  EXPECT_FALSE(button("updateButton")->isEnabled());
  EXPECT_EQ(button("updateButton")->text(), "Check for Updates");
  ASSERT_NE(button("firmwareCheck"), nullptr);
  EXPECT_FALSE(button("firmwareCheck")->isEnabled());
  EXPECT_EQ(description("firmwareNone"), "No supported devices detected.");
  // Making the page is not enough to ask for the status: without a connection there is nothing to
  // load from.
  EXPECT_EQ(fake.callCount(TessardMethod::GetDeviceAccessStatus), 0);

  // The auto-check switch works before the service is connected.
  auto* sw = page->findChild<ToggleSwitch*>(QStringLiteral("autoCheckSwitch"));
  EXPECT_FALSE(sw->isChecked());
  sw->click();
  EXPECT_TRUE(updates->autoCheck());
  updates->setAutoCheck(false);
}

// In these rows the first flag decides whether the section shows at all, the second gives the
// enabled form, and with the second off the third chooses between the Enable button and the manual
// command. Each row starts from a new hub and page, so no row sees the status of the one before.
TEST_F(SettingsTest, SectionFollowsTheStoredStatus) {
  struct Case {
    v1::DeviceAccessStatus status;
    bool visible;
    AccessForm form;
    const char* description;
  } cases[] = {
      {accessStatus(false, false, false), false, AccessForm::none, nullptr},
      {accessStatus(true, true, false), true, AccessForm::enabled,
       "This computer can access your Quendral devices."},
      {accessStatus(true, false, true), true, AccessForm::enable,
       "Quendral devices need a one-time permission before the app can reach them. This installs a "
       "udev rule "
       "(asks for your password)."},
      {accessStatus(true, false, false, "cmd"), true, AccessForm::copy,
       "Quendral devices need a udev rule, but automatic setup (pkexec) isn't available. Copy the "
       "command and run "
       "it in a terminal."},
  };
  for (const Case& c : cases) {
    restart();
    makePage();
    connectWith(c.status);
    WAIT_COMPARE(accessSection()->isVisibleTo(page.get()), c.visible);
    // A hidden section must have no card at all, not merely an invisible one. The remaining checks
    // need a card, so the row ends here.
    if (!c.visible) {
      EXPECT_EQ(accessCard(), nullptr);
      continue;
    }
    ASSERT_NE(accessCard(), nullptr);
    EXPECT_EQ(accessCard()->property("form").toInt(), int(c.form));
    EXPECT_EQ(static_cast<SettingCard*>(accessCard())->titleLabel()->text(), "Device Access");
    EXPECT_EQ(static_cast<SettingCard*>(accessCard())->descriptionLabel()->text(), c.description);
    // Plain text keeps Qt from guessing: a label left on automatic detection would draw a text
    // with tags in it as rich text.
    EXPECT_EQ(static_cast<SettingCard*>(accessCard())->descriptionLabel()->textFormat(),
              Qt::PlainText);
  }
}

// Follows the number of status calls: 1 after the connection, which fails; 2 after the next
// notification, since nothing is stored; still 2 during that load and after it has succeeded. A
// load begun on every notification would raise the number further.
TEST_F(SettingsTest, AFailedLoadIsAskedAgainAtTheNextNotificationAndAStoredOneNever) {
  makePage();
  fake.setFailure(TessardMethod::GetDeviceAccessStatus, {14, "down"});
  hub->attach(&fake, "3.1.4");
  WAIT_COMPARE(fake.callCount(TessardMethod::GetDeviceAccessStatus), 1);
  // The call count reaches 1 as soon as the call is made, before its failure has arrived. Without
  // this wait the checks below could look at a load that is still running, and the next
  // notification would start nothing.
  WAIT_VERIFY(!page->loadingAccess());
  EXPECT_FALSE(page->access().has_value());
  EXPECT_FALSE(accessSection()->isVisibleTo(page.get()));

  // Held calls stay open until the test answers them, which gives time to send further
  // notifications while the load runs.
  fake.setHold(TessardMethod::GetDeviceAccessStatus);
  emit firmware->changed();
  EXPECT_EQ(fake.callCount(TessardMethod::GetDeviceAccessStatus), 2);
  // Notifications while the load is awaited start nothing.
  emit updates->changed();
  emit hub->changed();
  emit firmware->changed();
  EXPECT_EQ(fake.callCount(TessardMethod::GetDeviceAccessStatus), 2);

  fake.lastCall(TessardMethod::GetDeviceAccessStatus)->answer(accessStatus(true, true, false));
  WAIT_VERIFY(page->access().has_value());
  // A stored status is final for notifications: they find a value and start no load. A new load
  // then needs an explicit request, such as the one after Enable.
  emit updates->changed();
  emit hub->changed();
  EXPECT_EQ(fake.callCount(TessardMethod::GetDeviceAccessStatus), 2);
  EXPECT_TRUE(accessSection()->isVisibleTo(page.get()));
}

// The order under test is Enable, answer, reload, then the message. The message must wait for the
// reload, because until then the card still shows the old form and would contradict it.
TEST_F(SettingsTest, EnableReloadsTheStatusThenTellsTheUser) {
  makePage();
  connectWith(accessStatus(true, false, true));
  // Set after the connection, so the first load is answered at once and the reload is the one
  // held. That is why the count below goes from 1 to 2 at the reload.
  fake.setHold(TessardMethod::GetDeviceAccessStatus);
  ASSERT_NE(button("enableButton"), nullptr);
  EXPECT_EQ(button("enableButton")->text(), "Enable");
  button("enableButton")->click();
  EXPECT_TRUE(page->enabling());
  // The button is looked up anew at each try and may be missing for a moment, so the condition
  // first asks whether it exists. Disabled and with a spinner is the state that stays until the
  // reload ends.
  WAIT_VERIFY(button("enableButton") && !button("enableButton")->isEnabled() &&
              button("enableButton")->findChild<Spinner*>());
  EXPECT_TRUE(button("enableButton")->text().isEmpty());
  screenshot(page.get(), "access_enabling_dark");
  // A second press is impossible, and a direct second request starts nothing.
  button("enableButton")->click();
  EXPECT_EQ(fake.callCount(TessardMethod::EnableDeviceAccess), 1);

  fake.lastCall(TessardMethod::EnableDeviceAccess)->answer(accessResult(true));
  WAIT_COMPARE(fake.callCount(TessardMethod::GetDeviceAccessStatus), 2);
  EXPECT_TRUE(page->enabling());  // until the status is back
  // The service has granted access, but no message may show yet: the status is still on its way.
  EXPECT_EQ(barText(), QString());
  fake.lastCall(TessardMethod::GetDeviceAccessStatus)->answer(accessStatus(true, true, false));
  WAIT_VERIFY(!page->enabling());
  EXPECT_EQ(barText(), "Device access enabled \u2014 your devices are ready.");
  WAIT_COMPARE(accessCard()->property("form").toInt(), int(AccessForm::enabled));
  EXPECT_EQ(page->findChild<QLabel*>(QStringLiteral("accessEnabled"))->text(), "Enabled");
}

// Two ways to fail with different messages: the service answers and refuses, or the call itself
// fails with status 14, which the page shows as UNAVAILABLE. The tags in the refusal check that
// the service's text reaches the message unchanged.
TEST_F(SettingsTest, EnableFailures) {
  struct Case {
    bool callFails;
    const char* message;
  } cases[] = {
      {false, "Could not enable device access: polkit said no <b>"},
      {true, "Error enabling device access: UNAVAILABLE: connection refused"},
  };
  for (const Case& c : cases) {
    restart();
    makePage();
    connectWith(accessStatus(true, false, true));
    button("enableButton")->click();
    if (c.callFails)
      fake.lastCall(TessardMethod::EnableDeviceAccess)->fail(14, "connection refused");
    else
      fake.lastCall(TessardMethod::EnableDeviceAccess)
          ->answer(accessResult(false, "polkit said no <b>"));
    WAIT_VERIFY(!page->enabling());
    EXPECT_EQ(barText(), c.message);
    EXPECT_EQ(fake.callCount(TessardMethod::GetDeviceAccessStatus), 1);  // no reload
    // After a failure the user must be able to try again, so the same form returns with its text
    // and an enabled button.
    WAIT_VERIFY(button("enableButton") && button("enableButton")->isEnabled());
    EXPECT_EQ(button("enableButton")->text(), "Enable");
  }
}

// Status calls are counted across two pages on one hub. The first page loads once (1) and is
// deleted during Enable, so no reload follows. The second page loads for itself (2), and its
// Enable leads to a reload (3), during which it is deleted too.
TEST_F(SettingsTest, PageGoneWhileEnableOrItsReloadIsAwaited) {
  makePage();
  connectWith(accessStatus(true, false, true));
  button("enableButton")->click();
  FakeCall* enable = fake.lastCall(TessardMethod::EnableDeviceAccess);
  page.reset();
  // The fake's call outlives the page that made it, so its answer can still arrive. The reply must
  // then be dropped; a reload from here would raise the count to 2.
  enable->answer(accessResult(true));
  QCoreApplication::processEvents();
  EXPECT_EQ(fake.callCount(TessardMethod::GetDeviceAccessStatus), 1);

  // The hub is still connected, so the new page asks for the status as soon as it is made. The
  // hold must come first, or that load would not wait for the answer below.
  fake.setHold(TessardMethod::GetDeviceAccessStatus);
  makePage();
  fake.lastCall(TessardMethod::GetDeviceAccessStatus)->answer(accessStatus(true, false, true));
  WAIT_VERIFY(page->access().has_value());
  button("enableButton")->click();
  fake.lastCall(TessardMethod::EnableDeviceAccess)->answer(accessResult(true));
  WAIT_COMPARE(fake.callCount(TessardMethod::GetDeviceAccessStatus), 3);
  FakeCall* reload = fake.lastCall(TessardMethod::GetDeviceAccessStatus);
  page.reset();
  reload->answer(accessStatus(true, true, false));
  QCoreApplication::processEvents();  // nothing touches the deleted page
}

TEST_F(SettingsTest, CopyPutsExactlyTheCommandOnTheClipboard) {
  // The leading spaces, the quotes and the final line break are there on purpose: trimming or
  // escaping anywhere on the way to the clipboard would make the comparison fail.
  const std::string command =
      "  sudo sh -c 'echo SUBSYSTEM==\"hidraw\" > /etc/udev/rules.d/70-q.rules'\n";
  makePage();
  connectWith(accessStatus(true, false, false, command));
  // A known text on the clipboard shows that the later content came from this click and not from
  // an earlier test.
  QGuiApplication::clipboard()->setText(QStringLiteral("before"));
  WAIT_VERIFY(button("copyButton"));
  EXPECT_EQ(button("copyButton")->text(), "Copy command");
  EXPECT_TRUE(button("copyButton")->isEnabled());
  button("copyButton")->click();
  EXPECT_EQ(QGuiApplication::clipboard()->text(), QString::fromStdString(command));
  EXPECT_EQ(barText(), "Command copied \u2014 paste it into a terminal.");
  EXPECT_EQ(fake.callCount(TessardMethod::EnableDeviceAccess), 0);  // the app never runs it
}

// An empty command still gives the copy form, but there is nothing to copy: the button is
// disabled, the clipboard keeps its text and no message claims a success.
TEST_F(SettingsTest, CopyIsDisabledForAnEmptyCommand) {
  makePage();
  connectWith(accessStatus(true, false, false, ""));
  QGuiApplication::clipboard()->setText(QStringLiteral("before"));
  WAIT_VERIFY(button("copyButton"));
  EXPECT_FALSE(button("copyButton")->isEnabled());
  button("copyButton")->click();
  EXPECT_EQ(QGuiApplication::clipboard()->text(), "before");
  EXPECT_EQ(barText(), QString());
}

// --- Appearance, auto apply, software update ---

TEST_F(SettingsTest, AutoApplyLockKeepsTheInterval) {
  // Switching auto apply off locks the interval box without resetting it. The choice of 15 seconds
  // has to survive off and on again, in the box as well as in the state behind it.
  makePage();
  auto* box = page->findChild<QComboBox*>(QStringLiteral("intervalBox"));
  auto* sw = page->findChild<ToggleSwitch*>(QStringLiteral("autoApplySwitch"));
  auto opacity = [&] {
    // The fading is an effect on the box's parent, so the whole row dims and not the list alone.
    // The effect must exist already when auto apply is off: 0.4 locked, 1.0 usable.
    return qobject_cast<QGraphicsOpacityEffect*>(box->parentWidget()->graphicsEffect())->opacity();
  };
  EXPECT_FALSE(page->autoApply());
  EXPECT_EQ(page->autoApplySeconds(), 5);
  EXPECT_EQ(box->currentText(), "5 Seconds");
  EXPECT_FALSE(box->isEnabled());
  EXPECT_DOUBLE_EQ(opacity(), 0.4);
  QStringList entries;
  for (int i = 0; i < box->count(); ++i) entries << box->itemText(i);
  EXPECT_EQ(entries, QStringList({"5 Seconds", "10 Seconds", "15 Seconds"}));

  sw->click();
  EXPECT_TRUE(page->autoApply());
  EXPECT_TRUE(box->isEnabled());
  EXPECT_DOUBLE_EQ(opacity(), 1.0);
  // In Qt, setCurrentIndex does not emit `activated`, which stands for a user's choice, so the
  // test emits it as well. Index 2 of {5, 10, 15} gives the 15 seconds expected below.
  box->setCurrentIndex(2);
  emit box->activated(2);
  EXPECT_EQ(page->autoApplySeconds(), 15);

  sw->click();
  EXPECT_FALSE(box->isEnabled());
  EXPECT_DOUBLE_EQ(opacity(), 0.4);
  EXPECT_EQ(box->currentText(), "15 Seconds");
  sw->click();
  EXPECT_EQ(box->currentText(), "15 Seconds");
  EXPECT_EQ(page->autoApplySeconds(), 15);
}

// The page asks for a theme through the callback and shows the selection from the theme itself.
// Setting the mode directly moves the checked segment but must not call back, or a change would go
// round in a circle.
TEST_F(SettingsTest, ThemeSegmentsCallTheRootAndFollowIt) {
  makePage();
  EXPECT_TRUE(button("themeDark")->isChecked());
  button("themeLight")->click();
  ASSERT_EQ(themeCalls.size(), 1u);
  EXPECT_EQ(themeCalls[0], ThemeMode::light);
  Theme::instance().setMode(ThemeMode::light);
  EXPECT_TRUE(button("themeLight")->isChecked());
  Theme::instance().setMode(ThemeMode::dark);
  EXPECT_TRUE(button("themeDark")->isChecked());
  EXPECT_EQ(themeCalls.size(), 1u);  // following the root calls nothing back
}

// --- Checkable controls ---

enum class Way { toggleAction, space, click };

// Names for the trace of a failed case. The return after the switch covers a value outside the
// enum.
const char* wayName(Way way) {
  switch (way) {
    case Way::toggleAction: return "Toggle action";
    case Way::space: return "Space";
    case Way::click: return "click";
  }
  return "?";
}

// Works the control as an assistive tool, the keyboard or the pointer does.
void work(QAbstractButton* button, Way way) {
  // An ASSERT here leaves this function only, not the test that called it, so the test goes on to
  // its own checks and reports them as well.
  switch (way) {
    case Way::toggleAction: {
      // The toggle goes through the accessibility interface, so it reaches the control without any
      // mouse or key event. A handler bound to the pointer or the keyboard alone would miss it.
      QAccessibleInterface* iface = QAccessible::queryAccessibleInterface(button);
      ASSERT_NE(iface, nullptr);
      ASSERT_NE(iface->actionInterface(), nullptr);
      ASSERT_TRUE(iface->actionInterface()->actionNames().contains(
          QAccessibleActionInterface::toggleAction()));
      iface->actionInterface()->doAction(QAccessibleActionInterface::toggleAction());
      break;
    }
    case Way::space:
      QTest::keyClick(button, Qt::Key_Space);
      break;
    case Way::click:
      QTest::mouseClick(button, Qt::LeftButton);
      break;
  }
}

// Each control is worked in three ways from the same start, and the whole state is compared, not
// just the control's own. This finds a handler that runs twice: a switch would end where it began,
// and the count of notifications or theme calls would be wrong.
TEST_F(SettingsTest, CheckableControlsActOnceHoweverTheyAreWorked) {
  // What the page and the controllers hold after one change of the control, from the start
  // (auto apply off, auto check off, dark).
  struct After {
    bool autoApply;
    bool autoCheck;  // the controller's and the stored preference
    std::vector<ThemeMode> themeCalls;
    int notifications;  // of the update controller
    bool checked;       // the control afterwards
  };
  struct Case {
    const char* control;
    After after;
  } cases[] = {
      {"autoApplySwitch", {true, false, {}, 0, true}},
      {"autoCheckSwitch", {false, true, {}, 1, true}},
      {"themeLight", {false, false, {ThemeMode::light}, 0, true}},
      // The option already selected stays selected and asks for nothing.
      {"themeDark", {false, false, {}, 0, true}},
  };
  const QString key = QString::fromLatin1(kAutoCheckPreference);
  for (const Case& c : cases) {
    for (Way way : {Way::toggleAction, Way::space, Way::click}) {
      SCOPED_TRACE(std::string(c.control) + " by " + wayName(way));
      // Written before restart(), because the new update controller has to start with the
      // preference off. An earlier round of autoCheckSwitch leaves it on.
      writePreference(key, false);
      restart();
      // restart() keeps the recorded theme calls, so without this a themeLight round would add its
      // call to those of the round before.
      themeCalls.clear();
      makePage();
      // Created after the page, so notifications from setting things up are not counted.
      QSignalSpy notified(updates.get(), &UpdateController::changed);
      auto* control = page->findChild<QAbstractButton*>(QString::fromLatin1(c.control));
      ASSERT_NE(control, nullptr);
      work(control, way);
      EXPECT_EQ(page->autoApply(), c.after.autoApply);
      EXPECT_EQ(page->findChild<QComboBox*>(QStringLiteral("intervalBox"))->isEnabled(),
                c.after.autoApply);
      EXPECT_EQ(updates->autoCheck(), c.after.autoCheck);
      EXPECT_EQ(readPreference(key).toBool(), c.after.autoCheck);
      EXPECT_EQ(themeCalls, c.after.themeCalls);
      EXPECT_EQ(notified.count(), c.after.notifications);
      EXPECT_EQ(control->isChecked(), c.after.checked);
      // The switches show the state they stand for.
      EXPECT_EQ(page->findChild<ToggleSwitch*>(QStringLiteral("autoApplySwitch"))->isChecked(),
                page->autoApply());
      EXPECT_EQ(page->findChild<ToggleSwitch*>(QStringLiteral("autoCheckSwitch"))->isChecked(),
                updates->autoCheck());
    }
  }
}

// Starts from both stored values and then changes the preference through the controller. One
// notification in all shows that the switch moves with the controller without passing the change
// back: a switch that answered would give a second one.
TEST_F(SettingsTest, TheAutoCheckSwitchShowsTheStoredPreference) {
  const QString key = QString::fromLatin1(kAutoCheckPreference);
  for (bool stored : {true, false}) {
    SCOPED_TRACE(stored ? "stored on" : "stored off");
    writePreference(key, stored);
    // The controller exists since SetUp and was made before the preference was written; the
    // restart gives one that starts with the value stored now.
    restart();
    makePage();
    auto* sw = page->findChild<ToggleSwitch*>(QStringLiteral("autoCheckSwitch"));
    EXPECT_EQ(sw->isChecked(), stored);
    // A change the page did not make is shown, and the page writes nothing back.
    QSignalSpy notified(updates.get(), &UpdateController::changed);
    updates->setAutoCheck(!stored);
    EXPECT_EQ(sw->isChecked(), !stored);
    EXPECT_EQ(notified.count(), 1);
    EXPECT_EQ(readPreference(key).toBool(), !stored);
  }
}

TEST_F(SettingsTest, ThePageScrollsOnTheThemesBar) {
  makePage();
  QScrollBar* bar =
      page->findChild<QScrollArea*>(QStringLiteral("settingsScroll"))->verticalScrollBar();
  for (ThemeMode mode : {ThemeMode::light, ThemeMode::dark}) {
    // Compared after each change of theme on the same page, so the bar has to be restyled in place
    // and not only when the page is made.
    test::useTheme(mode);
    EXPECT_EQ(bar->styleSheet().toStdString(), scrollBarStyleSheet(Theme::current()).toStdString());
  }
}

TEST_F(SettingsTest, SoftwareUpdateCardFollowsTheController) {
  makePage();
  connectWith(accessStatus(false, false, false));
  WAIT_COMPARE(description("softwareCard"), "Current version: 3.1.4");
  EXPECT_TRUE(button("updateButton")->isEnabled());
  EXPECT_EQ(button("updateButton")->text(), "Check for Updates");

  // One press does two things: it opens the update panel and starts one check. The card follows
  // the controller from there, so the answer changes both its text and the button's label.
  button("updateButton")->click();
  EXPECT_TRUE(updates->panelOpen());
  ASSERT_EQ(fake.callCount(TessardMethod::CheckForUpdate), 1);
  v1::UpdateStatus s;
  s.set_available(true);
  s.set_current_version("3.1.4");
  s.set_latest_version("3.2.0");
  fake.lastCall(TessardMethod::CheckForUpdate)->answer(s);
  WAIT_COMPARE(description("softwareCard"), "Current version: 3.1.4 \u2014 update 3.2.0 available");
  EXPECT_EQ(button("updateButton")->text(), "View Update");
}

TEST_F(SettingsTest, LanguageChoiceReTextsThePage) {
  // The locale controller only reports a change; applying it to the texts is the job of this
  // connection, as the app's root does. It ends when the locale controller is destroyed.
  QObject::connect(locale.get(), &LocaleController::changed,
                   [this] { applyAppLanguage(locale->active()); });
  makePage();
  auto* box = page->findChild<QComboBox*>(QStringLiteral("languageBox"));
  QStringList names;
  for (int i = 0; i < box->count(); ++i) names << box->itemText(i);
  QStringList expected;
  // Each language is listed under its own name, whatever language is active, so the same list is
  // expected before and after the change to German.
  for (const AppLanguage& l : kAppLanguages) expected << l.nativeName();
  EXPECT_EQ(names, expected);
  EXPECT_EQ(box->currentText(), "English");

  // Only a user's choice calls setLanguage; the re-text that follows must not call it again.
  QSignalSpy spy(locale.get(), &LocaleController::changed);
  // Entry 0 is German. Moving the index alone does not count as the user's choice in Qt, so
  // `activated` is emitted by hand.
  box->setCurrentIndex(0);
  emit box->activated(0);
  EXPECT_EQ(spy.count(), 1);
  ASSERT_TRUE(locale->language().has_value());
  EXPECT_EQ(locale->language()->tag(), "de");
  WAIT_COMPARE(page->findChild<QLabel*>(QStringLiteral("settingsTitle"))->text(), "Einstellungen");
  for (int i = 0; i < box->count(); ++i) EXPECT_EQ(box->itemText(i), expected[i]);
  EXPECT_EQ(box->currentText(), "Deutsch");
  // Re-texting the page also touches the language box. The count must still be 1, or the page
  // would have taken its own update for a choice.
  EXPECT_EQ(spy.count(), 1);
  screenshot(page.get(), "settings_german_dark");
}

// Every text of the access and firmware cards, with what an assistive tool reads of them, a line
// each.
std::string cardTexts(const QList<QWidget*>& cards) {
  // Two pages are compared by this one text, so it holds everything a language change has to
  // renew: label texts and, for buttons, also the accessible name, the font family and the minimum
  // width. Object names are included so that a difference can be traced to its control.
  QStringList texts;
  for (QWidget* card : cards) {
    if (!card) {
      texts << QStringLiteral("<no card>");
      continue;
    }
    for (auto* label : card->findChildren<QLabel*>()) texts << label->objectName() + label->text();
    for (auto* b : card->findChildren<QPushButton*>())
      texts << b->objectName() + b->text() + b->accessibleName() + b->font().family() +
                   QString::number(b->minimumWidth());
  }
  return texts.join(QLatin1Char('\n')).toStdString();
}

// The access card in each of its forms over the firmware cards (an error over a device to update,
// one to resume and one up to date, or a check under way), as a theme or language change finds
// them.
class SettingsCardsTest : public SettingsTest {
 protected:
  // One state of the page. `enabling` leaves an Enable unanswered and `checking` leaves a firmware
  // check unanswered, so the change under test arrives in the middle of them.
  struct Case {
    const char* name;
    v1::DeviceAccessStatus status;
    bool enabling;
    bool checking;
  };
  static std::vector<Case> cases() {
    const std::string command = "sudo tee /etc/udev/rules.d/70-quendral.rules";
    return {
        {"enabled", accessStatus(true, true, false), false, false},
        {"enable", accessStatus(true, false, true), false, false},
        {"enabling", accessStatus(true, false, true), true, false},
        {"copy", accessStatus(true, false, false, command), false, false},
        {"copy, checking", accessStatus(true, false, false, command), false, true},
    };
  }

  // A page made now shows the case (the fake keeps its scripts for a second page).
  void showCase(const Case& c) {
    // Runs twice for a case without a restart in between. The hub and the firmware controller are
    // then the same as before, so the second page partly finds its state ready, while an Enable
    // belongs to the page and must be pressed again.
    makePage();
    connectWith(c.status);
    if (c.checking) {
      fake.setHold(TessardMethod::CheckDeviceFirmware);
      firmware->check();
      WAIT_COMPARE(firmwareCards().size(), 1);
    } else {
      fake.setReply(TessardMethod::CheckDeviceFirmware, [] {
        v1::FirmwareStatusReply r;
        *r.add_devices() = firmwareInfo("wheelhub", "Wheel Hub", 0x0100, 0x01A0, true);
        *r.add_devices() = firmwareInfo("pedals", "Pedals", 0x0200, 0x0300, true, true);
        *r.add_devices() = firmwareInfo("handbrake", "Handbrake", 0x0105, 0x0105, false);
        r.set_error("one manifest unreachable");
        return r;
      }());
      // The second page finds the devices still listed in the controller, and another check would
      // gain nothing.
      if (firmware->devices().empty()) firmware->check();
      WAIT_VERIFY(!firmware->checking());
      // Four cards: the error card and the three devices.
      WAIT_COMPARE(firmwareCards().size(), 4);
    }
    if (c.enabling) {
      fake.setHold(TessardMethod::EnableDeviceAccess);
      button("enableButton")->click();
      WAIT_VERIFY(button("enableButton") && button("enableButton")->findChild<Spinner*>());
    }
    WAIT_VERIFY(accessCard());
  }

  QList<QWidget*> shownCards() const {
    QList<QWidget*> cards{accessCard()};
    for (SettingCard* card : firmwareCards()) cards << card;
    return cards;
  }

  // Per case: the change keeps the cards it finds, shows in `look`, and leaves the page looking as
  // a page made after it.
  template <typename Look>
  void expectChangedInPlace(const std::function<void()>& change, const std::function<void()>& undo,
                            Look look) {
    // Two separate checks for each case: the same card pointers before and after the change, and a
    // look equal to that of a page made afterwards. The first alone would miss stale texts or
    // colours, the second alone would miss cards that were rebuilt.
    for (const Case& c : cases()) {
      SCOPED_TRACE(c.name);
      restart();
      showCase(c);
      const QList<QWidget*> before = shownCards();
      const auto old = look();
      change();
      test::settle();
      EXPECT_EQ(shownCards(), before);
      const auto changed = look();
      // Without this, a change that had no effect at all could pass: the cards would be the same,
      // and a fresh page could look the same too.
      EXPECT_FALSE(changed == old) << "the change shows nowhere";
      page.reset();
      showCase(c);
      EXPECT_TRUE(look() == changed);
      // Goes back to the starting language or theme, since restart() touches neither and the next
      // case begins with its look before the change.
      undo();
    }
  }

  // The page's start and end (where the firmware cards are) as shown.
  std::pair<QImage, QImage> looks() const {
    // Two pictures, because the page can be taller than its window: the access card shows at the
    // top, the firmware cards at the end. The bar returns to 0 so that a later call starts from
    // the same place.
    auto* bar =
        page->findChild<QScrollArea*>(QStringLiteral("settingsScroll"))->verticalScrollBar();
    bar->setValue(0);
    const QImage top = test::grabShown(page.get()).toImage();
    bar->setValue(bar->maximum());
    const QImage end = test::grabShown(page.get()).toImage();
    bar->setValue(0);
    return {top, end};
  }
};

// A new language keeps the cards it finds and gives them the texts, names, fonts and widths a page
// made in that language gives them; an enable in progress keeps its spinner.
TEST_F(SettingsCardsTest, ANewLanguageReTextsTheCardsInPlace) {
  expectChangedInPlace([] { applyAppLanguage(test::appLanguage("de")); },
                       [] { applyAppLanguage(kFallbackLanguage); },
                       [this] { return cardTexts(shownCards()); });
}

// A new theme keeps the cards it finds and restyles them: the page looks, pixel for pixel, as a
// page made in that theme.
TEST_F(SettingsCardsTest, ANewThemeRestylesTheCardsInPlace) {
  expectChangedInPlace([] { test::useTheme(ThemeMode::light); },
                       [] { test::useTheme(ThemeMode::dark); }, [this] { return looks(); });
}

// --- Firmware ---

TEST_F(SettingsTest, FirmwareCardTable) {
  // Walks one page through the forms of the section: checking, none with an error text, devices
  // under an error card, and devices alone. The single-card forms put the error into the card's
  // description; with devices listed it needs a card of its own.
  makePage();
  connectWith(accessStatus(false, false, false));
  fake.setHold(TessardMethod::CheckDeviceFirmware);

  // Checking with no device: one card with the spinner.
  firmware->check();
  WAIT_COMPARE(firmwareCards().size(), 1);
  EXPECT_EQ(firmwareCards()[0]->objectName(), "firmwareChecking");
  EXPECT_EQ(firmwareCards()[0]->descriptionLabel()->text(), "Checking for firmware updates\u2026");
  EXPECT_NE(firmwareCards()[0]->findChild<Spinner*>(), nullptr);

  // None, with the service's error text in the one card.
  v1::FirmwareStatusReply reply;
  reply.set_error("manifest unreachable");
  fake.lastCall(TessardMethod::CheckDeviceFirmware)->answer(reply);
  WAIT_COMPARE(firmwareCards().size(), 1);
  // The wait on the number of cards is already met by the checking card, so the name is waited for
  // as well. Only then is it certain that the answer has been shown.
  WAIT_COMPARE(firmwareCards()[0]->objectName(), "firmwareNone");
  EXPECT_EQ(firmwareCards()[0]->descriptionLabel()->text(), "manifest unreachable");
  EXPECT_TRUE(button("firmwareCheck")->isEnabled());
  button("firmwareCheck")->click();
  EXPECT_EQ(fake.callCount(TessardMethod::CheckDeviceFirmware), 2);
  // A failed call is worded differently from an error inside a reply: the former gets a prefix and
  // the status name, the latter is shown as the service wrote it.
  fake.lastCall(TessardMethod::CheckDeviceFirmware)->fail(14, "down");
  WAIT_VERIFY(!firmware->checking());
  EXPECT_EQ(firmwareCards()[0]->descriptionLabel()->text(),
            "Firmware check failed: UNAVAILABLE: down");

  // Devices with an error: the error card with Retry over the device cards, in order.
  fake.setReply(TessardMethod::CheckDeviceFirmware, [] {
    v1::FirmwareStatusReply r;
    *r.add_devices() = firmwareInfo("wheelhub", "Wheel <b>Hub</b>", 0x0100, 0x01A0, true);
    *r.add_devices() = firmwareInfo("pedals", "Pedals", 0x0200, 0x0300, true, true);
    *r.add_devices() = firmwareInfo("handbrake", "Handbrake", 0x0105, 0x0105, false);
    r.set_error("one manifest unreachable");
    return r;
  }());
  firmware->check();
  WAIT_COMPARE(firmwareCards().size(), 4);
  auto cards = firmwareCards();
  EXPECT_EQ(cards[0]->objectName(), "firmwareError");
  EXPECT_EQ(cards[0]->titleLabel()->text(), "Firmware check failed");
  EXPECT_EQ(cards[0]->descriptionLabel()->text(), "one manifest unreachable");
  EXPECT_EQ(cards[1]->titleLabel()->text(), "Wheel <b>Hub</b>");
  // A device name is text from outside the app. Its tags have to appear as they are and not turn
  // the name bold.
  EXPECT_EQ(cards[1]->titleLabel()->textFormat(), Qt::PlainText);
  EXPECT_EQ(cards[1]->iconView()->icon(), SettingsIcon::chip);
  // The expected line is built for a device without a name but with the same versions, so the line
  // must depend on the versions and not on the name.
  EXPECT_EQ(cards[1]->descriptionLabel()->text(),
            FirmwareController::versionLine(english(),
                                            firmwareInfo("wheelhub", "", 0x0100, 0x01A0, true)));
  EXPECT_EQ(cards[1]->findChild<QPushButton*>()->text(), "Update");
  // The second device waits in its bootloader with an unfinished update, hence the warning icon
  // and Resume in place of Update.
  EXPECT_EQ(cards[2]->iconView()->icon(), SettingsIcon::warning);
  EXPECT_EQ(cards[2]->findChild<QPushButton*>()->text(), "Resume");
  EXPECT_EQ(cards[3]->findChild<QPushButton*>(), nullptr);
  EXPECT_EQ(cards[3]->findChild<QLabel*>(QStringLiteral("firmwareUpToDate"))->text(), "Up to date");
  screenshot(page.get(), "firmware_error_and_devices_dark");

  // Retry checks again; a check with devices listed keeps the cards; their buttons wait for it.
  fake.setHold(TessardMethod::CheckDeviceFirmware);
  // The count is taken relative to this moment, because the checks above have already raised it.
  const int checks = fake.callCount(TessardMethod::CheckDeviceFirmware);
  ASSERT_TRUE(button("firmwareRetry")->isEnabled());
  button("firmwareRetry")->click();
  EXPECT_EQ(fake.callCount(TessardMethod::CheckDeviceFirmware), checks + 1);
  WAIT_VERIFY(!firmwareCards()[1]->findChild<QPushButton*>()->isEnabled());
  cards = firmwareCards();
  EXPECT_EQ(cards.size(), 4);
  EXPECT_FALSE(cards[0]->findChild<QPushButton*>()->isEnabled());  // Retry
  EXPECT_FALSE(cards[2]->findChild<QPushButton*>()->isEnabled());
  // The checking card belongs to an empty list. With devices listed, a running check shows in the
  // disabled buttons alone.
  EXPECT_EQ(page->findChild<QWidget*>(QStringLiteral("firmwareChecking")), nullptr);

  // Without the error, only the devices.
  v1::FirmwareStatusReply ok;
  *ok.add_devices() = firmwareInfo("handbrake", "Handbrake", 0x0105, 0x0105, false);
  fake.lastCall(TessardMethod::CheckDeviceFirmware)->answer(ok);
  WAIT_COMPARE(firmwareCards().size(), 1);
  EXPECT_EQ(firmwareCards()[0]->objectName(), "firmwareDevice");
}

// Three endings of the dialog on one page. Success starts the delayed search for the new version,
// failure checks again at once, and an ending after the page is gone does neither.
TEST_F(SettingsTest, FirmwareDialogOutcome) {
  makePage();
  connectWith(accessStatus(false, false, false));
  fake.setReply(TessardMethod::CheckDeviceFirmware, [] {
    v1::FirmwareStatusReply r;
    *r.add_devices() = firmwareInfo("wheelhub", "Wheel Hub", 0x0100, 0x01A0, true);
    return r;
  }());
  firmware->check();
  WAIT_VERIFY(updateButtonOfFirstDevice() && updateButtonOfFirstDevice()->isEnabled());

  // Success: the message with the new version, then the refresh rounds.
  updateButtonOfFirstDevice()->click();
  ASSERT_EQ(dialogs.size(), 1u);
  EXPECT_EQ(dialogs[0].name, "Wheel Hub");
  EXPECT_EQ(dialogs[0].model, "wheelhub");
  const int checks = fake.callCount(TessardMethod::CheckDeviceFirmware);
  dialogs[0].done(true);
  // The version 0x01A0 is shown as four hexadecimal digits without a prefix, 01A0.
  EXPECT_EQ(barText(), "Wheel Hub updated to 01A0.");
  EXPECT_EQ(delayed.size(), 1u);  // the first refresh round waits
  // No check yet: the first round sits in `delayed` until the test runs it.
  EXPECT_EQ(fake.callCount(TessardMethod::CheckDeviceFirmware), checks);

  // Failure: a new check, no message from the page.
  MessageBar::find(page.get())->dismiss();
  WAIT_VERIFY(updateButtonOfFirstDevice() && updateButtonOfFirstDevice()->isEnabled());
  updateButtonOfFirstDevice()->click();
  ASSERT_EQ(dialogs.size(), 2u);
  dialogs[1].done(false);
  EXPECT_EQ(fake.callCount(TessardMethod::CheckDeviceFirmware), checks + 1);
  EXPECT_EQ(barText(), QString());

  // The page gone while the dialog is open: nothing happens afterwards.
  WAIT_VERIFY(updateButtonOfFirstDevice() && updateButtonOfFirstDevice()->isEnabled());
  updateButtonOfFirstDevice()->click();
  ASSERT_EQ(dialogs.size(), 3u);
  page.reset();
  // Both outcomes are reported to a page that no longer exists. The counts of rounds and checks
  // stay where they were, so neither call reached the firmware controller.
  dialogs[2].done(true);
  dialogs[2].done(false);
  EXPECT_EQ(delayed.size(), 1u);
  EXPECT_EQ(fake.callCount(TessardMethod::CheckDeviceFirmware), checks + 1);
}

// The target version alone does not end the search. First reply: 01A0 but still in the bootloader,
// so a second round is queued. Second reply: 01A0 and running, so the number of rounds stays at 2.
TEST_F(SettingsTest, AfterAFlashTheRefreshLooksForTheFlashedVersion) {
  makePage();
  connectWith(accessStatus(false, false, false));
  fake.setReply(TessardMethod::CheckDeviceFirmware, [] {
    v1::FirmwareStatusReply r;
    *r.add_devices() = firmwareInfo("wheelhub", "Wheel Hub", 0x0100, 0x01A0, true);
    return r;
  }());
  firmware->check();
  WAIT_VERIFY(updateButtonOfFirstDevice() && updateButtonOfFirstDevice()->isEnabled());
  updateButtonOfFirstDevice()->click();
  ASSERT_EQ(dialogs.size(), 1u);
  const int checks = fake.callCount(TessardMethod::CheckDeviceFirmware);
  dialogs[0].done(true);
  ASSERT_EQ(delayed.size(), 1u);

  // Back in its bootloader on the new version: not yet running it, another round.
  auto reply = [](quint32 current, bool bootloader) {
    v1::FirmwareStatusReply r;
    *r.add_devices() = firmwareInfo("wheelhub", "Wheel Hub", current, 0x01A0, false, bootloader);
    return r;
  };
  fake.setReply(TessardMethod::CheckDeviceFirmware, reply(0x01A0, true));
  delayed[0]();
  EXPECT_EQ(fake.callCount(TessardMethod::CheckDeviceFirmware), checks + 1);
  WAIT_COMPARE(delayed.size(), 2u);
  // Running the flashed version: the rounds end.
  fake.setReply(TessardMethod::CheckDeviceFirmware, reply(0x01A0, false));
  delayed[1]();
  EXPECT_EQ(fake.callCount(TessardMethod::CheckDeviceFirmware), checks + 2);
  WAIT_VERIFY(!firmware->checking());
  // Gives a wrongly queued third round the chance to appear before the size is compared.
  QCoreApplication::processEvents();
  EXPECT_EQ(delayed.size(), 2u);
}

// --- Presses that outlive the controllers' notifications ---

// Lets the event loop run as it does between a press and its release: queued results are
// delivered and whatever was dropped is deleted.
void letTheLoopRun() {
  // processEvents alone does not carry out a deleteLater made outside a running event loop, so
  // these deletions are sent separately. Without that, a button that had been replaced would still
  // be alive and the tests would take it for kept.
  QCoreApplication::processEvents();
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

// How a press is made and let go.
enum class Press { pointer, key, pressAction };

const char* pressName(Press p) {
  switch (p) {
    case Press::pointer: return "pointer";
    case Press::key: return "Space";
    case Press::pressAction: return "press action";
  }
  return "?";
}

// The notifications a press may see before its release; none changes what the cards show.
enum class Notify { hub, updates, firmware, download };
struct Notification {
  const char* name;
  Notify kind;
};
// Every press is tried against all four. The first three are bare signals without any new data;
// the download changes the update controller's progress, which the firmware and access cards do
// not show.
const Notification kNotifications[] = {{"the hub's", Notify::hub},
                                       {"the update controller's", Notify::updates},
                                       {"the firmware controller's", Notify::firmware},
                                       {"a download's items", Notify::download}};

// A button of the access or firmware section, the page that shows it, and what it does.
struct PressCase {
  // `label` names the case in a failure, `name` is the button's object name. The status, the
  // devices and the error together must lead to a page that has this button, enabled.
  const char* label;
  const char* name;
  v1::DeviceAccessStatus access;
  std::vector<v1::FirmwareInfo> devices;
  std::string firmwareError;
  std::function<bool()> ran;  // the button's action has run, once
};

// Keeps timer events from the object it filters while installed.
class HoldTimers : public QObject {
 protected:
  // Returning true stops the event here, while other events pass. Qt's button timer keeps firing
  // until the button handles it, so a click held back comes at the next tick after the filter is
  // removed.
  bool eventFilter(QObject*, QEvent* e) override { return e->type() == QEvent::Timer; }
};

// A user's click is a press and a release on the same button. If a notification replaced the
// button in between, the release would find another one and the action would be lost, so these
// tests put a notification exactly there.
class SettingsPressTest : public SettingsTest {
 protected:
  // Presses the button, runs `between`, and lets go, routed as the window routes real input.
  void pressAndRelease(QPushButton* button, Press how, const std::function<void()>& between) {
    // The pointer case needs a position inside the window, and the button may lie below the
    // visible part of the page.
    page->findChild<QScrollArea*>(QStringLiteral("settingsScroll"))->ensureWidgetVisible(button);
    letTheLoopRun();
    QWidget* window = button->window();
    // Events are sent to the native window and not to the button, so Qt itself decides which
    // widget receives the release. Sent straight to the button, they would arrive even where a
    // real release would not.
    QWindow* handle = window->windowHandle();
    ASSERT_NE(handle, nullptr);
    const QPoint at = button->mapTo(window, button->rect().center());
    switch (how) {
      case Press::pointer:
        // Makes sure that nothing covers the button at this point, a message bar for example;
        // otherwise the press would test something else.
        ASSERT_EQ(window->childAt(at), button);
        QTest::mousePress(handle, Qt::LeftButton, {}, at);
        ASSERT_TRUE(button->isDown());
        between();
        QTest::mouseRelease(handle, Qt::LeftButton, {}, at);
        break;
      case Press::key:
        // Qt sends keys to the focus widget of the active window, so both activation and focus are
        // required before the key goes down.
        window->activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(window));
        button->setFocus(Qt::OtherFocusReason);
        ASSERT_TRUE(button->hasFocus());
        QTest::keyPress(handle, Qt::Key_Space);
        ASSERT_TRUE(button->isDown());
        between();
        QTest::keyRelease(handle, Qt::Key_Space);
        break;
      case Press::pressAction: {
        // An assistive tool's press: down at once, the click on the button's timer, which is held
        // until the notification has been handled however long that takes.
        QAccessibleInterface* iface = QAccessible::queryAccessibleInterface(button);
        ASSERT_NE(iface, nullptr);
        ASSERT_NE(iface->actionInterface(), nullptr);
        HoldTimers hold;
        QPointer<QPushButton> held = button;
        button->installEventFilter(&hold);
        iface->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
        ASSERT_TRUE(button->isDown());
        between();
        // The button may have been deleted during `between`. The guarded pointer is then null and
        // there is no filter left to remove.
        if (held) held->removeEventFilter(&hold);
        break;
      }
    }
  }

  // Shows the page for the case, presses its button, sends the notification, lets go: the
  // button must be the same and its action must run.
  void pressThroughANotification(const PressCase& c, const Notification& n, Press how);

  // Sends the notification; a download's are three progress items on its stream, delivered.
  void send(const Notification& n, FakeCall* stream) {
    switch (n.kind) {
      case Notify::hub:
        emit hub->changed();
        break;
      case Notify::updates:
        emit updates->changed();
        break;
      case Notify::firmware:
        emit firmware->changed();
        break;
      case Notify::download: {
        ASSERT_NE(stream, nullptr);
        // Each item adds 0.05 to the progress reached so far, so from 0.20 the stream carries
        // about 0.25, 0.30 and 0.35. The wait compares with the exact double sent last, and ends
        // when the last of the three has been delivered.
        double progress = updates->progress();
        for (int i = 0; i < 3; ++i) {
          progress += 0.05;
          v1::UpdateProgress item;
          item.set_stage(v1::UpdateProgress::DOWNLOADING);
          item.set_progress(progress);
          stream->push(item);
        }
        WAIT_VERIFY(updates->progress() == progress);
        break;
      }
    }
  }

  // A download of an offered update whose stream the test feeds.
  FakeCall* startDownload() {
    // Goes through the controller's normal course of check, available and download. The download
    // stays open through the hold, so the returned stream can be fed at any time. Call it after
    // connecting.
    v1::UpdateStatus s;
    s.set_available(true);
    s.set_current_version("3.1.4");
    s.set_latest_version("3.2.0");
    fake.setReply(TessardMethod::CheckForUpdate, s);
    fake.setHold(TessardMethod::DownloadUpdate);
    updates->check();
    // The function returns a value, so the ASSERT macros cannot be used here. Null reports that no
    // update was offered in time, and the caller checks for it.
    if (!QTest::qWaitFor([&] { return updates->phase() == UpdatePhase::available; }))
      return nullptr;
    updates->download();
    return fake.lastCall(TessardMethod::DownloadUpdate);
  }

  // The firmware checks made before the press.
  int checks = 0;
};

TEST_F(SettingsPressTest, APressOutlivesTheNotificationsBeforeItsRelease) {
  const std::string command = "sudo tee /etc/udev/rules.d/70-quendral.rules";
  // The actions are recognised by their traces: a recorded dialog with the right model, one more
  // firmware check than before the press, one Enable call, or the clipboard. Retry needs a device
  // together with an error, since without a device the error is shown in the card with the Check
  // button.
  const PressCase cases[] = {
      {"Update", "firmwareUpdate", accessStatus(false, false, false),
       {firmwareInfo("wheelhub", "Wheel Hub", 0x0100, 0x01A0, true)}, "",
       [&] { return dialogs.size() == 1 && dialogs[0].model == "wheelhub"; }},
      {"Resume", "firmwareUpdate", accessStatus(false, false, false),
       {firmwareInfo("pedals", "Pedals", 0, 0x0300, true, true)}, "",
       [&] { return dialogs.size() == 1 && dialogs[0].model == "pedals"; }},
      {"Check", "firmwareCheck", accessStatus(false, false, false), {}, "",
       [&] { return fake.callCount(TessardMethod::CheckDeviceFirmware) == checks + 1; }},
      {"Retry", "firmwareRetry", accessStatus(false, false, false),
       {firmwareInfo("handbrake", "Handbrake", 0x0105, 0x0105, false)}, "one manifest unreachable",
       [&] { return fake.callCount(TessardMethod::CheckDeviceFirmware) == checks + 1; }},
      {"Enable", "enableButton", accessStatus(true, false, true), {}, "",
       [&] { return fake.callCount(TessardMethod::EnableDeviceAccess) == 1; }},
      {"Copy", "copyButton", accessStatus(true, false, false, command), {}, "",
       [&] { return QGuiApplication::clipboard()->text() == QString::fromStdString(command); }},
  };
  // Six buttons, four notifications and three ways of pressing give 72 runs, each from a new
  // start.
  for (const PressCase& c : cases)
    for (const Notification& n : kNotifications)
      for (Press how : {Press::pointer, Press::key, Press::pressAction}) {
        SCOPED_TRACE(std::string(c.label) + ", " + n.name + ", " + pressName(how));
        pressThroughANotification(c, n, how);
      }
}

void SettingsPressTest::pressThroughANotification(const PressCase& c, const Notification& n,
                                                  Press how) {
  // Everything an action leaves behind is reset before the run. restart() clears the fake's calls,
  // but the dialogs and the clipboard would otherwise still hold the result of the previous run,
  // and `ran` would be true without a press.
  restart();
  dialogs.clear();
  QGuiApplication::clipboard()->setText(QStringLiteral("before"));
  makePage();
  connectWith(c.access);
  if (!c.devices.empty()) {
    v1::FirmwareStatusReply reply;
    for (const auto& d : c.devices) *reply.add_devices() = d;
    reply.set_error(c.firmwareError);
    fake.setReply(TessardMethod::CheckDeviceFirmware, reply);
    firmware->check();
    WAIT_VERIFY(!firmware->checking());
  }
  FakeCall* stream = n.kind == Notify::download ? startDownload() : nullptr;
  letTheLoopRun();
  QPointer<QPushButton> pressed = button(c.name);
  ASSERT_TRUE(pressed);
  ASSERT_TRUE(pressed->isEnabled());
  // Read last, after the set-up has made its own checks. For Retry the set-up makes one check, so
  // the press has to bring the count to 2; for Check it makes none and the expected count is 1.
  checks = fake.callCount(TessardMethod::CheckDeviceFirmware);

  pressAndRelease(pressed, how, [&] {
    send(n, stream);
    letTheLoopRun();
    // Looks the button up again and compares identities. If it had been made anew, the lookup
    // would give another object or the guarded pointer would be null.
    EXPECT_EQ(button(c.name), pressed.data()) << "the button was made anew";
  });
  WAIT_VERIFY(c.ran());
  letTheLoopRun();
  // The conditions ask for exact counts, so a second run of a dialog, check or Enable action turns
  // them false again once the loop has delivered it.
  EXPECT_TRUE(c.ran()) << "ran more than once";
}

// The counterpart to the press tests: not one button but all cards, buttons and labels on the page
// have to stay the same objects. The three setups cover the access forms enable, copy and enabled,
// with and without device cards.
TEST_F(SettingsPressTest, ANotificationThatChangesNothingShownRemakesNoCard) {
  struct Setup {
    const char* name;
    v1::DeviceAccessStatus access;
    std::vector<v1::FirmwareInfo> devices;
    std::string firmwareError;
  } setups[] = {
      {"devices and an error", accessStatus(true, false, true),
       {firmwareInfo("wheelhub", "Wheel Hub", 0x0100, 0x01A0, true),
        firmwareInfo("pedals", "Pedals", 0, 0x0300, true, true),
        firmwareInfo("handbrake", "Handbrake", 0x0105, 0x0105, false)},
       "one manifest unreachable"},
      {"no device", accessStatus(true, false, false, "cmd"), {}, ""},
      {"access enabled", accessStatus(true, true, false), {}, ""},
  };
  for (const Setup& s : setups) {
    SCOPED_TRACE(s.name);
    restart();
    makePage();
    connectWith(s.access);
    if (!s.devices.empty()) {
      v1::FirmwareStatusReply reply;
      for (const auto& d : s.devices) *reply.add_devices() = d;
      reply.set_error(s.firmwareError);
      fake.setReply(TessardMethod::CheckDeviceFirmware, reply);
      firmware->check();
      WAIT_VERIFY(!firmware->checking());
    }
    // Started before the objects are collected, because an offered update and a running download
    // may change what the page shows. From then on the progress is the only thing that moves.
    FakeCall* stream = startDownload();
    ASSERT_NE(stream, nullptr);
    letTheLoopRun();
    ASSERT_NE(accessCard(), nullptr);

    // Every card and control, by identity.
    auto shown = [&] {
      std::set<QObject*> out;
      for (auto* card : page->findChildren<SettingCard*>()) out.insert(card);
      for (auto* w : page->findChildren<QAbstractButton*>()) out.insert(w);
      for (auto* w : page->findChildren<QLabel*>()) out.insert(w);
      return out;
    };
    const std::set<QObject*> before = shown();
    // The two checks complete each other. The set finds objects that were added, but a new object
    // could take the address of a deleted one and look the same; the guarded pointers become null
    // on deletion and find that.
    std::vector<QPointer<QObject>> kept(before.begin(), before.end());
    const QString access = static_cast<SettingCard*>(accessCard())->descriptionLabel()->text();
    for (const Notification& n : kNotifications) {
      SCOPED_TRACE(n.name);
      send(n, stream);
      letTheLoopRun();
      for (const auto& p : kept) EXPECT_TRUE(p) << "a card or control was deleted";
      EXPECT_EQ(shown(), before) << "a card or control was made";
    }
    EXPECT_EQ(static_cast<SettingCard*>(accessCard())->descriptionLabel()->text(), access);
  }
}

// Follows one device card through four replies. A new name, version or error changes its texts and
// keeps the card; a change from updatable to up to date, or to another model, replaces it.
TEST_F(SettingsTest, FirmwareCardsChangeInPlaceUntilWhatTheyShowChangesInKind) {
  makePage();
  connectWith(accessStatus(false, false, false));
  fake.setReply(TessardMethod::CheckDeviceFirmware, [] {
    v1::FirmwareStatusReply r;
    *r.add_devices() = firmwareInfo("wheelhub", "Wheel Hub", 0x0100, 0x01A0, true);
    return r;
  }());
  firmware->check();
  WAIT_VERIFY(!firmware->checking());
  ASSERT_EQ(firmwareCards().size(), 1);
  // Guarded pointers tell later whether the card and its button still exist, without touching
  // deleted memory.
  QPointer<SettingCard> card = firmwareCards()[0];
  QPointer<QPushButton> update = card->findChild<QPushButton*>(QStringLiteral("firmwareUpdate"));
  ASSERT_TRUE(update);

  // While a check runs the button waits, on the same card.
  fake.setHold(TessardMethod::CheckDeviceFirmware);
  firmware->check();
  EXPECT_FALSE(update->isEnabled());

  // A new name, version and error: the texts change on the same card, the error card comes above.
  const v1::FirmwareInfo renamed = firmwareInfo("wheelhub", "Wheel Hub Pro", 0x0150, 0x01A0, true);
  v1::FirmwareStatusReply reply;
  *reply.add_devices() = renamed;
  reply.set_error("one manifest unreachable");
  fake.lastCall(TessardMethod::CheckDeviceFirmware)->answer(reply);
  WAIT_VERIFY(!firmware->checking());
  letTheLoopRun();
  ASSERT_TRUE(card);
  auto cards = firmwareCards();
  ASSERT_EQ(cards.size(), 2);
  EXPECT_EQ(cards[0]->objectName(), "firmwareError");
  EXPECT_EQ(cards[0]->descriptionLabel()->text(), "one manifest unreachable");
  EXPECT_EQ(cards[1], card.data());
  EXPECT_EQ(card->titleLabel()->text(), "Wheel Hub Pro");
  EXPECT_EQ(card->descriptionLabel()->text(), FirmwareController::versionLine(english(), renamed));
  // The button was kept as well and is usable again after the check. The click below uses this old
  // pointer, so it also proves that the action reads the device's present name and not the one it
  // was made with.
  ASSERT_TRUE(update);
  EXPECT_TRUE(update->isEnabled());

  // Its button updates the device as it is shown now.
  update->click();
  ASSERT_EQ(dialogs.size(), 1u);
  EXPECT_EQ(dialogs[0].name, "Wheel Hub Pro");
  EXPECT_EQ(dialogs[0].model, "wheelhub");

  // Up to date is another kind of card: it is made anew; the error card goes.
  v1::FirmwareStatusReply current;
  *current.add_devices() = firmwareInfo("wheelhub", "Wheel Hub Pro", 0x01A0, 0x01A0, false);
  // The hold set above still applies, so this check waits for the answer given in the next line.
  firmware->check();
  fake.lastCall(TessardMethod::CheckDeviceFirmware)->answer(current);
  WAIT_VERIFY(!firmware->checking());
  letTheLoopRun();
  // Null only because letTheLoopRun() has carried out the pending deletions; before that, the
  // replaced card could still be alive.
  EXPECT_FALSE(card);
  EXPECT_FALSE(update);
  cards = firmwareCards();
  ASSERT_EQ(cards.size(), 1);
  // The model is what identifies a card's device. The next step keeps the kind of card, up to
  // date, and changes the model alone.
  EXPECT_EQ(cards[0]->property("modelId").toString(), "wheelhub");
  ASSERT_NE(cards[0]->findChild<QLabel*>(QStringLiteral("firmwareUpToDate")), nullptr);
  EXPECT_EQ(cards[0]->findChild<QPushButton*>(), nullptr);

  // Another device in its place is made anew too.
  QPointer<SettingCard> before = cards[0];
  v1::FirmwareStatusReply other;
  *other.add_devices() = firmwareInfo("pedals", "Pedals", 0x0105, 0x0105, false);
  firmware->check();
  fake.lastCall(TessardMethod::CheckDeviceFirmware)->answer(other);
  WAIT_VERIFY(!firmware->checking());
  letTheLoopRun();
  // The new card shows the same kind of content, yet it is another object: a card is not handed
  // from one device to another.
  EXPECT_FALSE(before);
  ASSERT_EQ(firmwareCards().size(), 1);
  EXPECT_EQ(firmwareCards()[0]->property("modelId").toString(), "pedals");
  EXPECT_EQ(firmwareCards()[0]->titleLabel()->text(), "Pedals");
}

// --- Screenshots of the whole page ---

TEST_F(SettingsTest, Screenshots) {
  struct Form {
    const char* name;
    v1::DeviceAccessStatus status;
  } forms[] = {
      {"enabled", accessStatus(true, true, false)},
      {"enable", accessStatus(true, false, true)},
      {"copy", accessStatus(true, false, false, "sudo tee /etc/udev/rules.d/70-quendral.rules")},
  };
  for (const Form& f : forms) {
    test::forEachShot([&](const test::Shot& shot) {
      // Each picture gets a new hub, page and controllers, so nothing from the previous size or
      // theme, such as a message or a scroll position, shows in it.
      restart();
      fake.setReply(TessardMethod::CheckDeviceFirmware, [] {
        v1::FirmwareStatusReply r;
        *r.add_devices() = firmwareInfo("wheelhub", "Wheel Hub", 0x0100, 0x01A0, true);
        *r.add_devices() = firmwareInfo("pedals", "Pedals", 0x0200, 0x0300, true, true);
        *r.add_devices() = firmwareInfo("handbrake", "Handbrake", 0x0105, 0x0105, false);
        return r;
      }());
      makePage(test::pageSizeIn(shot.window));
      connectWith(f.status);
      firmware->check();
      WAIT_VERIFY(!firmware->checking());
      // The pictures are taken once both sections are complete: the devices have been reported and
      // the access card is there.
      WAIT_VERIFY(accessCard());
      screenshot(page.get(),
                 QStringLiteral("settings_%1_%2").arg(QString::fromLatin1(f.name), shot.tag));
    });
  }
  // Before the connection.
  page.reset();
  // A hub that was never attached. It is declared before the page, so the page is destroyed first.
  // The context leaves out both controllers and the callbacks, so the page also has to show itself
  // without them.
  DeviceHub fresh;
  SettingsPage::Context ctx;
  ctx.hub = &fresh;
  ctx.locale = locale.get();
  SettingsPage offline(ctx);
  offline.resize(test::pageSizeIn(test::kShotWindowSizes[1]));
  offline.show();
  screenshot(&offline, "settings_not_connected_dark");
}

// The language list open: its background, border and texts from the page's list style.
TEST_F(SettingsTest, LanguageListScreenshots) {
  test::forEachTheme([&](ThemeMode mode) {
    restart();
    makePage();
    auto* box = page->findChild<QComboBox*>(QStringLiteral("languageBox"));
    ASSERT_NE(box, nullptr);
    box->showPopup();
    // An open list is a window of its own and would not be in a picture of the page, so the window
    // around the list's view is taken.
    QWidget* list = box->view()->window();
    WAIT_VERIFY(list->isVisible());
    test::saveShot(test::grabShown(list),
                   QStringLiteral("settings/language_list_") + test::themeTag(mode));
    // Closed before the next round, where restart() deletes the page that the list belongs to.
    box->hidePopup();
  });
}

}  // namespace
}  // namespace tessard::app
