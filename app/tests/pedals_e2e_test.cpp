// The pedals page against tessardd-sim, offscreen: the start screen brings the service up, the
// page follows the simulated DAC pedal set, and what the page does is read back from the sim's
// state dump (control pipe "state <file>"). Every wait polls with a deadline.
#include "app/core/device_hub.h"
#include "app/core/grpc_transport.h"
#include "app/pages/home/connection_screen.h"
#include "app/pages/pedals/pedals_page.h"
#include "app/tests/support/language.h"
#include "app/tests/support/mouse.h"
#include "app/tests/support/sim_rig.h"
#include "app/widgets/analog_settings_dialog.h"
#include "app/widgets/calibration_dialog.h"
#include "app/widgets/device_gate.h"
#include "app/widgets/device_toolbar.h"
#include "app/widgets/profile_toolbar.h"
#include "app/widgets/value_controls.h"

#include <QComboBox>
#include <QJsonArray>
#include <QJsonObject>
#include <QPushButton>

#include <gtest/gtest.h>

namespace tessard::app {
namespace {

// Drives the pedals page through its own widgets and checks both ends: what the controller and
// model hold, and what the simulated device reports. Each test gets a fresh rig, start screen and
// page; SetUp brings them up in that order and hands the rig's hub to both. A test then emits a
// control's signal, clicks a button or sends a control line. Since the effect arrives later, it
// polls with simWait for the page's side and waitForState for the device's.
class PedalsE2e : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { test::useEnglish(); }
  void SetUp() override {
    if (!SimRig::simBuilt())
      GTEST_SKIP() << "tessardd-sim is not built: " << SimRig::simPath().toStdString();
    const QString error = _rig.useScenario(SimRig::demoScenario());
    ASSERT_TRUE(error.isEmpty()) << error.toStdString();
    _screen = std::make_unique<ConnectionScreen>(_rig.hub(), nullptr, grpcConnectionFactory());
    ASSERT_TRUE(simWait([&] { return _screen->phase() == DaemonPhase::connected; }));
    _page = std::make_unique<PedalsPage>(_rig.hub());
    _page->resize(1380, 740);
    _page->show();
    // The test bodies use the device's config and the page's controls at once, so setup ends only
    // when the controller shows a device.
    ASSERT_TRUE(simWait([&] { return _page->state()->controller()->isShown(); }));
  }
  void TearDown() override {
    _page.reset();
    // TearDown also runs after a skipped or failed SetUp, when there may be no screen yet.
    if (_screen) {
      bool done = false;
      // Teardown reports its end through a callback, so the screen is kept while the wait runs
      // rather than destroyed straight after the call.
      _screen->state().teardown([&] { done = true; });
      simWait([&] { return done; });
      _screen.reset();
    }
  }
  bool control(const QByteArray& line) { return _rig.control(line); }
  // The first device's state, freshly dumped.
  QJsonObject pedals() {
    const QJsonArray all = _rig.dumpState();
    // An empty dump gives an empty object, so a polling predicate reads defaults and tries again.
    return all.isEmpty() ? QJsonObject{} : all.first().toObject();
  }
  template <typename F>
  bool waitForState(F ok) {
    // Each poll takes a new dump, and all conditions in one predicate are judged on that same
    // snapshot.
    return simWait([&] { return ok(pedals()); });
  }
  static int brakeBottom(const QJsonObject& config) {
    // A key missing anywhere on the path ends in -1, which can't be mistaken for a dead zone of 0.
    return config["pedals"].toObject()["brake"].toObject()["bottom_dz"].toInt(-1);
  }

