// The settings page against tessardd-sim, offscreen: the service start, grpc++ connection and
// hub, the real update and firmware controllers, the scenario's scripted device access, and a
// firmware flash from the page's card against the demo server's manifests on loopback.
#include "app/core/firmware_controller.h"
#include "app/core/preferences.h"
#include "app/core/update_controller.h"
#include "app/l10n/language_switch.h"
#include "app/l10n/locale_controller.h"
#include "app/pages/settings/settings_page.h"
#include "app/pages/settings/settings_parts.h"
#include "app/tests/support/language.h"
#include "app/tests/support/sim_rig.h"
#include "app/tests/support/wait.h"
#include "app/widgets/firmware_update_dialog.h"
#include "app/widgets/message_bar.h"
#include "l10n/app_localizations.h"

#include <QComboBox>
#include <QJsonArray>
#include <QJsonObject>
#include <QLabel>
#include <QPushButton>
#include <QTimer>

#include <gtest/gtest.h>

namespace tessard::app {
namespace {

// Drives the real settings page through a simulated service and checks what it shows as access and
// firmware states change. Each test scripts the service first, builds the page next and connects
// last, so the page starts disconnected and has to react to what arrives. The fixture owns the
// controllers and hands the page plain pointers to them. Results arrive asynchronously, so the
// tests poll for a state before they check the details that depend on it.
class SettingsE2e : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!SimRig::simBuilt()) GTEST_SKIP() << "tessardd-sim is not built";
    test::useEnglish();
    writePreference(QString::fromLatin1(kAutoCheckPreference), false);
  }

  // Runs after a skipped SetUp too, when the pointers are still null. The page goes first because
  // it holds plain pointers to the controllers, and the controllers go before the connection they
  // were built on. The language reaches beyond the fixture, so it is put back for the next test.
  void TearDown() override {
    page.reset();
    firmware.reset();
    updates.reset();
    rig.disconnect();
    applyAppLanguage(kFallbackLanguage);
  }

  void writeScenario(const QJsonObject& access) {
    QJsonObject scenario = SimRig::scenarioOf(QJsonArray{SimRig::device("pedals_basic")});
    scenario["device_access"] = access;
    const QString error = rig.useScenario(scenario);
    ASSERT_TRUE(error.isEmpty()) << error.toStdString();
  }

  void makePage() {
    locale = std::make_unique<LocaleController>(rig.path("settings.ini"), nullptr);
    QObject::connect(locale.get(), &LocaleController::changed,
                     [this] { applyAppLanguage(locale->active()); });
    // Both exit hooks do nothing: the first drops the function it is given and the second ignores
    // the code, so the controller cannot end the test process through them.
    updates = std::make_unique<UpdateController>(
        rig.hub(), UpdateController::Exit{[](std::chrono::milliseconds, std::function<void()>) {},
                                          [](int) {}});
    firmware = std::make_unique<FirmwareController>(rig.hub());
    SettingsPage::Context ctx;
    ctx.hub = rig.hub();
    ctx.updates = updates.get();
    ctx.firmware = firmware.get();
    ctx.locale = locale.get();
    page = std::make_unique<SettingsPage>(ctx);
    page->resize(1100, 680);
    page->show();
  }

  // Starts the service, asks its version, attaches the hub.
  void connectService() {
    // ASSERT_TRUE leaves only this helper, so callers wrap the call in ASSERT_NO_FATAL_FAILURE to
    // stop the test as well.
    const QString error = rig.connect();
    ASSERT_TRUE(error.isEmpty()) << error.toStdString();
    version = rig.version();
  }

  // Looked up on each call, because the card can be absent until the access status arrives; tests
  // wait for null to turn into a card.
  QWidget* accessCard() const { return page->findChild<QWidget*>(QStringLiteral("accessCard")); }
  QString softwareDescription() const {
    return page->findChild<SettingCard*>(QStringLiteral("softwareCard"))
        ->descriptionLabel()
        ->text();
  }
  // The firmware card of a model, or null.
  SettingCard* firmwareCard(const QString& modelId) const {
    // The firmware cards share one object name, so the modelId property tells them apart. With two
    // devices of one model the first match is returned.
    for (auto* card : page->findChildren<SettingCard*>(QStringLiteral("firmwareDevice")))
      if (card->property("modelId").toString() == modelId) return card;
    return nullptr;
  }

  // Members are destroyed in reverse order, so the rig, declared first, outlives the controllers
  // and the page.
  SimRig rig;
  std::unique_ptr<LocaleController> locale;
  std::unique_ptr<UpdateController> updates;
  std::unique_ptr<FirmwareController> firmware;
  std::unique_ptr<SettingsPage> page;
  QString version;
};

