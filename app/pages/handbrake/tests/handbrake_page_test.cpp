// The handbrake page through its widgets on the scripted fake and a virtual clock: each card
// control writes its own field, a curve drag after a preset, Calibrate, the analogue dialog's
// switches flipped every way, and a device swap with the dialog open.
#include "app/pages/handbrake/handbrake_page.h"

#include "app/core/theme.h"
#include "app/tests/support/checkable_ways.h"
#include "app/tests/support/device_page_rig.h"
#include "app/tests/support/mouse.h"
#include "app/tests/support/replies.h"
#include "app/tests/support/theme_shots.h"
#include "app/tests/support/wait.h"
#include "app/widgets/calibration_dialog.h"
#include "app/widgets/curve_editor.h"
#include "app/widgets/device_toolbar.h"
#include "app/widgets/drag_value_field.h"
#include "app/widgets/handbrake_analog_dialog.h"
#include "app/widgets/range_handles.h"
#include "app/widgets/value_controls.h"

#include <QAccessible>
#include <QAccessibleValueInterface>
#include <QLabel>
#include <QPushButton>
#include <QTest>

#include <gtest/gtest.h>

namespace tessard::app {
namespace {

using namespace std::chrono_literals;

// Invert is left unset, which reads as false.
v1::HandbrakeDac block(quint32 lo, quint32 hi, bool enable = true) {
  v1::HandbrakeDac d;
  d.set_enable(enable);
  d.set_val_min(lo);
  d.set_val_max(hi);
  return d;
}

// The handbrakes of these tests: what their presence says and what GetConfig answers.
struct Handbrake {
  const char* id;
  // Decides whether Analog Settings is offered; the block itself comes from the next field, as the
  // two arrive in different messages.
  bool dacCapability;
  std::optional<v1::HandbrakeDac> dac;
};
const Handbrake kWithDac{"handbrake-dac", true, block(1370, 3273)};
const Handbrake kPlain{"handbrake-plain", false, std::nullopt};
// Differs from kWithDac in both codes and in enable, so a block left over from the first device
// would be noticed.
const Handbrake kOtherDac{"handbrake-dac-2", true, block(500, 3000, false)};

// A disconnected device carries no handbrake input at all, which is not the same as an input of 0.
v1::DevicePresence presence(const Handbrake& h, bool connected = true, int value = 0, int raw = 0) {
  v1::DevicePresence p;
  p.set_model_id(h.id);
  p.set_group("handbrake");
  p.set_display_name(std::string(h.id) + " name");
  p.set_connected(connected);
  p.mutable_capabilities()->set_dac(h.dacCapability);
  p.mutable_capabilities()->set_calibration(true);
  if (connected) {
    p.mutable_handbrake()->set_value(value);
    p.mutable_handbrake()->set_value_raw(raw);
  }
  return p;
}

// Max force 40 and trigger 35 differ from the defaults of HandbrakeEdit, while the dead zone,
// filter level and curve equal them. The preset is not set and loads as 0.
v1::ConfigReply configOf(const Handbrake& h) {
  v1::ConfigReply r;
  r.set_present(true);
  auto* c = r.mutable_config()->mutable_handbrake();
  c->set_max_force(40);
  c->set_bottom_dz(5);
  c->set_filter_level(20);
  c->set_button_trigger(35);
  for (int v : {0, 20, 40, 60, 80, 100}) c->add_output_curve(v);
  if (h.dac) *c->mutable_dac() = *h.dac;
  return r;
}

// A failed ASSERT returns from this helper only, so the calling test carries on with the control
// unchanged.
void setByAssistiveTool(QWidget* control, double value) {
  QAccessibleInterface* a = QAccessible::queryAccessibleInterface(control);
  ASSERT_TRUE(a && a->valueInterface());
  a->valueInterface()->setCurrentValue(value);
}

class HandbrakePageTest : public test::DevicePageRig {
 protected:
  void SetUp() override {
    test::useTheme(ThemeMode::dark);
    // The replies must be in place before the page exists, because its constructor already starts
    // the controller.
    fake.setReply(TessardMethod::ApplyConfig, test::command(true));
    fake.setReply(TessardMethod::StartCalibration, test::command(true));
    fake.setReply(TessardMethod::StopCalibration, test::command(true));
    v1::ProfileList profiles;
    profiles.add_names("Default Profile");
    fake.setReply(TessardMethod::ListProfiles, profiles);
    attach();
    // The page gets its timers from the virtual clock, so a delayed write goes out only when a
    // test advances it.
    page = std::make_unique<HandbrakePage>(&hub, nullptr, clock.factory());
    page->resize(test::pageSizeIn(test::kShotWindowSizes[0]));
    page->show();
    test::pump();
  }
  void TearDown() override {
    // A dialog is a top-level window of its own. Any that a test left open are deleted here while
    // the page still exists; the cast spares the page itself.
    for (QWidget* w : QApplication::topLevelWidgets())
      if (qobject_cast<QDialog*>(w)) delete w;
    page.reset();
  }
  void push(std::initializer_list<v1::DevicePresence> devices) {
    v1::DeviceUpdate u;
    for (const v1::DevicePresence& p : devices) *u.add_devices() = p;
    DeviceRig::push(u);
  }
  // Connects the handbrake and answers its load; the calls so far are forgotten.
  void connectDevice(const Handbrake& h) {
    // The reply comes before the presence, since seeing the device is what makes the page load its
    // config.
    fake.setReply(TessardMethod::GetConfig, configOf(h));
    push({presence(h)});
    ASSERT_EQ(page->state()->controller()->modelId(), QString(h.id));
    fake.clearCalls();
  }
  // Goes through the toolbar button as a user would, and returns null when no dialog opened.
  HandbrakeAnalogDialog* openAnalog() {
    page->toolbar()->analogSettingsButton()->click();
    test::pump();
    return page->analogDialog();
  }

