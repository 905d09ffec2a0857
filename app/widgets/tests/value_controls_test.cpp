// Slider mappings and gestures, the dead-zone handles, the input bar, and how the painted
// controls read to assistive tools and the keyboard.
#include "app/widgets/value_controls.h"

#include "app/tests/support/language.h"
#include "app/tests/support/mouse.h"
#include "app/widgets/analog_settings_dialog.h"
#include "app/widgets/handbrake_analog_dialog.h"

#include <QAccessible>
#include <QAccessibleValueInterface>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>

#include <gtest/gtest.h>

#include <functional>
#include <memory>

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
  // The control is the group of its two handles; each handle is a slider of its own.
  QAccessibleInterface* da = QAccessible::queryAccessibleInterface(&d);
  EXPECT_EQ(da->role(), QAccessible::Grouping);
  EXPECT_EQ(da->text(QAccessible::Name), QStringLiteral("Deadzones"));
  EXPECT_EQ(da->text(QAccessible::Value), QStringLiteral("10% – 44%"));
  EXPECT_EQ(da->valueInterface(), nullptr);
  QSignalSpy dz(&d, &DeadzonesSlider::changed);
  QTest::keyClick(&d, Qt::Key_Right);  // bottom handle 10 → 11
  QTest::keyClick(&d, Qt::Key_Space);  // now the top handle
  QTest::keyClick(&d, Qt::Key_Left);   // position 56 → 55: top 45
  d.setValues(10, 45);
  QTest::keyClick(&d, Qt::Key_Left);   // the top dead zone cannot grow past 45
  ASSERT_EQ(dz.size(), 2);
  EXPECT_EQ(dz[0], (QList<QVariant>{11.0, 44.0}));
  EXPECT_EQ(dz[1], (QList<QVariant>{10.0, 45.0}));

  // The bar only shows: no Tab stop, and no value an assistive tool could set (which would offer
  // Increase and Decrease); its reading is its value text and its description.
  InputBar bar;
  bar.setValues(0.1, 0.42);
  QAccessibleInterface* ba = QAccessible::queryAccessibleInterface(&bar);
  EXPECT_EQ(ba->role(), QAccessible::ProgressBar);
  EXPECT_EQ(ba->text(QAccessible::Name), QStringLiteral("Position"));
  EXPECT_EQ(ba->text(QAccessible::Value), QStringLiteral("42%"));
  EXPECT_EQ(ba->text(QAccessible::Description), QStringLiteral("42%"));
  EXPECT_EQ(ba->valueInterface(), nullptr);
  EXPECT_TRUE(ba->state().readOnly);
  EXPECT_FALSE(ba->state().focusable);
  EXPECT_EQ(bar.focusPolicy(), Qt::NoFocus);
}

// Every two-handle control the same way: each handle a Tab stop of its own and a named slider with
// its own value, Tab from the low handle to the high one, the arrow keys and an assistive tool's
// value moving only the handle they reach, and the focused handle drawn as focused while the
// unfocused control looks as before.
struct TwoHandles {
  const char* name;
  std::function<QWidget*()> make;  // the control, with its values set
  std::function<RangeHandle*(QWidget*, RangeEnd)> handle;
  QString lowName, highName;
  QString lowText, highText;       // the handles' value texts
  double lowValue, setLow,
      setHigh; // a value of the low handle, and the values an assistive tool sets
  // What the control reported last, as (low, high) of its own units.
  std::function<void(QWidget*, std::function<void(double, double)>)> follow;
  double lowAfterRight, highAfterLeft;  // the report of Right on the low handle, Left on the high
  double setLowReport, setHighReport;   // the reports of the assistive values
};

class TwoHandleControls : public ValueControls {};

