// The colour wheel's conversions and geometry as tables, the palette's values, the keep rules,
// and the wheel and palette widgets driven by pointer events.
#include "app/widgets/color_wheel.h"

#include "app/tests/support/repaint_region.h"
#include "app/tests/support/wait.h"
#include "app/widgets/led_data.h"

#include <QSignalSpy>
#include <QTest>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <vector>

namespace tessard::app {
namespace {

// The lower channels come from value times one minus saturation: for {0, 0.5, 0.8} that is 0.4 *
// 255 = 102 beside a top channel of 204. At hue 359.9 blue is about 0.4, which rounds to 0 and
// gives pure red.
TEST(ColorWheelMath, HsvToRgbRoundsEachChannelHalfAwayFromZero) {
  struct Case { Hsv hsv; QRgb rgb; };
  const Case cases[] = {
      {{0, 1, 1}, qRgb(255, 0, 0)},      {{30, 1, 1}, qRgb(255, 128, 0)},  // 127.5 rounds up
      {{120, 1, 1}, qRgb(0, 255, 0)},    {{240, 1, 1}, qRgb(0, 0, 255)},
      {{0, 1, 0.6}, qRgb(153, 0, 0)},    {{0, 0.5, 0.8}, qRgb(204, 102, 102)},
      {{200, 0, 1}, qRgb(255, 255, 255)}, {{200, 0, 0}, qRgb(0, 0, 0)},
      {{359.9, 1, 1}, qRgb(255, 0, 0)},
  };
  for (const Case& c : cases)
    EXPECT_EQ(hsvToRgb(c.hsv), c.rgb) << c.hsv.h << " " << c.hsv.s << " " << c.hsv.v;
}

// Value is the largest channel and saturation the spread of the channels divided by it. Greys have
// no hue and report 0; black, where that division would be by zero, reports a saturation of 0 as
// well.
TEST(ColorWheelMath, RgbToHsvHexcone) {
  struct Case { QRgb rgb; double h, s, v; };
  const Case cases[] = {
      {qRgb(255, 0, 0), 0, 1, 1},        {qRgb(0, 255, 0), 120, 1, 1},
      {qRgb(0, 0, 255), 240, 1, 1},      {qRgb(255, 0, 255), 300, 1, 1},
      {qRgb(128, 128, 128), 0, 0, 128 / 255.0}, {qRgb(0, 0, 0), 0, 0, 0},
  };
  for (const Case& c : cases) {
    const Hsv hsv = rgbToHsv(c.rgb);
    EXPECT_NEAR(hsv.h, c.h, 1e-9) << std::hex << c.rgb;
    EXPECT_NEAR(hsv.s, c.s, 1e-9);
    EXPECT_NEAR(hsv.v, c.v, 1e-9);
  }
  // Every 8-bit colour survives the round trip.
  for (QRgb c : {0xFF9400D3u, 0xFF123456u, 0xFFFFEB3Bu, 0xFF010203u})
    EXPECT_EQ(hsvToRgb(rgbToHsv(c)), c);
}

// The palette is stored row by row, twelve swatches to a row, so the index is row * 12 + column
// with rows counted from 0. The last row starts at 60 and falls from white to black in eleven
// equal steps, rounded: column 1 is 255 * 10 / 11 = 231.8, so 232.
TEST(ColorWheelMath, PaletteValues) {
  const auto& p = paletteColors();
  EXPECT_EQ(p[0], qRgb(255, 0, 0));
  EXPECT_EQ(p[1], qRgb(255, 128, 0));  // orange: green 128
  EXPECT_EQ(p[2], qRgb(255, 255, 0));
  EXPECT_EQ(p[36], qRgb(153, 0, 0));    // row 3
  EXPECT_EQ(p[48], qRgb(204, 102, 102));  // row 4
  const int greys[] = {255, 232, 209, 185, 162, 139, 116, 93, 70, 46, 23, 0};
  for (int c = 0; c < 12; ++c) EXPECT_EQ(p[60 + c], qRgb(greys[c], greys[c], greys[c])) << c;
}

// The region depends on the distance from the centre (95, 95) alone: 71 and beyond is the ring,
// anything nearer is the square, even where nothing of the square is drawn.
TEST(ColorWheelMath, Regions) {
  struct Case { QPointF at; WheelTarget target; };
  const Case cases[] = {
      {{95 + 72, 95}, WheelTarget::ring},   {{95 + 70, 95}, WheelTarget::square},
      {{95 + 71, 95}, WheelTarget::ring},   {{145, 95}, WheelTarget::square},  // distance 50
      // The square's corners lie at distance 73: a press there is on the ring.
      {{95 - kWheelSquareSide / 2, 95 - kWheelSquareSide / 2}, WheelTarget::ring},
  };
  for (const Case& c : cases)
    EXPECT_EQ(wheelRegionAt(c.at), c.target) << c.at.x() << "," << c.at.y();
}

// Screen y grows downwards, so the point straight below the centre is a quarter turn clockwise
// from the right-hand one and has hue 90.
TEST(ColorWheelMath, RingHuesGrowClockwise) {
  struct Case { QPointF at; double hue; };
  const Case cases[] = {{{180, 95}, 0}, {{95, 180}, 90}, {{10, 95}, 180}, {{95, 10}, 270}};
  const Hsv start{45, 0.5, 0.25};
  for (const Case& c : cases) {
    const Hsv out = wheelPick(start, c.at, WheelTarget::ring);
    EXPECT_NEAR(out.h, c.hue, 1e-9);
    EXPECT_EQ(out.s, 0.5);  // saturation and value kept
    EXPECT_EQ(out.v, 0.25);
  }
}

// Across the square saturation runs from 0 at the left to 1 at the right, and value from 1 at the
// top to 0 at the bottom. The target is passed in rather than worked out from the point, so a
// point outside the square still counts for it and is clamped to the nearest edge.
TEST(ColorWheelMath, SquareSetsSaturationAndValueClamped) {
  const double left = 95 - kWheelSquareSide / 2, right = 95 + kWheelSquareSide / 2;
  const Hsv start{200, 0.3, 0.3};
  struct Case { QPointF at; double s, v; };
  const Case cases[] = {
      {{left, left}, 0, 1},           // white
      {{right, right}, 1, 0},         // black
      {{right + 30, 95}, 1, 0.5},     // beyond the right edge at mid-height
      {{95, 95}, 0.5, 0.5},
  };
  for (const Case& c : cases) {
    const Hsv out = wheelPick(start, c.at, WheelTarget::square);
    EXPECT_NEAR(out.s, c.s, 1e-9);
    EXPECT_NEAR(out.v, c.v, 1e-9);
    EXPECT_EQ(out.h, 200);
  }
}

TEST(ColorWheelMath, FollowKeepsHsvOfTheSameRgbAndTheHueOfGreys) {
  const Hsv held{200.4, 0.731, 0.5};
  // The held colour must come back exactly. Converting its 8-bit RGB back to HSV would shift the
  // hue and saturation slightly, and the knobs would jump when the page echoes the wheel's own
  // colour.
  EXPECT_EQ(wheelFollow(held, hsvToRgb(held)), held);
  const Hsv grey = wheelFollow(held, qRgb(128, 128, 128));
  EXPECT_EQ(grey.h, 200.4);
  EXPECT_EQ(grey.s, 0);
  const Hsv red = wheelFollow(held, qRgb(255, 0, 0));
  EXPECT_EQ(red.h, 0);
  EXPECT_EQ(red.s, 1);
}

// The region is settled at the press and kept until the release. Here the pointer goes from
// distance 85, on the ring, to distance 20, which would belong to the square if it were judged
// again; saturation and value must therefore stay at 1.
TEST(ColorWheelWidget, DragKeepsTheRegionItStartedIn) {
  ColorWheel wheel;
  wheel.setColor(qRgb(255, 0, 0));
  QSignalSpy spy(&wheel, &ColorWheel::changed);
  // Start on the ring at hue 90, pass over the square: only the hue moves.
  QTest::mousePress(&wheel, Qt::LeftButton, {}, QPoint(95, 180));
  // A move event names no button of its own; the left button counts as held through the buttons
  // argument.
  QMouseEvent move(QEvent::MouseMove, QPointF(95, 95 + 20), QPointF(), Qt::NoButton, Qt::LeftButton,
                   {});
  QCoreApplication::sendEvent(&wheel, &move);
  EXPECT_NEAR(wheel.hsv().h, 90, 1e-9);
  EXPECT_EQ(wheel.hsv().s, 1);
  EXPECT_EQ(wheel.hsv().v, 1);
  QTest::mouseRelease(&wheel, Qt::LeftButton, {}, QPoint(95, 115));
  EXPECT_FALSE(wheel.target().has_value());
  // A drag that starts inside the square reaches its white corner.
  QTest::mousePress(&wheel, Qt::LeftButton, {}, QPoint(60, 60));
  QMouseEvent corner(QEvent::MouseMove, QPointF(20, 20), QPointF(), Qt::NoButton, Qt::LeftButton,
                     {});
  QCoreApplication::sendEvent(&wheel, &corner);
  EXPECT_EQ(wheel.color(), qRgb(255, 255, 255));
  EXPECT_NEAR(wheel.hsv().h, 90, 1e-9);  // the hue survives
  ASSERT_FALSE(spy.isEmpty());
  EXPECT_EQ(spy.last().at(0).value<QRgb>(), qRgb(255, 255, 255));
}

// Only an exact match is marked: one step of green away from pure red gives -1. Swatch 13 is the
// second one of the second row.
TEST(ColorWheelWidget, PaletteMarksTheCurrentColourAndReportsTaps) {
  PaletteGrid grid;
  grid.resize(300, grid.heightForWidth(300));
  grid.setCurrent(qRgb(255, 0, 0));
  EXPECT_EQ(grid.markedSwatch(), 0);
  grid.setCurrent(qRgb(255, 1, 0));
  EXPECT_EQ(grid.markedSwatch(), -1);
  QSignalSpy spy(&grid, &PaletteGrid::picked);
  QTest::mouseClick(&grid, Qt::LeftButton, {}, grid.swatchRect(13).center().toPoint());
  ASSERT_EQ(spy.size(), 1);
  EXPECT_EQ(spy.at(0).at(0).value<QRgb>(), paletteColors()[13]);
}

// A change of the wheel's colour repaints what it changes: the square only when the hue's colour
// changes, always the knobs that move or change colour, never the rest of the ring; repainting
// that alone gives the whole wheel's picture.
TEST(ColorWheelWidget, AChangeRepaintsTheKnobsAndTheSquareOnlyForANewHue) {
  ColorWheel wheel;
  wheel.setColor(qRgb(200, 40, 40));
  wheel.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&wheel));
  test::PaintRegions paints(&wheel);
  auto click = [&](QPoint at) { QTest::mouseClick(&wheel, Qt::LeftButton, {}, at); };
  struct Case {
    const char* what;
    std::function<void()> change;
    bool square;
  };
  // The cases run in order on one wheel, each starting from the colour the last one left. The flag
  // says whether the whole square must be repainted, which follows the hue: the grey changes the
  // colour but keeps the hue, so its flag is false.
  const Case cases[] = {
      {"saturation and value from the square", [&] { click(QPoint(70, 80)); }, false},
      {"a hue from the ring", [&] { click(QPoint(95, 182)); }, true},
      {"value from the keyboard", [&] { QTest::keyClick(&wheel, Qt::Key_Up); }, false},
      {"hue from the keyboard", [&] { QTest::keyClick(&wheel, Qt::Key_Right); }, true},
      {"the page's colour of another hue", [&] { wheel.setColor(qRgb(20, 200, 90)); }, true},
      {"a grey from the page, the hue kept", [&] { wheel.setColor(qRgb(128, 128, 128)); }, false},
      {"an assistive tool's hue", [&] { wheel.accessibleSetValue(300); }, true},
      {"the page's pure red: the knob on the square's corner",
       [&] { wheel.setColor(qRgb(255, 0, 0)); }, true},
      {"a hue from the keyboard, the knob past the square",
       [&] { QTest::keyClick(&wheel, Qt::Key_Right); }, true},
  };
  const double side = kWheelSquareSide;
  const QRect square = QRectF(95 - side / 2, 95 - side / 2, side, side).toAlignedRect();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The picture is taken before the record is cleared, so that any painting it causes is not
    // mistaken for the repaint under test.
    const QImage before = test::drawnWhole(&wheel);
    paints.regions.clear();
    const Hsv from = wheel.hsv();
    c.change();
    ASSERT_NE(wheel.hsv(), from);
    // A repaint is only scheduled by the change and arrives through the event loop, so it has to
    // be waited for.
    WAIT_VERIFY(!paints.regions.empty());
    const QRegion region = paints.regions.front();
    EXPECT_EQ(region, wheelChange(from, wheel.hsv(), kWheelSize));
    // Redrawing just the region over the old picture must match a full redraw to within 1 per
    // channel. This catches a region that is too small; the checks after it catch one that is too
    // large.
    EXPECT_LE(test::channelDifference(test::redrawnOver(before, &wheel, region),
                                      test::drawnWhole(&wheel)),
              1);
    // True only when the region covers the square completely. A knob repainted inside it covers a
    // part and counts as false.
    EXPECT_EQ((region & square) == QRegion(square), c.square);
    // Knobs and square only: a point of the ring away from both knobs stays.
    const double away = (wheel.hsv().h + 180) * M_PI / 180;
    const double awayFrom = (from.h + 180) * M_PI / 180;
    // Each point lies on the ring opposite the new or the old hue. If the hue moves by about 180
    // degrees, the point opposite one knob falls on the other, so points within 40 pixels of
    // either knob are skipped.
    for (double a : {away, awayFrom}) {
      const QPoint ring(95 + std::lround(84 * std::cos(a)), 95 + std::lround(84 * std::sin(a)));
      if ((ring - wheelHueKnob(wheel.hsv(), kWheelSize).toPoint()).manhattanLength() > 40 &&
          (ring - wheelHueKnob(from, kWheelSize).toPoint()).manhattanLength() > 40) {
        EXPECT_FALSE(region.contains(ring)) << ring.x() << "," << ring.y();
      }
    }
  }
  // The colour it shows already repaints nothing.
  EXPECT_TRUE(wheelChange(wheel.hsv(), wheel.hsv(), kWheelSize).isEmpty());
}

