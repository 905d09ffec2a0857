// Slider mappings and gestures, the dead-zone handles, the input bar, and how the painted
// controls read to assistive tools and the keyboard.
#include "app/tests/support/language.h"
#include "app/tests/support/mouse.h"
#include "app/widgets/value_controls.h"

#include <QAccessible>
#include <QAccessibleValueInterface>
#include <QSignalSpy>
#include <QTest>

#include <gtest/gtest.h>

namespace tessard::app {
namespace {

using test::drag;
using test::press;
using test::release;

class ValueControls : public ::testing::Test {
 protected:
  void SetUp() override { test::useEnglish(); }
};

TEST(SliderMapping, PositionsFollowTheInsetTrack) {
  struct Case { double x, width, min, max; int value; };
  const Case cases[] = {
      {8, 216, 0, 25, 0},      // track start
      {208, 216, 0, 25, 25},   // track end
      {0, 216, 0, 25, 0},      // left of the track clamps
      {400, 216, 0, 25, 25},   // right of it clamps
      {108, 216, 0, 25, 13},   // 12.5 rounds away from zero
      {58, 216, 0, 50, 13},    // 12.5 again, on 0..50 (t = 0.25)
      {150, 216, 0, 100, 71},  // 71.0
      {108, 216, -10, 10, 0},
      {8, 16, 0, 100, 0},      // no track length: the start
  };
  for (const Case& c : cases) {
    EXPECT_EQ(sliderValueAt(c.x, c.width, c.min, c.max), c.value)
        << "x " << c.x << " width " << c.width;
  }
}

TEST(SliderMapping, HandlesAreDrawnOnTheSameMapping) {
  EXPECT_DOUBLE_EQ(sliderHandleX(10, 216, 0, 100), 28);
  EXPECT_DOUBLE_EQ(sliderHandleX(90, 216, 0, 100), 188);
  EXPECT_DOUBLE_EQ(sliderHandleX(-5, 216, 0, 100), 8);    // clamped to the range
  EXPECT_DOUBLE_EQ(sliderHandleX(300, 216, 0, 100), 208);
  EXPECT_DOUBLE_EQ(sliderFraction(5, 5, 5), 0);           // empty range
  // A handle drawn at a value gives that value back when pressed.
  for (int v = 0; v <= 25; ++v)
    EXPECT_EQ(sliderValueAt(sliderHandleX(v, 216, 0, 25), 216, 0, 25), v);
}

TEST(DeadzoneMapping, EdgeCases) {
  // bottom 10 and top 10 at width 216: handles at 28 and 188.
  struct Case { const char* what; double pressX, dragX; double bottom, top; };
  const Case cases[] = {
      {"tap at 150 moves the closer top handle", 150, 150, 10, 29},
      {"tap half-way between the handles moves the bottom one", 108, 108, 45, 10},
      {"tap on the bottom handle reports it unchanged", 28, 28, 10, 10},
      {"bottom handle dragged to the far right stops at 45", 28, 300, 45, 10},
      {"top handle dragged to the far left stops at 45", 188, -50, 10, 45},
      {"top handle dragged to the right end gives 0", 188, 216, 10, 0},
      {"bottom handle dragged to the left end gives 0", 28, 0, 0, 10},
  };
  for (const Case& c : cases) {
    const DeadzoneHandle h = deadzoneHandleAt(c.pressX, 216, 10, 10);
    const auto [b, t] = deadzoneEdit(h, sliderValueAt(c.dragX, 216, 0, 100), 10, 10);
    EXPECT_EQ(b, c.bottom) << c.what;
    EXPECT_EQ(t, c.top) << c.what;
  }
}

TEST_F(ValueControls, LabeledSliderReportsEveryPressAndDragUpdate) {
  LabeledSlider s;
  s.resize(216, s.height());
  s.setRange(0, 25);
  s.setValue(13);
  QSignalSpy spy(&s, &LabeledSlider::changed);
  press(&s, {108, 30});   // 13, the current value: still reported
  drag(&s, {108, 30});    // no movement: reported again
  drag(&s, {208, 30});
  drag(&s, {500, 30});
  release(&s, {500, 30});
  test::mouse(&s, QEvent::MouseMove, {8, 30}, Qt::NoButton, Qt::NoButton);  // no button: nothing
  ASSERT_EQ(spy.size(), 4);
  EXPECT_EQ(spy[0][0].toDouble(), 13);
  EXPECT_EQ(spy[1][0].toDouble(), 13);
  EXPECT_EQ(spy[2][0].toDouble(), 25);
  EXPECT_EQ(spy[3][0].toDouble(), 25);
  EXPECT_EQ(s.value(), 13);  // the control never changes its own value
  s.setValue(20);            // a redraw by the page reports nothing
  EXPECT_EQ(spy.size(), 4);
  s.setSuffix(QStringLiteral("%"));
  EXPECT_EQ(s.valueText(), QStringLiteral("20%"));
}

TEST_F(ValueControls, DeadzonesSliderPicksTheHandleAtThePress) {
  DeadzonesSlider s;
  s.resize(216, s.height());
  s.setValues(10, 10);
  QSignalSpy spy(&s, &DeadzonesSlider::changed);
  press(&s, {150, 30});
  drag(&s, {-40, 30});  // the same handle keeps moving, stops at 45
  release(&s, {-40, 30});
  press(&s, {108, 30});  // a tie: the bottom handle
  release(&s, {108, 30});
  ASSERT_EQ(spy.size(), 3);
  EXPECT_EQ(spy[0], (QList<QVariant>{10.0, 29.0}));
  EXPECT_EQ(spy[1], (QList<QVariant>{10.0, 45.0}));
  EXPECT_EQ(spy[2], (QList<QVariant>{45.0, 10.0}));
}

TEST_F(ValueControls, InputBarShowsRawAsPercent) {
  InputBar bar;
  bar.setValues(0.25, 0.505);
  EXPECT_EQ(bar.percentText(), QStringLiteral("51%"));
  bar.setValues(2.0, -1.0);  // drawn clamped; the text shows what came
  EXPECT_EQ(bar.percentText(), QStringLiteral("-100%"));
}

TEST_F(ValueControls, AccessibleNameRoleValueAndKeyboardSteps) {
  LabeledSlider s;
  s.setLabel(QStringLiteral("Accuracy Levels"));
  s.setRange(0, 25);
  s.setValue(20);
  QAccessibleInterface* a = QAccessible::queryAccessibleInterface(&s);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->role(), QAccessible::Slider);
  EXPECT_EQ(a->text(QAccessible::Name), QStringLiteral("Accuracy Levels"));
  EXPECT_EQ(a->text(QAccessible::Value), QStringLiteral("20"));
  QAccessibleValueInterface* v = a->valueInterface();
  ASSERT_NE(v, nullptr);
  EXPECT_EQ(v->currentValue().toDouble(), 20);
  EXPECT_EQ(v->maximumValue().toDouble(), 25);