  // Declared first so that it is destroyed last: the screen and the page both hold its hub.
  SimRig _rig;
  std::unique_ptr<ConnectionScreen> _screen;
  std::unique_ptr<PedalsPage> _page;
};

TEST_F(PedalsE2e, ABrakeDeadZoneReachesTheDeviceAndApplySavesIt) {
  const int commits = pedals()["commits"].toInt();
  emit _page->card(PedalAxis::brake)->bottomDeadzone()->changed(23);
  // The edit must reach the running config before Apply is clicked; the saved config is checked
  // separately below.
  EXPECT_TRUE(
      waitForState([](const QJsonObject& s) { return brakeBottom(s["config"].toObject()) == 23; }));
  _page->toolbar()->applyButton()->click();
  // The count is compared with the one taken before the edit, so an earlier commit can't satisfy
  // this.
  EXPECT_TRUE(waitForState([&](const QJsonObject& s) {
    return s["commits"].toInt() > commits && brakeBottom(s["saved_config"].toObject()) == 23;
  }));
  EXPECT_TRUE(simWait([&] { return !_page->state()->controller()->dirty(); }));
}

TEST_F(PedalsE2e, ASavedProfileIsListed) {
  _page->state()->controller()->saveProfile("Race");
  EXPECT_TRUE(simWait([&] { return _page->state()->controller()->profiles().contains("Race"); }));
  EXPECT_EQ(_page->state()->controller()->activeProfile(), "Race");
}

// Two stored profiles picked in turn with the pointer from the open drop-down, 30 times: each pick
// loads that profile's values from the service, and the program never ends on the way.
TEST_F(PedalsE2e, PickingStoredProfilesAgainAndAgainLoadsEachOne) {
  DevicePageController* pattern = _page->state()->controller();
  const struct {
    QString name;
    int bottom;
  } stored[] = {{QStringLiteral("Case"), 11}, {QStringLiteral("Track"), 22}};
  // Waiting for each save keeps the next edit out of it: Case must be stored with 11 before 22 is
  // set.
  for (const auto& p : stored) {
    emit _page->card(PedalAxis::brake)->bottomDeadzone()->changed(p.bottom);
    pattern->saveProfile(p.name);
    ASSERT_TRUE(simWait([&] {
      return pattern->activeProfile() == p.name && pattern->profiles().contains(p.name);
    })) << p.name.toStdString();
  }
  QComboBox* box = _page->profileBar()->dropdown();
  for (int i = 0; i < 30; ++i) {
    // Track is active after the loop above, so starting with Case (i = 0, then Track at i = 1)
    // makes every pick a real change.
    const auto& p = stored[i % 2];
    ASSERT_TRUE(test::pickFromDropdown(box, static_cast<int>(pattern->profiles().indexOf(p.name))))
        << "pick " << i;
    // The name alone wouldn't show that the values were loaded; 11 or 22 in the model tells which
    // profile they came from.
    ASSERT_TRUE(simWait([&] {
      return pattern->activeProfile() == p.name &&
             _page->state()->model().brake.bottomDz == p.bottom;
    })) << "pick " << i << " of " << p.name.toStdString();
  }
}

TEST_F(PedalsE2e, CalibrateStartsAndStops) {
  const QJsonObject before = pedals();
  _page->toolbar()->calibrateButton()->click();
  // The pointer turns null when the dialog is destroyed, which is how the wait after Finish sees
  // it close.
  QPointer<CalibrationDialog> dialog = _page->calibrationDialog();
  ASSERT_FALSE(dialog.isNull());
  dialog->startButton()->click();
  ASSERT_TRUE(
      simWait([&] { return dialog && dialog->phase() == CalibrationDialog::Phase::measuring; }));
  EXPECT_TRUE(waitForState([&](const QJsonObject& s) {
    return s["calibration_starts"].toInt() > before["calibration_starts"].toInt();
  }));
  dialog->finishButton()->click();
  EXPECT_TRUE(simWait([&] { return dialog.isNull(); }));
  EXPECT_TRUE(waitForState([&](const QJsonObject& s) {
    return s["calibration_stops"].toInt() > before["calibration_stops"].toInt();
  }));
}

TEST_F(PedalsE2e, AnAnalogueEditReachesTheDeviceAndCancelRestoresIt) {
  // 1 enabled, 0 disabled, -1 no channel A.
  auto dacEnable = [](const QJsonObject& s) -> int {
    const QJsonArray dac = s["config"].toObject()["pedals"].toObject()["dac"].toArray();
    if (dac.isEmpty()) return -1;
    return dac.at(0).toObject().value("enable").toBool() ? 1 : 0;
  };
  // The click below toggles the switch, so it disables the output only if the device starts at 1.
  ASSERT_TRUE(waitForState([&](const QJsonObject& s) { return dacEnable(s) == 1; }));
  ASSERT_FALSE(_page->toolbar()->analogSettingsButton()->isHidden());
  _page->toolbar()->analogSettingsButton()->click();
  QPointer<AnalogSettingsDialog> dialog = _page->analogDialog();
  ASSERT_FALSE(dialog.isNull());
  dialog->enableSwitch()->click();
  // The change reaches the device while the dialog is still open, so Cancel has to write the old
  // value back, not just drop the edit.
  EXPECT_TRUE(waitForState([&](const QJsonObject& s) { return dacEnable(s) == 0; }));
  dialog->cancelButton()->click();
  EXPECT_TRUE(waitForState([&](const QJsonObject& s) { return dacEnable(s) == 1; }));
  EXPECT_FALSE(_page->state()->controller()->dirty());
}

TEST_F(PedalsE2e, UnplugGatesAndPlugReloadsClean) {
  emit _page->card(PedalAxis::brake)->bottomDeadzone()->changed(31);
  ASSERT_TRUE(control("unplug pedals_dac"));
  EXPECT_TRUE(simWait([&] { return !_page->gate()->connected(); }));
  ASSERT_TRUE(control("plug pedals_dac"));
  // The gate may open before the load has finished, so both are awaited before the dirty flag is
  // read.
  EXPECT_TRUE(simWait(
      [&] { return _page->gate()->connected() && !_page->state()->controller()->isLoading(); }));
  // The unsaved 31 from before the unplug must not count as a pending edit after the reload.
  EXPECT_FALSE(_page->state()->controller()->dirty());
}

}  // namespace
}  // namespace tessard::app
