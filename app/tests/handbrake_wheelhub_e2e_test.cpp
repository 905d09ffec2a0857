// The handbrake and wheel hub pages against tessardd-sim, offscreen: the start screen brings the
// service up with the demo scenario (a handbrake with an analogue output, the Q3 hub), and what
// the pages do is read back from the sim's state dump (control pipe "state <file>").
#include "app/core/device_hub.h"
#include "app/core/grpc_transport.h"
#include "app/pages/handbrake/handbrake_page.h"
#include "app/pages/home/connection_screen.h"
#include "app/pages/wheel_hub/wheelhub_page.h"
#include "app/tests/support/checkable_ways.h"
#include "app/tests/support/language.h"
#include "app/tests/support/sim_rig.h"
#include "app/widgets/device_toolbar.h"
#include "app/widgets/handbrake_analog_dialog.h"
#include "app/widgets/value_controls.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QPushButton>

#include <gtest/gtest.h>

namespace tessard::app {
namespace {

// Runs the handbrake and wheel hub pages side by side on one hub, with a real service behind them,
// and follows edits in both directions. Edits on a page are looked for in the simulator's dump,
// where "config" is what runs live, "saved_config" what was saved, and "commits" counts the saves.
// Changes on the device are fed in with control() and looked for in the page's model, colours or
// overlay. Nearly everything in between is asynchronous, so tests poll through simWait() or
// waitForState() and take the commit count before they act.
const QString kHandbrake = QStringLiteral("handbrake_dac");
const QString kHub = QStringLiteral("wheel_hub_q3");

class HandbrakeWheelHubE2e : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { test::useEnglish(); }
  void SetUp() override {
    if (!SimRig::simBuilt())
      GTEST_SKIP() << "tessardd-sim is not built: " << SimRig::simPath().toStdString();
    const QString error = _rig.useScenario(SimRig::demoScenario());
    ASSERT_TRUE(error.isEmpty()) << error.toStdString();
    _screen = std::make_unique<ConnectionScreen>(_rig.hub(), nullptr, grpcConnectionFactory());
    ASSERT_TRUE(simWait([&] { return _screen->phase() == DaemonPhase::connected; }));
    _handbrake = std::make_unique<HandbrakePage>(_rig.hub());
    _handbrake->resize(1380, 740);
    _handbrake->show();
    _wheel = std::make_unique<WheelHubPage>(_rig.hub());
    _wheel->resize(1380, 740);
    _wheel->show();
    // Both pages must have their device before a test body runs, even one that uses a single page;
    // an edit sent earlier would have no configuration to change.
    ASSERT_TRUE(simWait([&] {
      return _handbrake->state()->controller()->isShown() && _wheel->state()->controller()->isShown();
    }));
    ASSERT_EQ(_handbrake->state()->controller()->modelId(), QStringLiteral("handbrake_dac"));
  }
  // GoogleTest calls this even after SetUp() skipped or failed, so the screen may be null here.
  // The pages go first, then the connection is taken down and waited for, then the screen goes.
  void TearDown() override {
    _handbrake.reset();
    _wheel.reset();
    if (_screen) {
      bool done = false;
      _screen->state().teardown([&] { done = true; });
      simWait([&] { return done; });
      _screen.reset();
    }
  }
  bool control(const QByteArray& line) { return _rig.control(line); }
  // A device's state, freshly dumped.
  QJsonObject device(const QString& model) { return _rig.deviceState(model); }
  // Each try asks for a new dump, and ok gets the device's whole state, so one predicate can test
  // the commit count and the saved mode in the same snapshot.
  template <typename F>
  bool waitForState(const QString& model, F ok) {
    return simWait([&] { return ok(device(model)); });
  }
  // Takes a configuration, not the device's state, so the same helper reads both "config" and
  // "saved_config".
  static QJsonObject handbrakeOf(const QJsonObject& config) {
    return config["handbrake"].toObject();
  }
  static QJsonObject hubOf(const QJsonObject& config) { return config["wheel_hub"].toObject(); }

