// Curve presets, the Catmull-Rom samples, the chart geometry and the drag gestures.
#include "app/widgets/curve_editor.h"

#include "app/tests/support/language.h"
#include "app/tests/support/mouse.h"

#include <QAccessible>
#include <QAccessibleValueInterface>
#include <QSignalSpy>
#include <QTest>

#include <gtest/gtest.h>

namespace tessard::app {
namespace {

class Curves : public ::testing::Test {
 protected:
  void SetUp() override { test::useEnglish(); }
};

TEST_F(Curves, PresetsAreExact) {
  const QList<CurvePreset> presets = curvePresets(*AppLocalizations::current());
  struct Expected { int id; const char* label; QList<double> points; };
  const Expected expected[] = {
      {1, "Linear", {0, 20, 40, 60, 80, 100}},
      {2, "Convex", {0, 40, 70, 85, 95, 100}},
      {3, "Concave", {0, 5, 15, 30, 60, 100}},
      {4, "S-Curve", {0, 10, 30, 70, 90, 100}},
      {5, "Gentle", {0, 25, 75, 30, 60, 100}},  // not monotonic
  };
  ASSERT_EQ(presets.size(), 5);
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(presets[i].id, expected[i].id);
    EXPECT_EQ(presets[i].label, QString::fromUtf8(expected[i].label));
    EXPECT_EQ(presets[i].points, expected[i].points) << expected[i].label;
  }
  // A fresh list on every call, labels in the current language.
  test::useLanguage(QLocale::German);
  EXPECT_EQ(curvePresets(*AppLocalizations::current())[0].label,
            AppLocalizations::current()->curveLinear());
  test::useEnglish();
}

TEST(CurveSamples, CountsAndShapes) {
  struct Case { QList<double> points; qsizetype count; };
  const Case cases[] = {
      {{0, 20, 40, 60, 80, 100}, 121},
      {{0, 50, 100}, 49},
      {{10, 90}, 2},  // below three points: as they are
      {{42}, 1},
  };
  for (const Case& c : cases) EXPECT_EQ(curveSamples(c.points).size(), c.count);

  // Six linear points: the straight line from (0, 0) to (1, 100).
  for (const QPointF& s : curveSamples({0, 20, 40, 60, 80, 100}))
    EXPECT_NEAR(s.y(), 100 * s.x(), 1e-9);
  // Two points: the line through them, unsmoothed.
  EXPECT_EQ(curveSamples({10, 90}), (QList<QPointF>{{0, 10}, {1, 90}}));
  // Gentle rises to 75 at 40 % and falls back to 30 at 60 %, passing through every point.
  const QList<QPointF> gentle = curveSamples({0, 25, 75, 30, 60, 100});
  EXPECT_NEAR(gentle[48].x(), 0.4, 1e-12);
  EXPECT_NEAR(gentle[48].y(), 75, 1e-12);
  EXPECT_NEAR(gentle[72].x(), 0.6, 1e-12);
  EXPECT_NEAR(gentle[72].y(), 30, 1e-12);
  EXPECT_EQ(gentle.last(), QPointF(1, 100));
  // Between its points the curve may overshoot; it is kept as computed.
  double highest = 0;
  for (const QPointF& s : gentle) highest = std::max(highest, s.y());
  EXPECT_GT(highest, 75);
}

TEST(CurveGeometry, PlotNearestPointAndValue) {
  const QRectF plot = curvePlotRect(336, 200);
  EXPECT_EQ(plot, QRectF(26, 8, 300, 174));
  EXPECT_EQ(curvePointPosition(plot, 0, 6, 0), QPointF(26, 182));
  EXPECT_EQ(curvePointPosition(plot, 5, 6, 100), QPointF(326, 8));
  EXPECT_EQ(curvePointPosition(plot, 2, 6, 50), QPointF(146, 95));

  struct Case { double x; int index; };
  const Case nearest[] = {{56, 0},  // exactly half-way between points 0 and 1: the lower
                          {57, 1}, {0, 0}, {1000, 5}, {296, 4}, {146, 2}};
  for (const Case& c : nearest) EXPECT_EQ(curveNearestIndex(plot, 6, c.x), c.index) << "x " << c.x;

  EXPECT_EQ(curveValueAt(plot, -20), 100);  // above the plot
  EXPECT_EQ(curveValueAt(plot, 300), 0);    // below it
  EXPECT_DOUBLE_EQ(curveValueAt(plot, 8 + 174 / 3.0), 100 * 2 / 3.0);  // not rounded
}

TEST_F(Curves, EditorReportsDragsOnly) {
  CurveEditor editor;
  editor.resize(336, 200);
  QSignalSpy spy(&editor, &CurveEditor::changed);
  test::press(&editor, {56, 150});
  EXPECT_EQ(spy.size(), 0);  // a press alone changes nothing
  test::drag(&editor, {200, 8 + 174 / 4.0});  // the point is picked at the press: index 0
  EXPECT_EQ(editor.dragIndex(), 0);
  test::drag(&editor, {200, -50});
  test::drag(&editor, {200, -50});  // reported again although unchanged
  test::release(&editor, {200, -50});
  EXPECT_FALSE(editor.dragIndex().has_value());
  ASSERT_EQ(spy.size(), 3);
  EXPECT_EQ(spy[0][0].value<QList<double>>(), (QList<double>{75, 20, 40, 60, 80, 100}));
  EXPECT_EQ(spy[1][0].value<QList<double>>(), (QList<double>{100, 20, 40, 60, 80, 100}));
  EXPECT_EQ(editor.points(),
            (QList<double>{0, 20, 40, 60, 80, 100})); // the page passes points back

  // A later drag picks again; the last point drags below the bottom to 0.
  test::press(&editor, {320, 10});
  test::drag(&editor, {320, 400});
  test::release(&editor, {320, 400});
  ASSERT_EQ(spy.size(), 4);
  EXPECT_EQ(spy[3][0].value<QList<double>>(), (QList<double>{0, 20, 40, 60, 80, 0}));
  // A click without movement reports nothing.
  QTest::mouseClick(&editor, Qt::LeftButton, {}, QPoint(146, 50));
  EXPECT_EQ(spy.size(), 4);
}

TEST_F(Curves, EditorKeyboardAndAccessibleValue) {
  CurveEditor editor;
  editor.resize(336, 200);
  editor.setPoints({0, 25, 75, 30, 60, 100});
  QSignalSpy spy(&editor, &CurveEditor::changed);
  QTest::keyClick(&editor, Qt::Key_Right);
  QTest::keyClick(&editor, Qt::Key_Right);
  QTest::keyClick(&editor, Qt::Key_Up);
  EXPECT_EQ(editor.keyboardIndex(), 2);
  ASSERT_EQ(spy.size(), 1);
  EXPECT_EQ(spy[0][0].value<QList<double>>(), (QList<double>{0, 25, 76, 30, 60, 100}));
  QAccessibleInterface* a = QAccessible::queryAccessibleInterface(&editor);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->role(), QAccessible::Slider);
  EXPECT_EQ(a->text(QAccessible::Name), QStringLiteral("40%"));
  EXPECT_EQ(a->text(QAccessible::Value), QStringLiteral("40%: 75"));  // the point, then its value
  EXPECT_EQ(a->valueInterface()->currentValue().toDouble(), 75);
  a->valueInterface()->setCurrentValue(130);
  ASSERT_EQ(spy.size(), 2);
  EXPECT_EQ(spy[1][0].value<QList<double>>(), (QList<double>{0, 25, 100, 30, 60, 100}));
}

