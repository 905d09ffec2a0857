// The handbrake analogue dialog: volts and codes, the 108 range steps, an untouched thumb keeping
// its code, the live copies, and Save and Cancel.
#include "app/widgets/handbrake_analog_dialog.h"

#include "app/tests/support/checkable_ways.h"
#include "app/tests/support/language.h"
#include "app/tests/support/mouse.h"

#include <QLabel>
#include <QPushButton>
#include <QSignalSpy>

#include <gtest/gtest.h>

namespace tessard::app {
namespace {

// The codes are not limited here, so a test can pass one above 4095, such as 5000.
v1::HandbrakeDac block(quint32 lo, quint32 hi, bool enable = true, bool invert = false) {
  v1::HandbrakeDac d;
  d.set_enable(enable);
  d.set_invert(invert);
  d.set_val_min(lo);
  d.set_val_max(hi);
  return d;
}

// A voltage becomes its share of 5.38 V times 4095, rounded and held within 0 to 4095: 1.80 V
// gives 1370.07 and so 1370. A step is its share of 108, so step 1 is 37.9 and becomes 38.
TEST(HandbrakeVolts, CodesOfVoltagesAndSteps) {
  struct Case {
    double volts;
    int code;
  };
  for (const Case& c : {Case{0, 0}, Case{5.38, 4095}, Case{6.0, 4095}, Case{-1, 0},
                        Case{1.80, 1370}, Case{4.30, 3273}})
    EXPECT_EQ(handbrakeVoltsToCode(c.volts), c.code) << c.volts;
  struct Step {
    int k;
    int code;
  };
  // k = 66 lies on a half: 66·4095/108 = 2502.5; through volts in floating point it gives 2502.
  for (const Step& s : {Step{0, 0}, Step{1, 38}, Step{2, 76}, Step{3, 114}, Step{36, 1365},
                        Step{66, 2503}, Step{107, 4057}, Step{108, 4095}})
    EXPECT_EQ(handbrakeStepCode(s.k), s.code) << s.k;
}

// A code turns back into volts as code times 5.38 / 4095, with no upper limit: 5000 reads 6.57V,
// although a thumb cannot go past 5.38 V.
TEST(HandbrakeVolts, RangeTextShowsTwoDecimalsOfTheUnlimitedVoltages) {
  test::useEnglish();
  EXPECT_EQ(handbrakeRangeText(block(1370, 3273)), QStringLiteral("1.80V ~ 4.30V"));
  EXPECT_EQ(handbrakeRangeText(block(0, 5000)), QStringLiteral("0.00V ~ 6.57V"));
}

TEST(HandbrakeVolts, AMovedThumbTakesItsStepAndTheOtherKeepsItsCode) {
  // The default block's codes are not steps: the upper code survives a move of the lower thumb.
  v1::HandbrakeDac d = handbrakeRangeEdit(block(1370, 3273), RangeThumb::lower, 36);
  // Step 36 is exactly 1365, and 1370 lies between it and step 37 at 1403. Rewriting both thumbs
  // from their nearest steps would therefore shift a code the user never touched.
  EXPECT_EQ(d.val_min(), 1365u);
  EXPECT_EQ(d.val_max(), 3273u);
  d = handbrakeRangeEdit(block(1370, 3273), RangeThumb::upper, 66);
  EXPECT_EQ(d.val_min(), 1370u);
  EXPECT_EQ(d.val_max(), 2503u);
  // Above 4095 the thumb sits at 5.38 V; the first range edit writes it as 4095.
  d = handbrakeRangeEdit(block(1370, 5000), RangeThumb::lower, 0);
  EXPECT_EQ(d.val_min(), 0u);
  EXPECT_EQ(d.val_max(), 4095u);
  // A thumb does not pass the other one.
  d = handbrakeRangeEdit(block(1365, 2503), RangeThumb::lower, 100);
  // Step 100 would be 3792, beyond the upper 2503. Only the order of the two codes is checked, not
  // where the stopped thumb ends up.
  EXPECT_LE(d.val_min(), d.val_max());
  d = handbrakeRangeEdit(block(1365, 2503), RangeThumb::upper, 0);
  EXPECT_LE(d.val_min(), d.val_max());
  // Only the fields of the range change.
  d = handbrakeRangeEdit(block(1370, 3273, false, true), RangeThumb::upper, 108);
  EXPECT_FALSE(d.enable());
  EXPECT_TRUE(d.invert());
  EXPECT_EQ(d.val_max(), 4095u);
}

// On a 300 pixel slider the top thumb is centred at 290, while a pointer at the very edge still
// gives step 108. A voltage above full scale is drawn at the same 290.
TEST(HandbrakeRangeSlider, StepsUnderThePointer) {
  EXPECT_EQ(HandbrakeRangeSlider::stepAt(0, 300), 0);
  EXPECT_EQ(HandbrakeRangeSlider::stepAt(300, 300), 108);
  EXPECT_EQ(HandbrakeRangeSlider::stepAt(150, 300), 54);
  EXPECT_DOUBLE_EQ(HandbrakeRangeSlider::thumbX(kDacFullScaleVolts, 300), 290);
  EXPECT_DOUBLE_EQ(HandbrakeRangeSlider::thumbX(9.0, 300), 290);
}

// The window stays hidden unless a test shows it, and it outlives the test body. The callbacks
// capture locals of that body by reference, so each test closes or deletes its dialog before
// returning.
class HandbrakeAnalogDialogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test::useEnglish();
    window.resize(1100, 680);
  }
  QWidget window;
};

