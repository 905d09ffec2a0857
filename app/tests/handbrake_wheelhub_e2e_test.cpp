// The handbrake and wheel hub pages against tessardd-sim, offscreen: the start screen brings the
// service up with the demo scenario (a handbrake with an analogue output, the Q3 hub), and what
// the pages do is read back from the sim's state dump (control pipe "state <file>").
#include "app/core/device_hub.h"
#include "app/pages/handbrake/handbrake_page.h"
#include "app/pages/home/connection_screen.h"
#include "app/pages/wheelhub/wheelhub_page.h"
#include "app/widgets/device_controls.h"
#include "app/widgets/handbrake_analog_dialog.h"
#include "app/widgets/value_controls.h"
#include "l10n/app_localizations.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLocale>
#include <QPushButton>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

namespace tessard::app {
namespace {

const QString kSim = QStringLiteral(TESSARD_BUILD_DIR "/daemon/sim/tessardd-sim");
const QString kDemo = QStringLiteral(TESSARD_SOURCE_DIR "/daemon/sim/scenarios/app_demo.json");
const QString kHandbrake = QStringLiteral("handbrake_dac");
const QString kHub = QStringLiteral("wheel_hub_q3");

template <typename F>
bool waitUntil(F done, int timeoutMs = 20000) {
  QElapsedTimer clock;
  clock.start();
  while (!done()) {
    if (clock.elapsed() > timeoutMs) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  }
  return true;
}

class HandbrakeWheelHubE2e : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    AppLocalizations::setCurrent(std::shared_ptr<const AppLocalizations>(lookupAppLocalizations(QLocale("en"))));
  }
  void SetUp() override {
    if (!QFileInfo(kSim).isExecutable()) GTEST_SKIP() << "tessardd-sim is not built: " << kSim.toStdString();
    QFile demo(kDemo);
    ASSERT_TRUE(demo.open(QIODevice::ReadOnly));
    QJsonObject scenario = QJsonDocument::fromJson(demo.readAll()).object();
    _control = _dir.filePath("control");
    scenario["control"] = _control;
    scenario["profiles_dir"] = _dir.filePath("profiles");
    QFile file(_dir.filePath("scenario.json"));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(QJsonDocument(scenario).toJson());
    file.close();
    qputenv("TESSARDD_PATH", kSim.toUtf8());
    qputenv("TESSARD_SIM", kSim.toUtf8());
    qputenv("TESSARD_SIM_SCENARIO", file.fileName().toUtf8());
    _screen = std::make_unique<ConnectionScreen>(&_hub);
    ASSERT_TRUE(waitUntil([&] { return _screen->phase() == DaemonPhase::connected; }));
    _handbrake = std::make_unique<HandbrakePage>(&_hub);
    _handbrake->resize(1380, 740);
    _handbrake->show();
    _wheel = std::make_unique<WheelHubPage>(&_hub);
    _wheel->resize(1380, 740);
    _wheel->show();
    ASSERT_TRUE(waitUntil([&] {
      return _handbrake->state()->pattern()->isShown() && _wheel->state()->pattern()->isShown();
    }));
    ASSERT_EQ(_handbrake->state()->pattern()->modelId(), QStringLiteral("handbrake_dac"));
  }
  void TearDown() override {
    _handbrake.reset();
    _wheel.reset();
    if (_screen) {
      bool done = false;
      _screen->state().teardown([&] { done = true; });
      waitUntil([&] { return done; });
      _screen.reset();
    }
    qunsetenv("TESSARDD_PATH");
    qunsetenv("TESSARD_SIM");
    qunsetenv("TESSARD_SIM_SCENARIO");
  }
  bool control(const QByteArray& line) {
    int fd = -1;
    if (!waitUntil([&] {
          fd = ::open(_control.toLocal8Bit().constData(), O_WRONLY | O_NONBLOCK);
          return fd >= 0;
        }))
      return false;
    const QByteArray text = line + '\n';
    const bool ok = ::write(fd, text.constData(), static_cast<size_t>(text.size())) == text.size();
    ::close(fd);
    return ok;
  }
  // A device's state, freshly dumped.
  QJsonObject device(const QString& model) {
    const QString file = _dir.filePath(QStringLiteral("state%1.json").arg(++_dumps));
    if (!control("state " + file.toUtf8())) return {};
    QJsonObject out;
    waitUntil([&] {
      QFile f(file);
      if (!f.open(QIODevice::ReadOnly)) return false;
      const QJsonArray all = QJsonDocument::fromJson(f.readAll()).array();
      for (const auto& d : all)
        if (d.toObject()["model"].toString() == model) {
          out = d.toObject();
          return true;
        }
      return false;
    }, 5000);
    return out;
  }
  template <typename F>
  bool waitForState(const QString& model, F ok) {
    return waitUntil([&] { return ok(device(model)); });
  }
  static QJsonObject handbrakeOf(const QJsonObject& config) { return config["handbrake"].toObject(); }
  static QJsonObject hubOf(const QJsonObject& config) { return config["wheel_hub"].toObject(); }