TEST_F(SettingsE2e, EnableWithAScriptedOkTurnsTheCardEnabled) {
  // Supported, not enabled and can_auto_enable together lead to the enable form. The 300 ms delay
  // keeps the request pending long enough to observe the disabled button.
  writeScenario(QJsonObject{{"supported", true},
                            {"enabled", false},
                            {"can_auto_enable", true},
                            {"enable", QJsonObject{{"ok", true}, {"delay_ms", 300}}}});
  makePage();
  // Before the connection.
  EXPECT_FALSE(page->findChild<QWidget*>(QStringLiteral("accessSection"))->isVisibleTo(page.get()));
  EXPECT_EQ(softwareDescription(), "Not connected to the daemon.");
  EXPECT_FALSE(page->findChild<QPushButton*>(QStringLiteral("updateButton"))->isEnabled());
  EXPECT_FALSE(page->findChild<QPushButton*>(QStringLiteral("firmwareCheck"))->isEnabled());

  ASSERT_NO_FATAL_FAILURE(connectService());
  ASSERT_FALSE(version.isEmpty());
  ASSERT_TRUE(simWait([&] { return accessCard() != nullptr; }));
  EXPECT_EQ(softwareDescription(), "Current version: " + version);
  EXPECT_EQ(accessCard()->property("form").toInt(), int(AccessForm::enable));

  auto* enable = page->findChild<QPushButton*>(QStringLiteral("enableButton"));
  ASSERT_NE(enable, nullptr);
  enable->click();
  // The button is found again on each poll instead of through the earlier pointer, so the check
  // still holds if the page rebuilds its card.
  ASSERT_TRUE(simWait([&] {
    auto* b = page->findChild<QPushButton*>(QStringLiteral("enableButton"));
    return page->enabling() && b && !b->isEnabled();
  }));
  ASSERT_TRUE(simWait([&] { return !page->enabling(); }, 30000));
  // Waited for separately, since the end of enabling() need not coincide with the card changing
  // its form.
  ASSERT_TRUE(simWait([&] {
    return accessCard() && accessCard()->property("form").toInt() == int(AccessForm::enabled);
  }));
  EXPECT_EQ(page->findChild<QLabel*>(QStringLiteral("accessEnabled"))->text(), "Enabled");

  // German re-texts the page.
  auto* box = page->findChild<QComboBox*>(QStringLiteral("languageBox"));
  box->setCurrentIndex(0);
  // setCurrentIndex does not emit activated, which Qt keeps for a user's choice, so the signal is
  // sent by hand.
  emit box->activated(0);
  ASSERT_TRUE(simWait([&] {
    return page->findChild<QLabel*>(QStringLiteral("settingsTitle"))->text() == "Einstellungen";
  }));
  EXPECT_EQ(softwareDescription(),
            AppLocalizations::of(page.get()).settingsSoftwareUpdateCurrent(version));
  // Guards the check above, which would also pass if both sides were still English.
  EXPECT_NE(softwareDescription(), "Current version: " + version);
}

TEST_F(SettingsE2e, TheCopyFormFollowsTheScriptedStatus) {
  // Without can_auto_enable, the manual command leads to the copy form instead of the enable form.
  writeScenario(QJsonObject{{"supported", true}, {"manual_command", "sudo install-rule"}});
  makePage();
  ASSERT_NO_FATAL_FAILURE(connectService());
  ASSERT_TRUE(simWait([&] { return accessCard() != nullptr; }));
  EXPECT_EQ(accessCard()->property("form").toInt(), int(AccessForm::copy));
  ASSERT_TRUE(page->access().has_value());
  EXPECT_EQ(page->access()->manual_command(), "sudo install-rule");
}