  std::unique_ptr<HandbrakePage> page;
};

// Each control of the card, set as an assistive tool sets it: one live write in which exactly its
// own field changed, and the control shows the new value.
TEST_F(HandbrakePageTest, EachCardControlWritesItsOwnField) {
  connectDevice(kWithDac);
  using Field = quint32 (v1::HandbrakeConfig::*)() const;
  struct Case {
    const char* name;
    QWidget* control;
    // Read again after the write, through the control's own type, because QWidget has no common
    // value getter.
    std::function<double()> shown;
    double value;
    Field field;
  };
  // The four values are distinct, lie within each control's range and differ from the loaded 40,
  // 5, 20 and 35, so a write to the wrong field cannot pass unnoticed.
  const Case cases[] = {
      {"Max Force", page->maxForceField(),
       [this] { return double(page->maxForceField()->value()); }, 77,
       &v1::HandbrakeConfig::max_force},
      {"Bottom Deadzone", page->bottomDeadzoneSlider(),
       [this] { return page->bottomDeadzoneSlider()->value(); }, 23,
       &v1::HandbrakeConfig::bottom_dz},
      {"Accuracy Levels", page->accuracySlider(),
       [this] { return page->accuracySlider()->value(); }, 11, &v1::HandbrakeConfig::filter_level},
      {"Trigger Point", page->trigger()->slider(),
       [this] { return page->trigger()->slider()->value(); }, 61,
       &v1::HandbrakeConfig::button_trigger},
  };
  const Field fields[] = {&v1::HandbrakeConfig::max_force, &v1::HandbrakeConfig::bottom_dz,
                          &v1::HandbrakeConfig::filter_level, &v1::HandbrakeConfig::button_trigger};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fake.clearCalls();
    // Taken afresh on each turn because earlier changes stay in the model: by the second turn max
    // force is expected to be 77, not 40.
    const v1::HandbrakeConfig before = page->state()->model().handbrake.toWire();
    setByAssistiveTool(c.control, c.value);
    // Moves virtual time far enough for the live write to go out.
    clock.advance(40ms);
    test::pump();
    ASSERT_EQ(writes(false).size(), 1u);
    const v1::HandbrakeConfig& sent = writes(false)[0]->config().handbrake();
    // Checks the other three fields as well, so a control that also disturbed a neighbour would
    // fail.
    for (Field f : fields)
      EXPECT_EQ((sent.*f)(), f == c.field ? static_cast<quint32>(c.value) : (before.*f)());
    // A card edit still sends the whole config, so the analogue block must travel with it
    // unchanged.
    EXPECT_EQ(sent.dac().val_min(), kWithDac.dac->val_min());
    EXPECT_EQ(c.shown(), c.value);
  }
  // The edits were written live but differ from the baseline, so there is still something to
  // apply.
  EXPECT_TRUE(page->toolbar()->applyButton()->isEnabled());
}

// The analogue dialog's output range: each end reached with Tab and moved with the arrow keys, set
// by an assistive tool in volts, and pressed with the pointer, each writing its own code.
TEST_F(HandbrakePageTest, EachEndOfTheOutputRangeWritesItsOwnCode) {
  connectDevice(kWithDac);  // 1370..3273: between steps
  HandbrakeAnalogDialog* dialog = openAnalog();
  ASSERT_NE(dialog, nullptr);
  dialog->activateWindow();
  // Key presses and focus need an active window, so the test stops here if the dialog does not
  // become one.
  ASSERT_TRUE(QTest::qWaitForWindowActive(dialog));
  HandbrakeRangeSlider* range = dialog->rangeSlider();
  RangeHandle* low = range->handle(RangeThumb::lower);
  RangeHandle* high = range->handle(RangeThumb::upper);
  // Gives the two codes of the latest write. Calls are not cleared in between, so each check looks
  // at the last entry; with no write at all the pair is -1, -1, which none of the checks expects.
  auto written = [&] {
    clock.advance(40ms);
    const auto w = writes(false);
    if (w.empty()) return std::pair{-1, -1};
    const v1::HandbrakeDac& d = w.back()->config().handbrake().dac();
    return std::pair{int(d.val_min()), int(d.val_max())};
  };
  // Starting from the Invert switch shows that the lower handle is the next stop in the tab order.
  dialog->invertSwitch()->setFocus();
  QTest::keyClick(dialog->invertSwitch(), Qt::Key_Tab);
  ASSERT_TRUE(low->hasFocus());
  QTest::keyClick(low, Qt::Key_Right);  // 1.80 V is nearest step 36: on to step 37
  // The upper end keeps its exact 3273: moving one end does not snap the other to a step.
  EXPECT_EQ(written(), std::pair(handbrakeStepCode(37), 3273));
  QTest::keyClick(low, Qt::Key_Tab);
  ASSERT_TRUE(high->hasFocus());
  QTest::keyClick(high, Qt::Key_Left);  // 4.30 V is nearest step 86: down to step 85
  // Both ends now sit on steps, the lower one still where the earlier key press put it.
  EXPECT_EQ(written(), std::pair(handbrakeStepCode(37), handbrakeStepCode(85)));

  EXPECT_EQ(QAccessible::queryAccessibleInterface(low)->text(QAccessible::Name),
            "Output Range Minimum");
  EXPECT_EQ(QAccessible::queryAccessibleInterface(high)->text(QAccessible::Name),
            "Output Range Maximum");
  setByAssistiveTool(low, 1.0);
  // The tool speaks in volts, which are taken to the nearest step and then to that step's code.
  EXPECT_EQ(written(), std::pair(handbrakeStepCode(handbrakeNearestStep(1.0)),
                                 handbrakeStepCode(85)));
  setByAssistiveTool(high, 5.38);
  // The highest setting must reach the full code 4095, with the lower end staying at the step for
  // 1.0 V.
  EXPECT_EQ(written(), std::pair(handbrakeStepCode(handbrakeNearestStep(1.0)), 4095));

  // A press at the far left is nearest the lower handle, so that end drops to 0 and the upper one
  // stays at 4095.
  QTest::mouseClick(range, Qt::LeftButton, {}, QPoint(0, range->height() / 2));
  EXPECT_EQ(written(), std::pair(0, 4095));
  dialog->cancelButton()->click();
}

// The pedals page's rule on this page: a curve dragged after a preset is the user's own, so the
// preset is neither highlighted nor stored nor sent.
TEST_F(HandbrakePageTest, DraggingTheCurveAfterAPresetTurnsThePresetOff) {
  connectDevice(kWithDac);
  CurvePresetButton* preset = page->presets()->buttons()[2];
  const int id = preset->preset().id;
  QTest::mouseClick(preset, Qt::LeftButton, {}, preset->rect().center());
  // The page, the button and the model are checked separately: the model takes the id first, and
  // syncCard then brings it to the bar.
  EXPECT_EQ(page->presets()->selected(), id);
  EXPECT_TRUE(preset->highlighted());
  EXPECT_EQ(page->state()->model().handbrake.curvePreset, id);

  CurveEditor* curve = page->curveEditor();
  const QRectF plot = curvePlotRect(curve->width(), curve->height());
  // A copy, as the drag below changes the editor's own points.
  const QList<double> before = curve->points();
  const QPointF from = curvePointPosition(plot, 3, static_cast<int>(before.size()), before[3]);
  test::press(curve, from);
  // Screen y grows downwards, so moving 30 pixels up raises the point.
  test::drag(curve, from + QPointF(0, -30));
  test::release(curve, from + QPointF(0, -30));
  EXPECT_GT(curve->points()[3], before[3]);
  EXPECT_EQ(page->presets()->selected(), 0);
  EXPECT_FALSE(preset->highlighted());
  EXPECT_EQ(page->state()->model().handbrake.curvePreset, 0);
  clock.advance(40ms);
  test::pump();
  // A drag may produce more than one write, so only the last is compared with the final curve.
  ASSERT_FALSE(writes(false).empty());
  const v1::HandbrakeConfig& sent = writes(false).back()->config().handbrake();
  EXPECT_EQ(sent.output_curve_preset(), 0u);
  // lround rounds halves away from zero, just as the code that builds the config does.
  EXPECT_EQ(sent.output_curve(3), static_cast<quint32>(std::lround(curve->points()[3])));
}

// Calibrate: one axis, "Handbrake", reading the raw value; the page's start and measuring texts.
TEST_F(HandbrakePageTest, CalibrateMeasuresTheRawReadingOfOneAxis) {
  connectDevice(kWithDac);
  page->toolbar()->calibrateButton()->click();
  test::pump();
  CalibrationDialog* dialog = page->calibrationDialog();
  ASSERT_NE(dialog, nullptr);
  // The handbrake has a single axis, so exactly one bar is expected.
  ASSERT_EQ(dialog->bars().size(), 1u);
  EXPECT_EQ(dialog->bars()[0]->label(), "Handbrake");
  auto* start = dialog->findChild<QLabel*>("calibrationStartText");
  ASSERT_NE(start, nullptr);
  EXPECT_EQ(start->text(), "Please confirm that the handbrake has not been pulled,\nand then click "
                           "the start calibration button.");
  // The fake answers StartCalibration with success, as set up above, and the dialog then moves to
  // its measuring view.
  dialog->startButton()->click();
  test::pump();
  ASSERT_TRUE(dialog->isMeasuringView());
  EXPECT_EQ(fake.lastRequest<v1::DeviceRef>(TessardMethod::StartCalibration).model_id(),
            kWithDac.id);
  auto* measure = dialog->findChild<QLabel*>("calibrationMeasureText");
  ASSERT_NE(measure, nullptr);
  EXPECT_EQ(measure->text(), "Pull the handbrake fully to its limit.");
  // Value and raw differ widely, so a dialog reading the scaled field would show 1000 in place of
  // 43210.
  push({presence(kWithDac, true, 1000, 43210)});
  // The second reading is lower: the current value must fall to 20000 while the maximum holds at
  // 43210.
  push({presence(kWithDac, true, 900, 20000)});
  EXPECT_EQ(dialog->readings().current, std::vector<int>{20000});
  EXPECT_EQ(dialog->readings().max, std::vector<int>{43210});
  EXPECT_EQ(dialog->bars()[0]->current(), 20000);
}

// Enable and Invert flipped every way: one live write to the shown handbrake with that field
// flipped, and the page holds what the switch shows.
TEST_F(HandbrakePageTest, AnalogueSwitchesWriteOnceHoweverFlipped) {
  connectDevice(kWithDac);
  struct Switch {
    const char* name;
    // Pointers to member functions let one loop drive both switches and read the matching field of
    // the block.
    ToggleSwitch* (HandbrakeAnalogDialog::*button)() const;
    bool (v1::HandbrakeDac::*field)() const;
  };
  const Switch switches[] = {
      {"Enable", &HandbrakeAnalogDialog::enableSwitch, &v1::HandbrakeDac::enable},
      {"Invert", &HandbrakeAnalogDialog::invertSwitch, &v1::HandbrakeDac::invert}};
  for (const Switch& sw : switches) {
    for (test::CheckWay way : test::kAllCheckWays) {
      SCOPED_TRACE(std::string(sw.name) + ", " + test::checkWayName(way));
      // A fresh dialog for each way, opened from the block that the previous cancel restored.
      HandbrakeAnalogDialog* dialog = openAnalog();
      ASSERT_NE(dialog, nullptr);
      // Cleared after opening, so the single write counted below can come only from the flip.
      fake.clearCalls();
      ToggleSwitch* button = (dialog->*sw.button)();
      const bool before = button->isChecked();
      ASSERT_TRUE(test::flipCheckable(button, way));
      clock.advance(40ms);
      test::pump();
      ASSERT_EQ(writes(false).size(), 1u);
      const v1::ApplyConfigRequest& w = *writes(false)[0];
      EXPECT_EQ(w.model_id(), kWithDac.id);
      EXPECT_EQ((w.config().handbrake().dac().*sw.field)(), !before);
      EXPECT_EQ(button->isChecked(), !before);
      // Stops the test here if the block is gone, since the next check dereferences it.
      ASSERT_TRUE(page->state()->model().dac.has_value());
      EXPECT_EQ(((*page->state()->model().dac).*sw.field)(), button->isChecked());
      EXPECT_TRUE(page->toolbar()->applyButton()->isEnabled());
      // A further 200 ms gives a second write time to appear; a switch that reported one flip
      // twice would be caught here.
      clock.advance(200ms);
      test::pump();
      EXPECT_EQ(writes(false).size(), 1u);
      dialog->cancelButton()->click();
      test::pump();
      // Cancelling puts the saved block back, so the page is clean again although a changed block
      // had already been sent.
      clock.advance(40ms);
      EXPECT_FALSE(page->state()->controller()->dirty());
    }
  }
}

// A swap while the dialog is open closes it as cancelled; the new handbrake shows its own block
// (or none), clean, and every later write carries that block (or none).
TEST_F(HandbrakePageTest, ASwapClosesTheAnalogueDialogAsCancelled) {
  for (const Handbrake& next : {kPlain, kOtherDac}) {
    SCOPED_TRACE(next.id);
    // Disconnects all three first, so the second round does not begin with the first round's
    // handbrake still shown.
    push({presence(kWithDac, false), presence(kPlain, false), presence(kOtherDac, false)});
    // The assignment builds the new page before it destroys the old one, so both exist for a
    // moment; the calls made so far are dropped below.
    page = std::make_unique<HandbrakePage>(&hub, nullptr, clock.factory());
    page->show();
    fake.clearCalls();
    connectDevice(kWithDac);
    // Guarded, so that the deletion of the dialog can be seen as null; a raw pointer would be left
    // dangling.
    QPointer<HandbrakeAnalogDialog> dialog = openAnalog();
    ASSERT_TRUE(dialog);
    dialog->invertSwitch()->click();
    clock.advance(40ms);
    test::pump();
    ASSERT_EQ(writes(false).size(), 1u);
    EXPECT_EQ(writes(false)[0]->model_id(), kWithDac.id);
    dialog->enableSwitch()->click();  // owed when the swap comes
    // Only calls from the swap onwards remain, so if the owed write still went out to the old
    // device, the id check below would find it.
    fake.clearCalls();

    // As in connectDevice, the config reply must be ready before the new presence arrives.
    fake.setReply(TessardMethod::GetConfig, configOf(next));
    push({presence(kWithDac, false), presence(next)});
    ASSERT_EQ(page->state()->controller()->modelId(), QString(next.id));
    EXPECT_TRUE(dialog.isNull());
    EXPECT_EQ(page->analogDialog(), nullptr);
    EXPECT_FALSE(page->state()->controller()->dirty());
    EXPECT_FALSE(page->toolbar()->applyButton()->isEnabled());
    // For kPlain this expects no block at all, so neither the cancelled nor the edited one of the
    // first device may survive.
    EXPECT_TRUE(sameHandbrakeDac(page->state()->model().dac, next.dac));

    // 9 differs from the loaded 20, which makes the page dirty and so enables Apply.
    setByAssistiveTool(page->accuracySlider(), 9);
    clock.advance(100ms);
    test::pump();
    page->toolbar()->applyButton()->click();
    test::pump();
    ASSERT_FALSE(writes(false).empty());
    ASSERT_EQ(writes(true).size(), 1u);
    // Live and applied writes are gathered together, as both must name the new device and carry
    // its block.
    std::vector<const v1::ApplyConfigRequest*> all = writes(false);
    all.push_back(writes(true)[0]);
    for (const v1::ApplyConfigRequest* w : all) {
      EXPECT_EQ(w->model_id(), next.id);
      const v1::HandbrakeConfig& h = w->config().handbrake();
      // dac() on a message without a block returns a default one, so presence is tested first;
      // otherwise a missing block could not be told from an empty one.
      EXPECT_TRUE(sameHandbrakeDac(h.has_dac() ? std::optional(h.dac()) : std::nullopt, next.dac));
    }
    EXPECT_EQ(writes(true)[0]->config().handbrake().filter_level(), 9u);
    // Analog Settings: offered and opening the new block, or not offered at all.
    EXPECT_EQ(page->toolbar()->analogSettingsButton()->isVisibleTo(page.get()), next.dacCapability);
    // Called directly, as the button is hidden for kPlain: the page itself must refuse to open a
    // dialog without a block.
    page->analogSettings();
    test::pump();
    if (next.dac) {
      ASSERT_NE(page->analogDialog(), nullptr);
      EXPECT_EQ(page->analogDialog()->enableSwitch()->isChecked(), next.dac->enable());
      // The range text is what tells the blocks apart here: 500 to 3000 for the new device against
      // 1370 to 3273 for the first.
      EXPECT_EQ(page->analogDialog()->rangeLabel()->text(), handbrakeRangeText(*next.dac));
      page->analogDialog()->cancelButton()->click();
      test::pump();
    } else {
      EXPECT_EQ(page->analogDialog(), nullptr);
    }
  }
}

}  // namespace
}  // namespace tessard::app
