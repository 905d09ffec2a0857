// The analogue outputs dialog: volt codes and texts, tabs for the entries that exist, edits
// reported as the whole list, the unmoved handle keeping its code, Save and the ways to cancel.
#include "app/widgets/analog_settings_dialog.h"

#include "app/core/theme.h"
#include "app/tests/support/checkable_ways.h"
#include "app/tests/support/language.h"
#include "app/tests/support/wait.h"

#include <QComboBox>
#include <QLabel>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>

#include <gtest/gtest.h>

namespace tessard::app {
namespace {

// Makes n channels that are switched on, with their index as source. The codes 1474 and 3521 read
// as 1.80 V and 4.30 V, which the dialog tests expect to see.
DacList channels(int n) {
  DacList list;
  for (int i = 0; i < n; ++i) {
    v1::DacChannel c;
    c.set_source(static_cast<v1::DacSource>(i));
    c.set_enable(true);
    c.set_val_min(1474);
    c.set_val_max(3521);
    list.push_back(c);
  }
  return list;
}

TEST(AnalogMath, VoltCodes) {
  struct Case {
    double volts;
    quint32 code;
  };
  // 5 V is code 4095. 2.5 V gives 2047.5 and rounds up to 2048, 1.8 V gives 1474.2 and rounds
  // down, and volts outside 0 to 5 end at the nearest limit.
  for (const Case& c :
       std::vector<Case>{{0, 0}, {5, 4095}, {2.5, 2048}, {1.8, 1474}, {-1, 0}, {6, 4095}})
    EXPECT_EQ(voltsToCode(c.volts), c.code) << c.volts;
  struct Step {
    int step;
    quint32 code;
  };
  // A step is one percent of 4095: step 1 is 40.95, so 41. Step 86 gives 3522, one more than the
  // 3521 in channels(), so a code sent through steps and back would shift.
  for (const Step& s :
       std::vector<Step>{{0, 0}, {100, 4095}, {50, 2048}, {1, 41}, {36, 1474}, {86, 3522}, {-3, 0}})
    EXPECT_EQ(codeOfStep(s.step), s.code) << s.step;
  struct Text {
    quint32 min, max;
    const char* text;
  };
  for (const Text& t : std::vector<Text>{{1474, 3521, "1.80V ~ 4.30V"},
                                         {0, 4095, "0.00V ~ 5.00V"},
                                         {2048, 2048, "2.50V ~ 2.50V"}})
    EXPECT_EQ(analogRangeText(test::english(), t.min, t.max), t.text);
  // The step keeps its fraction: 1474 / 4095 is 35.995 percent, not a whole 36.
  EXPECT_NEAR(stepOfCode(1474), 35.995, 1e-3);
  EXPECT_EQ(analogTabCount(0), 0);
  EXPECT_EQ(analogTabCount(2), 2);
  // Five entries still give three tabs, the upper limit.
  EXPECT_EQ(analogTabCount(5), 3);
}

TEST(AnalogMath, RangeHandlesNeverCross) {
  using H = VoltRangeSlider::Handle;
  EXPECT_EQ(VoltRangeSlider::handleAt(8, 300, 36, 86), H::low);
  EXPECT_EQ(VoltRangeSlider::handleAt(290, 300, 36, 86), H::high);
  // A handle stops at the other one: low asked for 95 ends at 86, and high asked for 2 ends at 36,
  // the whole step next to 35.99. With nothing in the way, 120 ends at the top of the scale, 100.
  EXPECT_EQ(VoltRangeSlider::stepFor(H::low, 95, 36, 86.0), 86);
  EXPECT_EQ(VoltRangeSlider::stepFor(H::high, 2, 35.99, 86), 36);
  EXPECT_EQ(VoltRangeSlider::stepFor(H::high, 120, 36, 86), 100);
}

// Opens the dialog over a real window and records what it reports: live gets one list per edit,
// while outcome and doneCount keep the final answer and how often it came.
class AnalogDialogTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { test::useEnglish(); }
  void open(const DacList& list) {
    window.resize(1100, 680);
    window.show();
    dialog = AnalogSettingsDialog::show(
        &window, list, [this](const DacList& l) { live.push_back(l); },
        [this](const std::optional<DacList>& r) {
          ++doneCount;
          outcome = r;
        });
    test::pump();
  }
  // The dialog goes before the window and the members its callbacks write to. If it has already
  // closed, the QPointer is null and the delete does nothing.
  void TearDown() override { delete dialog.data(); }