  QSignalSpy spy(&s, &LabeledSlider::changed);
  v->setCurrentValue(30);  // an assistive tool's edit, clamped, reported like the user's
  QTest::keyClick(&s, Qt::Key_Right);
  QTest::keyClick(&s, Qt::Key_Left);
  QTest::keyClick(&s, Qt::Key_End);  // 25
  s.setValue(25);
  QTest::keyClick(&s, Qt::Key_Right);  // already at the end: nothing
  ASSERT_EQ(spy.size(), 4);
  EXPECT_EQ(spy[0][0].toDouble(), 25);
  EXPECT_EQ(spy[1][0].toDouble(), 21);
  EXPECT_EQ(spy[2][0].toDouble(), 19);
  EXPECT_EQ(spy[3][0].toDouble(), 25);
  EXPECT_EQ(s.focusPolicy(), Qt::StrongFocus);

  DeadzonesSlider d;
  d.setValues(10, 44);
  QAccessibleInterface* da = QAccessible::queryAccessibleInterface(&d);
  EXPECT_EQ(da->role(), QAccessible::Slider);
  EXPECT_EQ(da->text(QAccessible::Name), QStringLiteral("Deadzones"));
  EXPECT_EQ(da->text(QAccessible::Value), QStringLiteral("10% – 44%"));
  QSignalSpy dz(&d, &DeadzonesSlider::changed);
  QTest::keyClick(&d, Qt::Key_Right);  // bottom handle 10 → 11
  QTest::keyClick(&d, Qt::Key_Space);  // now the top handle
  QTest::keyClick(&d, Qt::Key_Left);   // position 56 → 55: top 45
  d.setValues(10, 45);
  QTest::keyClick(&d, Qt::Key_Left);   // the top dead zone cannot grow past 45
  ASSERT_EQ(dz.size(), 2);
  EXPECT_EQ(dz[0], (QList<QVariant>{11.0, 44.0}));
  EXPECT_EQ(dz[1], (QList<QVariant>{10.0, 45.0}));

  InputBar bar;
  bar.setValues(0.1, 0.42);
  QAccessibleInterface* ba = QAccessible::queryAccessibleInterface(&bar);
  EXPECT_EQ(ba->role(), QAccessible::ProgressBar);
  EXPECT_EQ(ba->text(QAccessible::Name), QStringLiteral("Position"));
  EXPECT_EQ(ba->valueInterface()->currentValue().toDouble(), 42);
}

}  // namespace
}  // namespace tessard::app