TEST_F(TwoHandleControls, EachHandleIsReachedAndMovedOnItsOwn) {
  const TwoHandles cases[] = {
      {"DeadzonesSlider",
       [] {
         auto* d = new DeadzonesSlider;
         d->resize(216, d->height());
         d->setValues(10, 20);
         return static_cast<QWidget*>(d);
       },
       [](QWidget* w, RangeEnd e) {
         return static_cast<DeadzonesSlider*>(w)->handle(
             e == RangeEnd::low ? DeadzoneHandle::bottom : DeadzoneHandle::top);
       },
       "Bottom Deadzone", "Top Deadzone", "10%", "20%", 10, 17, 9,
       [](QWidget* w, std::function<void(double, double)> f) {
         QObject::connect(static_cast<DeadzonesSlider*>(w), &DeadzonesSlider::changed, w,
                          [f](double b, double t) { f(b, t); });
       },
       11, 21, 17, 9},
      {"VoltRangeSlider",
       [] {
         auto* v = new VoltRangeSlider;
         v->setPositions(36, 86);
         return static_cast<QWidget*>(v);
       },
       [](QWidget* w, RangeEnd e) {
         return static_cast<VoltRangeSlider*>(w)->handle(e == RangeEnd::low
                                                              ? VoltRangeSlider::Handle::low
                                                              : VoltRangeSlider::Handle::high);
       },
       "Output Range Minimum", "Output Range Maximum", "1.80V", "4.30V", 1.8, 1.0, 4.5,
       [](QWidget* w, std::function<void(double, double)> f) {
         // Reported as (handle, step): low steps as the first value, high steps as the second.
         QObject::connect(static_cast<VoltRangeSlider*>(w), &VoltRangeSlider::moved, w,
                          [f](VoltRangeSlider::Handle h, int step) {
                            h == VoltRangeSlider::Handle::low ? f(step, -1) : f(-1, step);
                          });
       },
       37, 85, 20, 90},
      {"HandbrakeRangeSlider",
       [] {
         auto* h = new HandbrakeRangeSlider;
         h->setValues(handbrakeStepVolts(36), handbrakeStepVolts(86));
         return static_cast<QWidget*>(h);
       },
       [](QWidget* w, RangeEnd e) {
         return static_cast<HandbrakeRangeSlider*>(w)->handle(
             e == RangeEnd::low ? RangeThumb::lower : RangeThumb::upper);
       },
       "Output Range Minimum", "Output Range Maximum", "1.79V", "4.28V", handbrakeStepVolts(36),
       1.0, 4.5,
       [](QWidget* w, std::function<void(double, double)> f) {
         QObject::connect(static_cast<HandbrakeRangeSlider*>(w), &HandbrakeRangeSlider::thumbMoved,
                          w, [f](RangeThumb t, int step) {
                            t == RangeThumb::lower ? f(step, -1) : f(-1, step);
                          });
       },
       37, 85, double(handbrakeNearestStep(1.0)), double(handbrakeNearestStep(4.5))},
  };
  for (const TwoHandles& c : cases) {
    SCOPED_TRACE(c.name);
    QWidget window;
    auto* before = new QPushButton(QStringLiteral("before"), &window);
    QWidget* control = c.make();
    control->setParent(&window);
    control->move(0, 40);
    auto* after = new QPushButton(QStringLiteral("after"), &window);
    after->move(0, 100);
    window.resize(320, 140);
    window.show();
    window.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
    RangeHandle* low = c.handle(control, RangeEnd::low);
    RangeHandle* high = c.handle(control, RangeEnd::high);
    ASSERT_TRUE(low && high);
    EXPECT_EQ(control->focusPolicy(), Qt::NoFocus);
    const QImage unfocused = control->grab().toImage();

    // Tab: before → low → high → after.
    before->setFocus();
    QTest::keyClick(before, Qt::Key_Tab);
    EXPECT_TRUE(low->hasFocus());
    const QImage lowFocused = control->grab().toImage();
    QTest::keyClick(low, Qt::Key_Tab);
    EXPECT_TRUE(high->hasFocus());
    const QImage highFocused = control->grab().toImage();
    QTest::keyClick(high, Qt::Key_Tab);
    EXPECT_TRUE(after->hasFocus());
    EXPECT_EQ(control->grab().toImage(), unfocused) << "the unfocused look stays";
    EXPECT_NE(lowFocused, unfocused);
    EXPECT_NE(highFocused, unfocused);
    EXPECT_NE(lowFocused, highFocused) << "each handle is drawn focused on its own";

    // The arrow keys move the handle that has the focus, and only it.
    QList<std::pair<double, double>> reports;
    c.follow(control, [&](double a, double b) { reports.append({a, b}); });
    low->setFocus();
    QTest::keyClick(low, Qt::Key_Right);
    high->setFocus();
    QTest::keyClick(high, Qt::Key_Left);
    ASSERT_EQ(reports.size(), 2);
    EXPECT_EQ(reports[0].first, c.lowAfterRight);
    EXPECT_EQ(reports[1].second, c.highAfterLeft);

    // Each handle reads to an assistive tool as a slider of its own, and takes its own value.
    QAccessibleInterface* la = QAccessible::queryAccessibleInterface(low);
    QAccessibleInterface* ha = QAccessible::queryAccessibleInterface(high);
    ASSERT_TRUE(la && ha && la->valueInterface() && ha->valueInterface());
    EXPECT_EQ(la->role(), QAccessible::Slider);
    EXPECT_EQ(la->text(QAccessible::Name), c.lowName);
    EXPECT_EQ(ha->text(QAccessible::Name), c.highName);
    EXPECT_EQ(la->text(QAccessible::Value), c.lowText);
    EXPECT_EQ(ha->text(QAccessible::Value), c.highText);
    EXPECT_NEAR(la->valueInterface()->currentValue().toDouble(), c.lowValue, 1e-9);
    QAccessibleInterface* group = QAccessible::queryAccessibleInterface(control);
    EXPECT_EQ(group->role(), QAccessible::Grouping);
    EXPECT_EQ(group->valueInterface(), nullptr);
    EXPECT_EQ(group->childCount(), 2);
    reports.clear();
    la->valueInterface()->setCurrentValue(c.setLow);
    ha->valueInterface()->setCurrentValue(c.setHigh);
    ASSERT_EQ(reports.size(), 2);
    EXPECT_EQ(reports[0].first, c.setLowReport);
    EXPECT_EQ(reports[1].second, c.setHighReport);
    // A disabled control refuses, as it refuses the pointer.
    control->setEnabled(false);
    la->valueInterface()->setCurrentValue(c.setHigh);
    EXPECT_EQ(reports.size(), 2);
  }
}

}  // namespace
}  // namespace tessard::app
