// The button box, haptics and LED controller pages against tessardd-sim, offscreen: the start
// screen brings the service up with a scenario of the three devices (the box on slot 3 with its
// stored profile 3-Race), and what the pages send is read back from the sim's state dump.
// Every wait polls with a deadline.
#include "app/core/device_hub.h"
#include "app/core/grpc_transport.h"
#include "app/pages/button_box/button_box_page.h"
#include "app/pages/haptics/haptics_page.h"
#include "app/pages/home/connection_screen.h"
#include "app/pages/led_controller/led_controller_page.h"
#include "app/tests/support/language.h"
#include "app/tests/support/sim_rig.h"
#include "app/widgets/device_toolbar.h"

#include <QDirIterator>
#include <QFile>
#include <QJsonArray>
#include <QJsonObject>
#include <QPushButton>

#include <gtest/gtest.h>

namespace tessard::app {
namespace {

// Drives three device pages end to end and looks for the effect of each action mainly in what the
// simulator recorded. start() writes the scenario, brings the service up through the connection
// screen and waits for the connected phase; a test then builds its page on the rig's hub and waits
// until the page's controller shows a device. From there it acts through the page's state or
// buttons and polls device() or tests(), which take a fresh dump on each try. TearDown() drops the
// pages before the connection that fed them.
QJsonObject boxConfig(int slot) {
  QJsonArray colors;
  for (int i = 0; i < 29; ++i) colors << 0x102030;
  return QJsonObject{
      {"button_box", QJsonObject{{"brightness", 100}, {"slot_index", slot}, {"colors", colors}}}};
}

class DevicePagesE2e : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { test::useEnglish(); }
  void start(int slot, bool withProfile) {
    if (!SimRig::simBuilt())
      GTEST_SKIP() << "tessardd-sim is not built: " << SimRig::simPath().toStdString();
    // The order here fixes the indexes the tests pass to device() and tests(): 0 is the button
    // box, 1 the haptics box, 2 the LED controller. A device put in front would shift them.
    QJsonObject scenario = SimRig::scenarioOf(
        QJsonArray{SimRig::device("button_box_legacy", QJsonObject{{"config", boxConfig(slot)}}),
                   SimRig::device("immersion_box_vt4"), SimRig::device("led_controller_mrp5")});
    // The name has to stay 3-Race: the colour test expects it as the active profile, and
    // profileFile() searches for it.
    if (withProfile)
      scenario["profiles"] = QJsonArray{QJsonObject{
          {"model", "button_box_legacy"}, {"name", "3-Race"}, {"config", boxConfig(255)}}};
    const QString error = _rig.useScenario(scenario);
    ASSERT_TRUE(error.isEmpty()) << error.toStdString();
    _screen = std::make_unique<ConnectionScreen>(_rig.hub(), nullptr, grpcConnectionFactory());
    ASSERT_TRUE(simWait([&] { return _screen->phase() == DaemonPhase::connected; }));
  }
  // The pages go while the hub and the connection still exist. teardown() reports its end through
  // a callback, so the screen is kept until done is set or the wait runs out.
  void TearDown() override {
    _box.reset();
    _haptics.reset();
    _leds.reset();
    if (_screen) {
      bool done = false;
      _screen->state().teardown([&] { done = true; });
      simWait([&] { return done; });
      _screen.reset();
    }
  }
  // Device i's state, freshly dumped.
  QJsonObject device(int i) {
    QJsonArray all;
    // Retries for up to 5 s until the dump has an entry i, so index 2 needs three entries. Failing
    // that, the caller gets an empty object, whose fields read as 0 or empty text.
    simWait([&] { return (all = _rig.dumpState()).size() > i; }, 5000);
    return all.size() > i ? all.at(i).toObject() : QJsonObject{};
  }
  QStringList tests(int i) {
    QStringList out;
    for (const QJsonValue& v : device(i)["tests"].toArray()) out << v.toString();
    return out;
  }
  // Returns the first readable file with 3-Race in its path, subfolders included. Empty bytes mean
  // no such file, so a caller has to rule that out before comparing two reads.
  QByteArray profileFile() {
    QDirIterator it(_rig.path("profiles"), QDir::Files, QDirIterator::Subdirectories);
    while (it.hasNext()) {
      const QString path = it.next();
      if (path.contains(QLatin1String("3-Race"))) {
        QFile f(path);
        if (f.open(QIODevice::ReadOnly)) return f.readAll();
      }
    }
    return {};
  }