  QWidget window;
  QPointer<AnalogSettingsDialog> dialog;
  std::vector<DacList> live;
  std::optional<DacList> outcome;
  int doneCount = 0;
};

TEST_F(AnalogDialogTest, TabsEditAndReportTheWholeList) {
  const DacList given = channels(3);
  open(given);
  ASSERT_EQ(dialog->tabs().size(), 3);
  EXPECT_EQ(dialog->tabs()[2]->text(), "Channel C");
  EXPECT_EQ(dialog->rangeText(), "1.80V ~ 4.30V");
  dialog->tabs()[2]->click();
  EXPECT_EQ(dialog->selected(), 2);
  EXPECT_TRUE(live.empty());  // a tab changes no channel
  dialog->invertSwitch()->click();
  ASSERT_EQ(live.size(), 1u);
  ASSERT_EQ(live[0].size(), 3u);
  EXPECT_TRUE(live[0][2].invert());
  EXPECT_FALSE(live[0][0].invert());
  EXPECT_FALSE(live[0][1].invert());
  EXPECT_FALSE(given[2].invert());  // copies: the page's list is untouched

  // The low handle to 0 V: the high one keeps its exact code.
  emit dialog->rangeSlider()->moved(VoltRangeSlider::Handle::low, 0);
  ASSERT_EQ(live.size(), 2u);
  EXPECT_EQ(live[1][2].val_min(), 0u);
  // A high code worked out again from its step would be 3522 here.
  EXPECT_EQ(live[1][2].val_max(), 3521u);
  EXPECT_EQ(dialog->rangeText(), "0.00V ~ 4.30V");
  // By pointer: a press at the far right moves the high handle to 5 V.
  auto* slider = dialog->rangeSlider();
  // One press makes one report, and the low end set before stays at 0.
  QTest::mouseClick(slider, Qt::LeftButton, {}, QPoint(slider->width() - 1, slider->height() / 2));
  ASSERT_EQ(live.size(), 3u);
  EXPECT_EQ(live[2][2].val_max(), 4095u);
  EXPECT_EQ(live[2][2].val_min(), 0u);

  // Source by the dropdown's user choice.
  dialog->sourceBox()->setCurrentIndex(1);  // a programmatic change reports nothing
  EXPECT_EQ(live.size(), 3u);
  // Emitting activated stands in for the user's pick, since setCurrentIndex does not emit it.
  emit dialog->sourceBox()->activated(1);
  ASSERT_EQ(live.size(), 4u);
  EXPECT_EQ(live[3][2].source(), v1::DAC_SOURCE_BRAKE);

  dialog->saveButton()->click();
  test::pump();
  EXPECT_EQ(doneCount, 1);
  ASSERT_TRUE(outcome.has_value());
  EXPECT_EQ(outcome->at(2).val_max(), 4095u);
  EXPECT_TRUE(outcome->at(2).invert());
}

// Each switch acts once however it is flipped, and only on its own field of the channel shown;
// showing another channel sets the switches from it and reports nothing.
TEST_F(AnalogDialogTest, SwitchesActOnceHoweverFlippedAndTheirSyncReportsNothing) {
  // The third channel differs from the first in both switches, so each change of tab has to flip
  // both, and a sync that counted as an edit would show up in live.
  DacList given = channels(3);
  given[2].set_enable(false);
  given[2].set_invert(true);
  open(given);
  dialog->tabs()[2]->click();
  EXPECT_FALSE(dialog->enableSwitch()->isChecked());
  EXPECT_TRUE(dialog->invertSwitch()->isChecked());
  dialog->tabs()[0]->click();
  EXPECT_TRUE(dialog->enableSwitch()->isChecked());
  EXPECT_FALSE(dialog->invertSwitch()->isChecked());
  EXPECT_TRUE(live.empty());

  struct Switch {
    const char* name;
    ToggleSwitch* button;
    // A pointer to the getter lets one loop check either field.
    bool (v1::DacChannel::*field)() const;
  };
  const Switch switches[] = {{"Enable", dialog->enableSwitch(), &v1::DacChannel::enable},
                             {"Invert", dialog->invertSwitch(), &v1::DacChannel::invert}};
  for (const Switch& sw : switches) {
    for (test::CheckWay way : test::kAllCheckWays) {
      SCOPED_TRACE(std::string(sw.name) + ", " + test::checkWayName(way));
      // Flips add up from one round to the next, so the state to compare with is taken anew each
      // time.
      const DacList before = dialog->channels();
      live.clear();
      ASSERT_TRUE(test::flipCheckable(sw.button, way));
      test::pump();
      ASSERT_EQ(live.size(), 1u);
      EXPECT_EQ((live[0][0].*sw.field)(), sw.button->isChecked());
      EXPECT_NE((live[0][0].*sw.field)(), (before[0].*sw.field)());
      // Comparing the serialized bytes covers every field of the two channels that are not shown.
      for (size_t i : {1u, 2u})
        EXPECT_EQ(live[0][i].SerializeAsString(), before[i].SerializeAsString()) << i;
    }
  }
}

TEST_F(AnalogDialogTest, CancelEscapeAndAPressOutsideEndWithoutAResult) {
  for (int way = 0; way < 3; ++way) {
    SCOPED_TRACE(way);
    doneCount = 0;
    // Starts with a value on purpose: only a callback that brings no result can empty it, so the
    // check below cannot pass by default.
    outcome = DacList{};
    open(channels(3));
    dialog->enableSwitch()->click();
    // live is not cleared between the rounds, so the newest report is the last one.
    EXPECT_FALSE(live.back()[0].enable());
    if (way == 0) dialog->cancelButton()->click();
    if (way == 1) QTest::keyClick(dialog, Qt::Key_Escape);
    if (way == 2) QTest::mouseClick(dialog, Qt::LeftButton, {}, QPoint(4, 4));
    test::pump();
    EXPECT_EQ(doneCount, 1);
    EXPECT_FALSE(outcome.has_value());
    EXPECT_TRUE(dialog.isNull());
  }
}

TEST_F(AnalogDialogTest, OnlyTabsForEntriesThatExist) {
  open(channels(2));
  EXPECT_EQ(dialog->tabs().size(), 2);
  // Index 2 has no entry in a list of two, so the selection stays at 0.
  dialog->select(2);
  EXPECT_EQ(dialog->selected(), 0);
}

TEST_F(AnalogDialogTest, EmptyListShowsTheUnavailableView) {
  open({});
  EXPECT_TRUE(dialog->isUnavailableView());
  EXPECT_TRUE(dialog->tabs().isEmpty());
  auto* text = dialog->findChild<QLabel*>("analogUnavailableText");
  ASSERT_NE(text, nullptr);
  EXPECT_EQ(text->text(), test::english().analogUnavailable());
  dialog->cancelButton()->click();
  test::pump();
  // outcome is empty from the start in this test, so it is the count that proves the callback ran.
  EXPECT_EQ(doneCount, 1);
  EXPECT_FALSE(outcome.has_value());
}

}  // namespace
}  // namespace tessard::app
