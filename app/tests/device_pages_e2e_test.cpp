// The button box, haptics and LED controller pages against tessardd-sim, offscreen: the start
// screen brings the service up with a scenario of the three devices (the box on slot 3 with its
// stored profile 3-Race), and what the pages send is read back from the sim's state dump.
// Every wait polls with a deadline.
#include "app/core/device_hub.h"
#include "app/pages/button_box/button_box_page.h"
#include "app/pages/haptics/haptics_page.h"
#include "app/pages/home/connection_screen.h"
#include "app/pages/led_controller/led_controller_page.h"
#include "app/widgets/device_controls.h"
#include "l10n/app_localizations.h"

#include <QCoreApplication>
#include <QDirIterator>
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

QJsonObject boxConfig(int slot) {
  QJsonArray colors;
  for (int i = 0; i < 29; ++i) colors << 0x102030;
  return QJsonObject{{"button_box", QJsonObject{{"brightness", 100}, {"slot_index", slot}, {"colors", colors}}}};
}

class DevicePagesE2e : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    AppLocalizations::setCurrent(std::shared_ptr<const AppLocalizations>(lookupAppLocalizations(QLocale("en"))));
  }
  void start(int slot, bool withProfile) {
    if (!QFileInfo(kSim).isExecutable()) GTEST_SKIP() << "tessardd-sim is not built: " << kSim.toStdString();
    _control = _dir.filePath("control");
    QJsonObject scenario{
        {"control", _control},
        {"profiles_dir", _dir.filePath("profiles")},
        {"devices", QJsonArray{QJsonObject{{"model", "button_box_legacy"}, {"config", boxConfig(slot)}},
                               QJsonObject{{"model", "immersion_box_vt4"}},
                               QJsonObject{{"model", "led_controller_mrp5"}}}},
    };
    if (withProfile)
      scenario["profiles"] = QJsonArray{
          QJsonObject{{"model", "button_box_legacy"}, {"name", "3-Race"}, {"config", boxConfig(255)}}};
    QFile file(_dir.filePath("scenario.json"));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(QJsonDocument(scenario).toJson());
    file.close();
    qputenv("TESSARDD_PATH", kSim.toUtf8());
    qputenv("TESSARD_SIM", kSim.toUtf8());
    qputenv("TESSARD_SIM_SCENARIO", file.fileName().toUtf8());
    _screen = std::make_unique<ConnectionScreen>(&_hub);
    ASSERT_TRUE(waitUntil([&] { return _screen->phase() == DaemonPhase::connected; }));
  }
  void TearDown() override {
    _box.reset();
    _haptics.reset();
    _leds.reset();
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
  // Device i's state, freshly dumped.
  QJsonObject device(int i) {
    const QString file = _dir.filePath(QStringLiteral("state%1.json").arg(++_dumps));
    if (!control("state " + file.toUtf8())) return {};
    QJsonObject out;
    waitUntil([&] {
      QFile f(file);
      if (!f.open(QIODevice::ReadOnly)) return false;
      const QJsonArray all = QJsonDocument::fromJson(f.readAll()).array();
      if (all.size() <= i) return false;
      out = all.at(i).toObject();
      return true;
    }, 5000);
    return out;
  }
  QStringList tests(int i) {
    QStringList out;
    for (const QJsonValue& v : device(i)["tests"].toArray()) out << v.toString();
    return out;
  }
  QByteArray profileFile() {
    QDirIterator it(_dir.filePath("profiles"), QDir::Files, QDirIterator::Subdirectories);
    while (it.hasNext()) {
      const QString path = it.next();
      if (path.contains(QLatin1String("3-Race"))) {
        QFile f(path);
        if (f.open(QIODevice::ReadOnly)) return f.readAll();
      }
    }
    return {};
  }

  QTemporaryDir _dir;
  QString _control;
  int _dumps = 0;
  DeviceHub _hub;
  std::unique_ptr<ConnectionScreen> _screen;
  std::unique_ptr<ButtonBoxPage> _box;
  std::unique_ptr<HapticsPage> _haptics;
  std::unique_ptr<LedControllerPage> _leds;
};