TEST_F(Curves, PresetBarHighlightsAndReportsTaps) {
  CurvePresetBar bar;
  QSignalSpy spy(&bar, &CurvePresetBar::presetChosen);
  bar.setSelected(2);
  EXPECT_EQ(spy.size(), 0);
  QList<bool> lit;
  for (CurvePresetButton* b : bar.buttons()) lit.append(b->highlighted());
  EXPECT_EQ(lit, (QList<bool>{false, true, false, false, false}));
  EXPECT_EQ(bar.buttons()[4]->accessibleName(), QStringLiteral("Gentle"));
  QTest::mouseClick(bar.buttons()[4], Qt::LeftButton);
  ASSERT_EQ(spy.size(), 1);
  EXPECT_EQ(spy[0][0].toInt(), 5);
  EXPECT_EQ(spy[0][1].value<QList<double>>(), (QList<double>{0, 25, 75, 30, 60, 100}));
  bar.setSelected(0);  // a hand-edited curve: nothing lit
  for (CurvePresetButton* b : bar.buttons()) EXPECT_FALSE(b->highlighted());
}

// A receiver that gives the buttons their presets anew (as a language change does) before a later
// receiver reads the points: the later one still gets the points of the preset tapped.
TEST_F(Curves, APresetTapCarriesItsPointsPastAReceiverThatReplacesThePresets) {
  CurvePresetBar bar;
  CurvePresetButton* tapped = bar.buttons()[1];
  const CurvePreset other{9, QStringLiteral("Other"), {100, 100, 100, 100, 100, 100}};
  QObject::connect(&bar, &CurvePresetBar::presetChosen, &bar,
                   [&] { tapped->setPreset(other); });
  QList<double> heard;
  int heardId = 0;
  QObject::connect(&bar, &CurvePresetBar::presetChosen, &bar,
                   [&](int id, const QList<double>& points) {
                     heardId = id;
                     heard = points;
                   });
  QTest::mouseClick(tapped, Qt::LeftButton);
  EXPECT_EQ(tapped->preset().id, 9);  // replaced during the tap
  EXPECT_EQ(heardId, 2);
  EXPECT_EQ(heard, (QList<double>{0, 40, 70, 85, 95, 100}));
}

}  // namespace
}  // namespace tessard::app