  SimRig _rig;
  std::unique_ptr<ConnectionScreen> _screen;
  std::unique_ptr<HandbrakePage> _handbrake;
  std::unique_ptr<WheelHubPage> _wheel;
};

TEST_F(HandbrakeWheelHubE2e, ATriggerEditReachesTheLiveConfig) {
  // The signal is raised directly instead of dragging the slider, so this covers the path from the
  // page's handler to the device, not the mouse handling.
  emit _handbrake->trigger()->slider()->changed(64);
  EXPECT_TRUE(waitForState(kHandbrake, [](const QJsonObject& s) {
    return handbrakeOf(s["config"].toObject())["button_trigger"].toInt() == 64;
  }));
}

TEST_F(HandbrakeWheelHubE2e, TheHeldButtonTurnsTheTriggerOrange) {
  // The colour follows the button flag the device reports: orange 0xFF8C00 while it is true, green
  // 0x25A995 once it is false.
  ASSERT_TRUE(control(
      R"(input handbrake_dac {"handbrake": {"value": 30000, "value_raw": 30000, "button": true}})"));
  EXPECT_TRUE(simWait([&] { return _handbrake->trigger()->sliderColor().rgba() == 0xFFFF8C00u; }));
  ASSERT_TRUE(control(
      R"(input handbrake_dac {"handbrake": {"value": 100, "value_raw": 100, "button": false}})"));
  EXPECT_TRUE(simWait([&] { return _handbrake->trigger()->sliderColor().rgba() == 0xFF25A995u; }));
}

TEST_F(HandbrakeWheelHubE2e, AnalogueSaveReachesTheSavedConfig) {
  _handbrake->toolbar()->analogSettingsButton()->click();
  // A QPointer turns null if the dialog is deleted, where a plain pointer would dangle.
  QPointer<HandbrakeAnalogDialog> dialog = _handbrake->analogDialog();
  ASSERT_FALSE(dialog.isNull());
  // Thumb position 66 becomes 2503 in the device's units. It is awaited in the live config first,
  // which shows that moving the thumb is enough to send it, and only then saved.
  emit dialog->rangeSlider()->thumbMoved(RangeThumb::upper, 66);
  EXPECT_TRUE(waitForState(kHandbrake, [](const QJsonObject& s) {
    return handbrakeOf(s["config"].toObject())["dac"].toObject()["val_max"].toInt() == 2503;
  }));
  dialog->saveButton()->click();
  EXPECT_TRUE(waitForState(kHandbrake, [](const QJsonObject& s) {
    return handbrakeOf(s["saved_config"].toObject())["dac"].toObject()["val_max"].toInt() == 2503;
  }));
  EXPECT_TRUE(simWait([&] { return !_handbrake->state()->controller()->dirty(); }));
}

TEST_F(HandbrakeWheelHubE2e, EncoderOnTheLeftSavesModeEightAndTheHubReportsIt) {
  const int commits = device(kHub)["commits"].toInt();
  emit _wheel->rotaryMode(HubSide::left)->chosen(true);
  // Exactly one more commit is required, and the new mode must be in the same dump, so a choice
  // saved twice in quick succession would not pass for one.
  EXPECT_TRUE(waitForState(kHub, [&](const QJsonObject& s) {
    return s["commits"].toInt() == commits + 1 &&
           hubOf(s["saved_config"].toObject())["mode"].toInt() == 8;
  }));
  EXPECT_TRUE(
      simWait([&] { return !_wheel->state()->toolbarDirty() && _wheel->state()->writeQuiet(); }));
  EXPECT_EQ(_wheel->state()->model().mode(), 8);
}

TEST_F(HandbrakeWheelHubE2e, TheRightRotaryModeIsCommittedHoweverItIsChosen) {
  // Puts the hub in a known mode first, so that the first step to mode 7 is a real change, and
  // waits for writes to settle so that no earlier one is counted in a step.
  ASSERT_TRUE(control(
      R"(input wheel_hub_q3 {"wheel_hub": {"mode": 3, "led_state": true, "led_brightness": 5}})"));
  ASSERT_TRUE(simWait(
      [&] { return _wheel->state()->model().mode() == 3 && _wheel->state()->writeQuiet(); }));
  // Encoder by an assistive Toggle, Absolute by Space, Encoder by a click: one commit each.
  struct Step {
    test::CheckWay way;
    int option;
    int mode;
  };
  // The modes run 7, 3, 7, so each step differs from the one before; choosing the option already
  // set would give no commit to wait for.
  for (const Step& step : {Step{test::CheckWay::toggle, 1, 7}, Step{test::CheckWay::space, 0, 3},
                           Step{test::CheckWay::click, 1, 7}}) {
    SCOPED_TRACE(test::checkWayName(step.way));
    // Read again in each step, since the step before has raised it.
    const int commits = device(kHub)["commits"].toInt();
    test::useCheckable(_wheel->rotaryMode(HubSide::right)->option(step.option), step.way);
    EXPECT_TRUE(waitForState(kHub, [&](const QJsonObject& s) {
      return s["commits"].toInt() == commits + 1 &&
             hubOf(s["saved_config"].toObject())["mode"].toInt() == step.mode;
    }));
    // The hub reports the mode it now runs, and the page shows it clean.
    EXPECT_TRUE(
        simWait([&] { return !_wheel->state()->toolbarDirty() && _wheel->state()->writeQuiet(); }));
    EXPECT_EQ(_wheel->state()->model().mode(), step.mode);
    EXPECT_EQ(_wheel->rotaryMode(HubSide::right)->option(1)->isChecked(), step.mode == 7);
    // Checked again after the page has gone quiet, to catch a second commit that arrived after the
    // first was seen.
    EXPECT_EQ(device(kHub)["commits"].toInt(), commits + 1);
  }
}

TEST_F(HandbrakeWheelHubE2e, LedOffArrivesLiveWithoutACommit) {
  const int commits = device(kHub)["commits"].toInt();
  _wheel->ledSwitch()->click();
  ASSERT_FALSE(_wheel->state()->model().ledOn);
  EXPECT_TRUE(waitForState(kHub, [](const QJsonObject& s) {
    // The default of true makes a missing led_state count as still on, so the wait ends only on an
    // explicit false.
    return !hubOf(s["config"].toObject())["led_state"].toBool(true);
  }));
  // The live value has arrived by now, so an unchanged count shows it got there without a save.
  // The toolbar stays dirty because the saved configuration still differs.
  EXPECT_EQ(device(kHub)["commits"].toInt(), commits);
  EXPECT_TRUE(_wheel->state()->toolbarDirty());
}

TEST_F(HandbrakeWheelHubE2e, AModeChangedOnTheHubIsTakenAndClean) {
  // The change comes from the hub here, so the page has to adopt it as the new state and not show
  // it as an unsaved edit.
  ASSERT_TRUE(control(R"(input wheel_hub_q3 {"wheel_hub": {"mode": 3}})"));
  EXPECT_TRUE(simWait([&] { return _wheel->state()->model().mode() == 3; }));
  EXPECT_FALSE(_wheel->state()->toolbarDirty());
}

TEST_F(HandbrakeWheelHubE2e, ButtonBitsLightTheOverlay) {
  // Only the button bits are sent: 1 is bit 0, and the overlay's low word must equal it exactly,
  // with no other bit lit.
  ASSERT_TRUE(control(R"(input wheel_hub_q3 {"wheel_hub": {"buttons_low": 1}})"));
  EXPECT_TRUE(simWait([&] { return _wheel->stage()->overlay()->frame().low == 1u; }));
  // The hub's own settings stayed.
  EXPECT_FALSE(_wheel->state()->toolbarDirty());
}

}  // namespace
}  // namespace tessard::app