TEST_F(DevicePagesE2e, ButtonBoxColoursGoLiveAndApplyCommitsSlot3) {
  start(3, true);
  _box = std::make_unique<ButtonBoxPage>(&_hub);
  _box->resize(1380, 740);
  _box->show();
  ASSERT_TRUE(waitUntil([&] { return _box->state()->pattern()->isShown(); }));
  EXPECT_EQ(_box->state()->pattern()->activeProfile(), "3-Race");
  EXPECT_EQ(_box->state()->targetSlot(), 3);
  const QByteArray fileBefore = profileFile();
  ASSERT_FALSE(fileBefore.isEmpty());
  const int commits = device(0)["commits"].toInt();
  _box->state()->setSetAll(true);
  _box->state()->applyColor(0xFF0000FF);
  EXPECT_TRUE(waitUntil([&] { return device(0)["colors"].toArray().at(5).toString() == "#0000FF"; }));
  ASSERT_TRUE(_box->toolbar()->applyButton()->isEnabled());
  _box->toolbar()->applyButton()->click();
  EXPECT_TRUE(waitUntil([&] { return device(0)["commits"].toInt() > commits; }));
  EXPECT_TRUE(waitUntil([&] { return !_box->state()->model().dirty(); }));
  EXPECT_NE(profileFile(), fileBefore);
}

TEST_F(DevicePagesE2e, DefaultButtonBoxKeepsApplyDisabled) {
  start(255, false);
  _box = std::make_unique<ButtonBoxPage>(&_hub);
  _box->show();
  ASSERT_TRUE(waitUntil([&] { return _box->state()->pattern()->isShown(); }));
  // Unscaled colours on the device: the box reads back no brightness of its own.
  _box->state()->setBrightness(100);
  _box->state()->setSetAll(true);
  _box->state()->applyColor(0xFF00FF00);
  EXPECT_TRUE(waitUntil([&] { return device(0)["colors"].toArray().at(0).toString() == "#00FF00"; }));
  EXPECT_TRUE(_box->state()->model().dirty());
  EXPECT_FALSE(_box->toolbar()->applyButton()->isEnabled());
}

TEST_F(DevicePagesE2e, HapticsTestOnChannel5SendsOneReport) {
  start(3, false);
  _haptics = std::make_unique<HapticsPage>(&_hub);
  _haptics->show();
  ASSERT_TRUE(waitUntil([&] { return _haptics->state()->pattern()->isShown(); }));
  _haptics->card(4)->testButton()->click();
  EXPECT_TRUE(waitUntil([&] { return _haptics->state()->isTesting(4); }));
  _haptics->card(4)->testButton()->click();  // within 2 s: nothing
  QStringList sent;
  EXPECT_TRUE(waitUntil([&] { return !(sent = tests(1)).isEmpty(); }));
  ASSERT_EQ(sent.size(), 1);
  // Channel 4, 30 Hz, 100 %, 2000 ms (little-endian).
  EXPECT_TRUE(sent[0].startsWith("03 06 04 1e 64 d0 07", Qt::CaseInsensitive)) << sent[0].toStdString();
}

TEST_F(DevicePagesE2e, LedPattern3OfPort1StartsThenStops) {
  start(3, false);
  _leds = std::make_unique<LedControllerPage>(&_hub);
  _leds->show();
  ASSERT_TRUE(waitUntil([&] { return _leds->state()->pattern()->isShown(); }));
  _leds->card(0)->patternButton(3)->click();
  EXPECT_TRUE(waitUntil([&] { return tests(2).size() == 1; }));
  _leds->card(0)->patternButton(3)->click();
  QStringList sent;
  EXPECT_TRUE(waitUntil([&] { return (sent = tests(2)).size() == 2; }));
  ASSERT_EQ(sent.size(), 2);
  EXPECT_TRUE(sent[0].startsWith("03 06 00 03 10 27", Qt::CaseInsensitive)) << sent[0].toStdString();
  EXPECT_TRUE(sent[1].startsWith("03 06 00 03 00 00", Qt::CaseInsensitive)) << sent[1].toStdString();
}

}  // namespace
}  // namespace tessard::app