TEST_F(HandbrakeAnalogDialogTest, EveryEditSendsAFreshCopyAndTheCallersBlockStays) {
  const v1::HandbrakeDac caller = block(1370, 3273);
  std::vector<v1::HandbrakeDac> live;
  // The outer optional tells whether the dialog has reported an end at all; the inner one holds
  // the block on Save and is empty on a cancel.
  std::optional<std::optional<v1::HandbrakeDac>> outcome;
  auto* dialog = HandbrakeAnalogDialog::show(
      &window, caller, [&](v1::HandbrakeDac d) { live.push_back(d); },
      [&](std::optional<v1::HandbrakeDac> r) { outcome = r; });
  EXPECT_EQ(dialog->rangeLabel()->text(), QStringLiteral("1.80V ~ 4.30V"));
  EXPECT_TRUE(dialog->enableSwitch()->isChecked());
  EXPECT_FALSE(dialog->invertSwitch()->isChecked());

  dialog->invertSwitch()->click();
  ASSERT_EQ(live.size(), 1u);
  EXPECT_TRUE(live[0].invert());
  // The signal is emitted on the slider's behalf, which tests the dialog's handling without
  // working out pointer positions.
  emit dialog->rangeSlider()->thumbMoved(RangeThumb::lower, 36);
  ASSERT_EQ(live.size(), 2u);
  EXPECT_EQ(live[1].val_min(), 1365u);
  EXPECT_EQ(live[1].val_max(), 3273u);
  EXPECT_TRUE(live[0].invert());
  EXPECT_EQ(live[0].val_min(), 1370u);  // the earlier copy is not changed by later edits
  // 1365 times 5.38 / 4095 is 1.793, so the label follows the edit from 1.80V to 1.79V.
  EXPECT_EQ(dialog->rangeLabel()->text(), QStringLiteral("1.79V ~ 4.30V"));
  // A move to the step it is on already is no edit.
  emit dialog->rangeSlider()->thumbMoved(RangeThumb::lower, 36);
  EXPECT_EQ(live.size(), 2u);

  // Save hands over the block with both edits in it, the inverted flag and the new lower code,
  // while the caller's own block keeps its old values.
  dialog->saveButton()->click();
  ASSERT_TRUE(outcome.has_value());
  ASSERT_TRUE(outcome->has_value());
  EXPECT_EQ((*outcome)->val_min(), 1365u);
  EXPECT_TRUE((*outcome)->invert());
  EXPECT_EQ(caller.val_min(), 1370u);
  EXPECT_FALSE(caller.invert());
}