  QTemporaryDir _dir;
  QString _control;
  int _dumps = 0;
  DeviceHub _hub;
  std::unique_ptr<ConnectionScreen> _screen;
  std::unique_ptr<HandbrakePage> _handbrake;
  std::unique_ptr<WheelHubPage> _wheel;
};

TEST_F(HandbrakeWheelHubE2e, ATriggerEditReachesTheLiveConfig) {
  emit _handbrake->trigger()->slider()->changed(64);
  EXPECT_TRUE(waitForState(kHandbrake, [](const QJsonObject& s) {
    return handbrakeOf(s["config"].toObject())["button_trigger"].toInt() == 64;
  }));
}

TEST_F(HandbrakeWheelHubE2e, TheHeldButtonTurnsTheTriggerOrange) {
  ASSERT_TRUE(control(R"(input handbrake_dac {"handbrake": {"value": 30000, "value_raw": 30000, "button": true}})"));
  EXPECT_TRUE(waitUntil([&] { return _handbrake->trigger()->sliderColor().rgba() == 0xFFFF8C00u; }));
  ASSERT_TRUE(control(R"(input handbrake_dac {"handbrake": {"value": 100, "value_raw": 100, "button": false}})"));
  EXPECT_TRUE(waitUntil([&] { return _handbrake->trigger()->sliderColor().rgba() == 0xFF25A995u; }));
}

TEST_F(HandbrakeWheelHubE2e, AnalogueSaveReachesTheSavedConfig) {
  _handbrake->toolbar()->analogSettingsButton()->click();
  QPointer<HandbrakeAnalogDialog> dialog = _handbrake->analogDialog();
  ASSERT_FALSE(dialog.isNull());
  emit dialog->rangeSlider()->thumbMoved(RangeThumb::upper, 66);
  EXPECT_TRUE(waitForState(kHandbrake, [](const QJsonObject& s) {
    return handbrakeOf(s["config"].toObject())["dac"].toObject()["val_max"].toInt() == 2503;
  }));
  dialog->saveButton()->click();
  EXPECT_TRUE(waitForState(kHandbrake, [](const QJsonObject& s) {
    return handbrakeOf(s["saved_config"].toObject())["dac"].toObject()["val_max"].toInt() == 2503;
  }));
  EXPECT_TRUE(waitUntil([&] { return !_handbrake->state()->pattern()->dirty(); }));
}

TEST_F(HandbrakeWheelHubE2e, EncoderOnTheLeftSavesModeEightAndTheHubReportsIt) {
  const int commits = device(kHub)["commits"].toInt();
  emit _wheel->rotaryMode(HubSide::left)->chosen(true);
  EXPECT_TRUE(waitForState(kHub, [&](const QJsonObject& s) {
    return s["commits"].toInt() == commits + 1 && hubOf(s["saved_config"].toObject())["mode"].toInt() == 8;
  }));
  EXPECT_TRUE(waitUntil([&] { return !_wheel->state()->toolbarDirty() && _wheel->state()->writeQuiet(); }));
  EXPECT_EQ(_wheel->state()->model().mode(), 8);
}

TEST_F(HandbrakeWheelHubE2e, LedOffArrivesLiveWithoutACommit) {
  const int commits = device(kHub)["commits"].toInt();
  _wheel->ledSwitch()->click();
  ASSERT_FALSE(_wheel->state()->model().ledOn);
  EXPECT_TRUE(waitForState(kHub, [](const QJsonObject& s) {
    return !hubOf(s["config"].toObject())["led_state"].toBool(true);
  }));
  EXPECT_EQ(device(kHub)["commits"].toInt(), commits);
  EXPECT_TRUE(_wheel->state()->toolbarDirty());
}

TEST_F(HandbrakeWheelHubE2e, AModeChangedOnTheHubIsTakenAndClean) {
  ASSERT_TRUE(control(R"(input wheel_hub_q3 {"wheel_hub": {"mode": 3}})"));
  EXPECT_TRUE(waitUntil([&] { return _wheel->state()->model().mode() == 3; }));
  EXPECT_FALSE(_wheel->state()->toolbarDirty());
}

TEST_F(HandbrakeWheelHubE2e, ButtonBitsLightTheOverlay) {
  ASSERT_TRUE(control(R"(input wheel_hub_q3 {"wheel_hub": {"buttons_low": 1}})"));
  EXPECT_TRUE(waitUntil([&] { return _wheel->stage()->overlay()->frame().low == 1u; }));
  // The hub's own settings stayed.
  EXPECT_FALSE(_wheel->state()->toolbarDirty());
}

}  // namespace
}  // namespace tessard::app