  SimRig _rig;
  std::unique_ptr<ConnectionScreen> _screen;
  std::unique_ptr<ButtonBoxPage> _box;
  std::unique_ptr<HapticsPage> _haptics;
  std::unique_ptr<LedControllerPage> _leds;
};

TEST_F(DevicePagesE2e, ButtonBoxColoursGoLiveAndApplyCommitsSlot3) {
  start(3, true);
  _box = std::make_unique<ButtonBoxPage>(_rig.hub());
  _box->resize(1380, 740);
  _box->show();
  ASSERT_TRUE(simWait([&] { return _box->state()->controller()->isShown(); }));
  EXPECT_EQ(_box->state()->controller()->activeProfile(), "3-Race");
  EXPECT_EQ(_box->state()->targetSlot(), 3);
  const QByteArray fileBefore = profileFile();
  ASSERT_FALSE(fileBefore.isEmpty());
  // Read before the edit, so the test needs only a rise above this count, not a fixed number.
  const int commits = device(0)["commits"].toInt();
  // With set-all on, one colour goes to the whole box, so entry 5 can be checked without selecting
  // it. 0xFF0000FF is alpha FF followed by blue, which the dump shows as #0000FF.
  _box->state()->setSetAll(true);
  _box->state()->applyColor(0xFF0000FF);
  EXPECT_TRUE(simWait([&] { return device(0)["colors"].toArray().at(5).toString() == "#0000FF"; }));
  ASSERT_TRUE(_box->toolbar()->applyButton()->isEnabled());
  _box->toolbar()->applyButton()->click();
  EXPECT_TRUE(simWait([&] { return device(0)["commits"].toInt() > commits; }));
  EXPECT_TRUE(simWait([&] { return !_box->state()->model().dirty(); }));
  // Read once, without a wait: the profile must already be rewritten when the commit is counted
  // and the model is clean.
  EXPECT_NE(profileFile(), fileBefore);
}

TEST_F(DevicePagesE2e, DefaultButtonBoxKeepsApplyDisabled) {
  start(255, false);
  _box = std::make_unique<ButtonBoxPage>(_rig.hub());
  _box->show();
  ASSERT_TRUE(simWait([&] { return _box->state()->controller()->isShown(); }));
  // Unscaled colours on the device: the box reads back no brightness of its own.
  _box->state()->setBrightness(100);
  _box->state()->setSetAll(true);
  _box->state()->applyColor(0xFF00FF00);
  EXPECT_TRUE(simWait([&] { return device(0)["colors"].toArray().at(0).toString() == "#00FF00"; }));
  // The edit is live but unsaved, and Apply still stays off: on a box at slot 255 a dirty model
  // alone does not enable it.
  EXPECT_TRUE(_box->state()->model().dirty());
  EXPECT_FALSE(_box->toolbar()->applyButton()->isEnabled());
}

TEST_F(DevicePagesE2e, HapticsTestOnChannel5SendsOneReport) {
  start(3, false);
  _haptics = std::make_unique<HapticsPage>(_rig.hub());
  _haptics->show();
  ASSERT_TRUE(simWait([&] { return _haptics->state()->controller()->isShown(); }));
  // Cards count from 0, so card 4 is channel 5 and appears as 04 in the report.
  _haptics->card(4)->testButton()->click();
  EXPECT_TRUE(simWait([&] { return _haptics->state()->isTesting(4); }));
  _haptics->card(4)->testButton()->click();  // within 2 s: nothing
  QStringList sent;
  // The list that ended the wait is kept, so the size and the bytes are checked on the same dump.
  EXPECT_TRUE(simWait([&] { return !(sent = tests(1)).isEmpty(); }));
  ASSERT_EQ(sent.size(), 1);
  // Channel 4, 30 Hz, 100 %, 2000 ms (little-endian).
  EXPECT_TRUE(sent[0].startsWith("03 06 04 1e 64 d0 07", Qt::CaseInsensitive))
      << sent[0].toStdString();
}

TEST_F(DevicePagesE2e, LedPattern3OfPort1StartsThenStops) {
  start(3, false);
  _leds = std::make_unique<LedControllerPage>(_rig.hub());
  _leds->show();
  ASSERT_TRUE(simWait([&] { return _leds->state()->controller()->isShown(); }));
  _leds->card(0)->patternButton(3)->click();
  // Waiting here shows that one press sends one report, and keeps the start ahead of the stop in
  // the list.
  EXPECT_TRUE(simWait([&] { return tests(2).size() == 1; }));
  _leds->card(0)->patternButton(3)->click();
  QStringList sent;
  EXPECT_TRUE(simWait([&] { return (sent = tests(2)).size() == 2; }));
  ASSERT_EQ(sent.size(), 2);
  // Both reports carry port index 0 and pattern 3. They differ in the next two bytes: 10 27 is
  // little-endian 0x2710, or 10000, for the start, and 00 00 for the stop.
  EXPECT_TRUE(sent[0].startsWith("03 06 00 03 10 27", Qt::CaseInsensitive))
      << sent[0].toStdString();
  EXPECT_TRUE(sent[1].startsWith("03 06 00 03 00 00", Qt::CaseInsensitive))
      << sent[1].toStdString();
}

}  // namespace
}  // namespace tessard::app