TEST_F(SettingsE2e, NotSupportedHidesTheSection) {
  writeScenario(QJsonObject{{"supported", false}});
  makePage();
  ASSERT_NO_FATAL_FAILURE(connectService());
  // The section is hidden before the connection too, so the status must have arrived before its
  // absence proves anything.
  ASSERT_TRUE(simWait([&] { return page->access().has_value(); }));
  EXPECT_FALSE(page->findChild<QWidget*>(QStringLiteral("accessSection"))->isVisibleTo(page.get()));
}

TEST_F(SettingsE2e, AFirmwareUpdateThroughTheDialogEndsUpToDate) {
  QJsonObject scenario = SimRig::scenarioOf(
      QJsonArray{SimRig::device("pedals_dac", QJsonObject{{"release", "0x0105"}})});
  scenario["device_access"] = QJsonObject{{"supported", false}};
  const QString served = rig.useDemoServer(scenario);
  ASSERT_TRUE(served.isEmpty()) << served.toStdString();
  makePage();
  ASSERT_NO_FATAL_FAILURE(connectService());

  // The check after the connection offers the served 0205 over the device's 0105.
  auto updateButton = [&]() -> QPushButton* {
    SettingCard* card = firmwareCard("pedals_dac");
    return card ? card->findChild<QPushButton*>(QStringLiteral("firmwareUpdate")) : nullptr;
  };
  WAIT_VERIFY_WITH_TIMEOUT(updateButton() && updateButton()->isEnabled(), kSimWaitMs);
  EXPECT_EQ(updateButton()->text(), "Update");
  ASSERT_EQ(firmware->devices().size(), 1u);
  // Copied before the flash, because the device list is refreshed afterwards and the message is
  // compared with this name.
  const QString name = QString::fromStdString(firmware->devices().front().display_name());
  ASSERT_FALSE(name.isEmpty());

  // Update runs the dialog modally: its user waits for the end and presses Close.
  FirmwareStage ended = v1::FirmwareProgress::CHECKING;
  // If closeWhenDone stops early, ended can still be CHECKING, and the SUCCESS check after the
  // click then fails.
  QString said;
  auto closeWhenDone = [&] {
    FirmwareUpdateDialog* dialog = nullptr;
    WAIT_VERIFY((dialog = page->findChild<FirmwareUpdateDialog*>()) && dialog->isVisible());
    WAIT_VERIFY_WITH_TIMEOUT(!dialog->isRunning(), 120000);
    // Stage and text are read before Close is clicked, while the dialog is certain to exist.
    ended = dialog->stage();
    said = dialog->messageText();
    auto* close = dialog->findChild<QPushButton*>(QStringLiteral("closeButton"));
    ASSERT_NE(close, nullptr);
    close->click();
  };
  // Queued before the click, because the click does not return until the modal dialog closes; the
  // callback runs inside the dialog's own event loop.
  QTimer::singleShot(0, page.get(), [&] {
    closeWhenDone();
    // A failed step must not leave the test inside the modal loop.
    if (auto* dialog = page->findChild<FirmwareUpdateDialog*>(); dialog && dialog->isVisible())
      dialog->done(QDialog::Rejected);
  });
  updateButton()->click();
  ASSERT_EQ(ended, v1::FirmwareProgress::SUCCESS) << said.toStdString();

  MessageBar* bar = MessageBar::find(page.get());
  ASSERT_NE(bar, nullptr);
  EXPECT_EQ(bar->text(), name + " updated to 0205.");

  // The refresh after the flash turns the card.
  auto upToDate = [&]() -> QLabel* {
    SettingCard* card = firmwareCard("pedals_dac");
    return card ? card->findChild<QLabel*>(QStringLiteral("firmwareUpToDate")) : nullptr;
  };
  WAIT_VERIFY_WITH_TIMEOUT(upToDate() != nullptr, kSimWaitMs);
  EXPECT_EQ(upToDate()->text(), "Up to date");
  EXPECT_EQ(updateButton(), nullptr);
  ASSERT_EQ(firmware->devices().size(), 1u);
  EXPECT_EQ(firmware->devices().front().current_version(), 0x0205u);
  EXPECT_FALSE(firmware->devices().front().update_available());
  // Builds the expected line from the refreshed device, so a card still showing 0105 would fail.
  EXPECT_EQ(firmwareCard("pedals_dac")->descriptionLabel()->text(),
            FirmwareController::versionLine(AppLocalizations::of(page.get()),
                                            firmware->devices().front()));
}

}  // namespace
}  // namespace tessard::app
