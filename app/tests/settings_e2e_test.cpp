// The settings page against tessardd-sim, offscreen: the service start, grpc++ connection and
// hub, the real update and firmware controllers, and the scenario's scripted device access.
#include "app/core/daemon_process.h"
#include "app/core/device_hub.h"
#include "app/core/firmware_controller.h"
#include "app/core/grpc_connection.h"
#include "app/core/preferences.h"
#include "app/core/update_controller.h"
#include "app/l10n/language_switch.h"
#include "app/l10n/locale_controller.h"
#include "app/pages/settings/settings_page.h"
#include "app/pages/settings/settings_parts.h"
#include "l10n/app_localizations.h"

#include <QComboBox>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEvent>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QPushButton>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace tessard::app {
namespace {

const QString kSim = QStringLiteral(TESSARD_BUILD_DIR "/daemon/sim/tessardd-sim");

template <typename F>
bool waitUntil(F done, int timeoutMs = 30000) {
  QElapsedTimer clock;
  clock.start();
  while (!done()) {
    if (clock.elapsed() > timeoutMs) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    // The page replaces its access and firmware cards; let the old ones go, as the event loop would.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  }
  return true;
}

class SettingsE2e : public ::testing::Test {
 protected:
  void SetUp() override {
    AppLocalizations::setCurrent(lookupAppLocalizations(QLocale(QLocale::English)));
    writePreference(QString::fromLatin1(kAutoCheckPreference), false);
    ASSERT_TRUE(dir.isValid());
  }

  void TearDown() override {
    page.reset();
    firmware.reset();
    updates.reset();
    bool done = false;
    hub.shutdownStream([&] { done = true; });
    waitUntil([&] { return done; });
    if (connection) {
      done = false;
      connection->terminate([&] { done = true; });
      waitUntil([&] { return done; });
    }
    done = false;
    daemon.stop([&] { done = true; });
    waitUntil([&] { return done; });
    qunsetenv("TESSARDD_PATH");
    qunsetenv("TESSARD_SIM_SCENARIO");
    applyAppLanguage(kFallbackLanguage);
  }

  void writeScenario(const QJsonObject& access) {
    QJsonObject scenario{{"profiles_dir", dir.filePath("profiles")},
                         {"devices", QJsonArray{QJsonObject{{"model", "pedals_basic"}}}},
                         {"device_access", access}};
    QFile file(dir.filePath("scenario.json"));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(QJsonDocument(scenario).toJson());
    file.close();
    qputenv("TESSARDD_PATH", kSim.toUtf8());
    qputenv("TESSARD_SIM_SCENARIO", file.fileName().toUtf8());
  }

  void makePage() {
    locale = std::make_unique<LocaleController>(dir.filePath("settings.ini"), nullptr);
    QObject::connect(locale.get(), &LocaleController::changed, [this] { applyAppLanguage(locale->active()); });
    updates = std::make_unique<UpdateController>(
        &hub, UpdateController::Exit{[](std::chrono::milliseconds, std::function<void()>) {}, [](int) {}});
    firmware = std::make_unique<FirmwareController>(&hub);
    SettingsPage::Context ctx;
    ctx.hub = &hub;
    ctx.updates = updates.get();
    ctx.firmware = firmware.get();
    ctx.locale = locale.get();
    page = std::make_unique<SettingsPage>(ctx);
    page->resize(1100, 680);
    page->show();
  }

  // Starts the service, asks its version, attaches the hub.
  void connectService() {
    std::optional<DaemonStartResult> result;
    daemon.start([&](const DaemonStartResult& r) { result = r; });
    ASSERT_TRUE(waitUntil([&] { return result.has_value(); }, 60000));
    ASSERT_TRUE(result->ok()) << result->errorText().toStdString();
    connection = std::make_shared<GrpcConnection>(result->handshake().port, result->handshake().token);
    std::optional<CallResult<v1::GetInfoResponse>> info;
    connection->getInfo(page.get(), [&](const CallResult<v1::GetInfoResponse>& r) { info = r; });
    ASSERT_TRUE(waitUntil([&] { return info.has_value(); }));
    ASSERT_TRUE(info->ok()) << info->errorText().toStdString();
    version = QString::fromStdString(info->value().daemon_version());
    hub.attach(connection, version);
  }

  QWidget* accessCard() const { return page->findChild<QWidget*>(QStringLiteral("accessCard")); }
  QString softwareDescription() const {
    return page->findChild<SettingCard*>(QStringLiteral("softwareCard"))->descriptionLabel()->text();
  }

  QTemporaryDir dir;
  DaemonProcess daemon;
  std::shared_ptr<GrpcConnection> connection;
  DeviceHub hub;
  std::unique_ptr<LocaleController> locale;
  std::unique_ptr<UpdateController> updates;
  std::unique_ptr<FirmwareController> firmware;
  std::unique_ptr<SettingsPage> page;
  QString version;
};

TEST_F(SettingsE2e, EnableWithAScriptedOkTurnsTheCardEnabled) {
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
  ASSERT_TRUE(waitUntil([&] { return accessCard() != nullptr; }));
  EXPECT_EQ(softwareDescription(), "Current version: " + version);
  EXPECT_EQ(accessCard()->property("form").toInt(), int(AccessForm::enable));

  auto* enable = page->findChild<QPushButton*>(QStringLiteral("enableButton"));
  ASSERT_NE(enable, nullptr);
  enable->click();
  ASSERT_TRUE(waitUntil([&] {
    auto* b = page->findChild<QPushButton*>(QStringLiteral("enableButton"));
    return page->enabling() && b && !b->isEnabled();
  }));
  ASSERT_TRUE(waitUntil([&] { return !page->enabling(); }, 30000));
  ASSERT_TRUE(waitUntil([&] { return accessCard() && accessCard()->property("form").toInt() == int(AccessForm::enabled); }));
  EXPECT_EQ(page->findChild<QLabel*>(QStringLiteral("accessEnabled"))->text(), "Enabled");

  // German re-texts the page.
  auto* box = page->findChild<QComboBox*>(QStringLiteral("languageBox"));
  box->setCurrentIndex(0);
  emit box->activated(0);
  ASSERT_TRUE(waitUntil([&] { return page->findChild<QLabel*>(QStringLiteral("settingsTitle"))->text() == "Einstellungen"; }));
  EXPECT_EQ(softwareDescription(), AppLocalizations::of(page.get()).settingsSoftwareUpdateCurrent(version));
  EXPECT_NE(softwareDescription(), "Current version: " + version);
}

TEST_F(SettingsE2e, TheCopyFormFollowsTheScriptedStatus) {
  writeScenario(QJsonObject{{"supported", true}, {"manual_command", "sudo install-rule"}});
  makePage();
  ASSERT_NO_FATAL_FAILURE(connectService());
  ASSERT_TRUE(waitUntil([&] { return accessCard() != nullptr; }));
  EXPECT_EQ(accessCard()->property("form").toInt(), int(AccessForm::copy));
  ASSERT_TRUE(page->access().has_value());
  EXPECT_EQ(page->access()->manual_command(), "sudo install-rule");
}

TEST_F(SettingsE2e, NotSupportedHidesTheSection) {
  writeScenario(QJsonObject{{"supported", false}});
  makePage();
  ASSERT_NO_FATAL_FAILURE(connectService());
  ASSERT_TRUE(waitUntil([&] { return page->access().has_value(); }));
  EXPECT_FALSE(page->findChild<QWidget*>(QStringLiteral("accessSection"))->isVisibleTo(page.get()));
}

}  // namespace
}  // namespace tessard::app