TEST(ColorWheelWidget, PaletteRepaintsTheSwatchesWhoseOutlineChanges) {
  PaletteGrid grid;
  grid.resize(300, grid.heightForWidth(300));
  grid.setCurrent(qRgb(1, 2, 3));
  grid.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&grid));
  test::PaintRegions paints(&grid);
  struct Case {
    QRgb to;
    std::vector<int> outlines;  // swatches gaining or losing the white outline
  };
  // Each case starts from the colour of the one before. Going from swatch 13 to 14 touches both,
  // one losing its outline and one gaining it, while a move between two colours outside the
  // palette touches none.
  const Case cases[] = {{qRgb(4, 5, 6), {}},
                        {paletteColors()[13], {13}},
                        {paletteColors()[14], {13, 14}},
                        {qRgb(4, 5, 6), {14}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.to);
    const QImage before = test::drawnWhole(&grid);
    paints.regions.clear();
    grid.setCurrent(c.to);
    // A known pixel marks the next repaint, which takes whatever the change left to repaint.
    grid.update(QRect(0, 0, 1, 1));
    WAIT_VERIFY(!paints.regions.empty());
    // The marker pixel is taken out again, leaving what setCurrent() itself asked to repaint.
    const QRegion region = paints.regions.front() - QRegion(0, 0, 1, 1);
    if (c.outlines.empty()) {
      EXPECT_TRUE(region.isEmpty());
      continue;
    }
    EXPECT_LE(
        test::channelDifference(test::redrawnOver(before, &grid, region), test::drawnWhole(&grid)),
        1);
    for (int i = 0; i < 72; ++i) {
      const bool changed = std::find(c.outlines.begin(), c.outlines.end(), i) != c.outlines.end();
      EXPECT_EQ(region.contains(grid.swatchRect(i).center().toPoint()), changed) << "swatch " << i;
    }
  }
}