// The switches show the block they were given without reporting it, and each acts once however it
// is flipped, on its own field only.
TEST_F(HandbrakeAnalogDialogTest, SwitchesActOnceHoweverFlippedAndTheirSyncReportsNothing) {
  window.show();
  std::vector<v1::HandbrakeDac> live;
  // QPointer turns null if the dialog is deleted earlier, and then the delete at the end does
  // nothing.
  QPointer<HandbrakeAnalogDialog> dialog = HandbrakeAnalogDialog::show(
      &window, block(1370, 3273, true, true), [&](v1::HandbrakeDac d) { live.push_back(d); }, {});
  EXPECT_TRUE(dialog->enableSwitch()->isChecked());
  EXPECT_TRUE(dialog->invertSwitch()->isChecked());
  EXPECT_TRUE(live.empty());

  // Pairs each switch with the getter of the field it must change and the getter of the one it
  // must leave alone.
  struct Switch {
    const char* name;
    ToggleSwitch* button;
    bool (v1::HandbrakeDac::*field)() const;
    bool (v1::HandbrakeDac::*other)() const;
  };
  const Switch switches[] = {
      {"Enable", dialog->enableSwitch(), &v1::HandbrakeDac::enable, &v1::HandbrakeDac::invert},
      {"Invert", dialog->invertSwitch(), &v1::HandbrakeDac::invert, &v1::HandbrakeDac::enable}};
  for (const Switch& sw : switches) {
    for (test::CheckWay way : test::kAllCheckWays) {
      SCOPED_TRACE(std::string(sw.name) + ", " + test::checkWayName(way));
      // The flips build on each other, so each is compared with the state just before it and not
      // with the block first given.
      const v1::HandbrakeDac before = dialog->dac();
      live.clear();
      ASSERT_TRUE(test::flipCheckable(sw.button, way));
      // Lets posted events run before counting, so that a late second report would be caught too.
      QCoreApplication::processEvents();
      ASSERT_EQ(live.size(), 1u);
      EXPECT_EQ((live[0].*sw.field)(), sw.button->isChecked());
      EXPECT_NE((live[0].*sw.field)(), (before.*sw.field)());
      EXPECT_EQ((live[0].*sw.other)(), (before.*sw.other)());
      EXPECT_EQ(live[0].val_min(), 1370u);
      EXPECT_EQ(live[0].val_max(), 3273u);
    }
  }
  delete dialog.data();
}

// The three ways are the Cancel button, Escape, and a press near the window's corner.
TEST_F(HandbrakeAnalogDialogTest, CancelEscapeAndAPressOutsideGiveNothing) {
  for (int way = 0; way < 3; ++way) {
    std::optional<std::optional<v1::HandbrakeDac>> outcome;
    auto* dialog = HandbrakeAnalogDialog::show(
        &window, block(1370, 3273), [](v1::HandbrakeDac) {},
        [&](std::optional<v1::HandbrakeDac> r) { outcome = r; });
    // An edit comes first, so there is a change that the cancel has to drop.
    dialog->enableSwitch()->click();
    if (way == 0) {
      dialog->cancelButton()->click();
    } else if (way == 1) {
      // The window is never shown in this test, so the key goes straight to the dialog instead of
      // relying on focus.
      QKeyEvent esc(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
      QCoreApplication::sendEvent(dialog, &esc);
    } else {
      // The dialog is fitted to the hidden window by hand, so that the point (2, 2) is judged
      // against a current layout.
      dialog->fitToWindow();
      test::press(dialog, QPointF(2, 2));
    }
    // The callback must have run even on a cancel; without this check, reading the inner optional
    // would be invalid.
    ASSERT_TRUE(outcome.has_value()) << way;
    EXPECT_FALSE(outcome->has_value()) << way;
  }
}

TEST_F(HandbrakeAnalogDialogTest, ACodeAboveTheRangeShowsItsThumbAtTheTopAndItsTextUnlimited) {
  std::vector<v1::HandbrakeDac> live;
  auto* dialog = HandbrakeAnalogDialog::show(
      &window, block(1370, 5000), [&](v1::HandbrakeDac d) { live.push_back(d); }, {});
  // The slider limits the code 5000 to full scale, while the label still shows its real 6.57V.
  EXPECT_DOUBLE_EQ(dialog->rangeSlider()->upper(), kDacFullScaleVolts);
  EXPECT_EQ(dialog->rangeLabel()->text(), QStringLiteral("1.80V ~ 6.57V"));
  emit dialog->rangeSlider()->thumbMoved(RangeThumb::lower, 36);
  ASSERT_EQ(live.size(), 1u);
  // Moving only the lower thumb also brings the upper code from 5000 down to 4095. Opening the
  // dialog alone reported nothing, as the single live copy shows.
  EXPECT_EQ(live[0].val_max(), 4095u);
  dialog->reject();
}

}  // namespace
}  // namespace tessard::app