// The threshold is a share of the box width W: at 400 wide, 0.08 W is 32 pixels. A tap 0.05 W (20
// pixels) to the side still picks LED 3, while the midpoint, about 33.9 pixels from both
// neighbours, picks none.
TEST(LedData, TapPicksTheNearestLedWithinThreshold) {
  const QSizeF box(400, 400 / kButtonBoxAspect);
  const auto at = [&](int i, double dxW) {
    return QPointF((buttonBoxLeds[i].x + dxW) * box.width(), buttonBoxLeds[i].y * box.height());
  };
  EXPECT_EQ(ledAt(at(3, 0), box), 3);
  EXPECT_EQ(ledAt(at(3, 0.05), box), 3);
  // Midway between LEDs 3 and 4 lies 0.0848 W from each: beyond the 0.08 W threshold.
  const QPointF mid = (at(3, 0) + at(4, 0)) / 2;
  EXPECT_EQ(ledAt(mid, box), std::nullopt);
  EXPECT_EQ(ledAt(QPointF(1, 1), box), std::nullopt);
  EXPECT_EQ(ledAt(at(24, 0), box), 24);
}

// The first point is the tip. The size is 4 along x and 2 along y for both shapes and does not
// turn with the direction: the upward tip is 1 above the centre, the rightward tip 2 to its right.
TEST(LedData, TrianglePoints) {
  const QPainterPath up = ledTriangle({10, 10}, LedShape::triangleUp, 4, 2);
  EXPECT_EQ(QPointF(up.elementAt(0)), QPointF(10, 9));
  EXPECT_EQ(QPointF(up.elementAt(1)), QPointF(8, 11));
  const QPainterPath right = ledTriangle({10, 10}, LedShape::triangleRight, 4, 2);
  EXPECT_EQ(QPointF(right.elementAt(0)), QPointF(12, 10));
  EXPECT_EQ(QPointF(right.elementAt(2)), QPointF(8, 11));
}

}  // namespace
}  // namespace tessard::app
