// The button box's LED layer kept up to date LED by LED: after every step of a sequence of
// changes (neighbours whose glows overlap, LEDs by the picture's edges and the strip, the
// triangles without glow, LED 0, all LEDs at once) it holds exactly the pixels of a layer built
// from scratch with the same colours, and every pixel that changed lies in the area it reports;
// built in bands it holds the same pixels as built whole.
#include "app/pages/button_box/button_box_leds.h"

#include <QRegion>

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace tessard::app {
namespace {

ButtonBoxColors loaded() {
  ButtonBoxColors c;
  for (int i = 0; i < kButtonBoxLedCount; ++i)
    c[i] = i < 12 ? 0xFF25A995 : i < 22 ? 0xFFFF8000 : 0xFF3050FF;
  return c;
}

// The device pixels where two layers differ.
QRegion differing(const QImage& a, const QImage& b) {
  QRegion out;
  for (int y = 0; y < a.height(); ++y) {
    const QRgb* la = reinterpret_cast<const QRgb*>(a.constScanLine(y));
    const QRgb* lb = reinterpret_cast<const QRgb*>(b.constScanLine(y));
    for (int x = 0; x < a.width(); ++x)
      if (la[x] != lb[x]) out += QRect(x, y, 1, 1);
  }
  return out;
}

QRect inDevicePixels(const QRect& logical, qreal dpr) {
  return QRectF(logical.x() * dpr, logical.y() * dpr, logical.width() * dpr, logical.height() * dpr)
      .toAlignedRect();
}

struct Step {
  const char* what;
  std::vector<int> leds;  // all of them for an empty list
  QRgb color;
  enum { led, whole, none } area;
};

// clang-format off
const Step kSteps[] = {
    {"LED 6", {6}, 0xFFFF0000, Step::led},
    {"its neighbour LED 5, glows overlapping", {5}, 0xFF00FF00, Step::led},
    {"LED 6 again", {6}, 0xFF102030, Step::led},
    {"LED 22 by the top edge and the strip", {22}, 0xFFFFFF00, Step::led},
    {"LED 23 beside it", {23}, 0xFF00FFFF, Step::led},
    {"LED 24, the large button", {24}, 0xFFFFFFFF, Step::led},
    {"LED 25, a triangle without glow", {25}, 0xFFFF00FF, Step::led},
    {"LED 28 at the top", {28}, 0xFF808080, Step::led},
    {"LED 2 in the bottom corner", {2}, 0xFF0000FF, Step::led},
    {"LED 1 in the other bottom corner", {1}, 0xFFFF8000, Step::led},
    {"LED 12 by the left edge", {12}, 0xFF202020, Step::led},
    {"LED 17 by the right edge", {17}, 0xFFF0F0F0, Step::led},
    {"LED 17 to the colour it has", {17}, 0xFFF0F0F0, Step::none},
    {"two LEDs at once", {13, 14}, 0xFF123456, Step::led},
    {"LED 0: the strip", {0}, 0xFF00FF00, Step::whole},
    {"all LEDs (Set All)", {}, 0xFF3050FF, Step::whole},
    {"LED 9 after Set All", {9}, 0xFFFF0000, Step::led},
    {"black: the glow goes out", {9}, 0xFF000000, Step::led},
};
// clang-format on

TEST(ButtonBoxLeds, ChangesLedByLedGiveTheLayerBuiltFromScratch) {
  struct Size {
    QSizeF box;
    qreal dpr;
    bool small = false;  // the glows' blur reaches the strip's
  };
  // The page's sizes at both window sizes, at device pixel ratios 1 and 2, one odd ratio, and a
  // small picture where the blurs of the LEDs by the edges reach into the strip's.
  const Size sizes[] = {{{356, 507}, 1},      {{356, 507}, 2},   {{323, 460}, 1},
                        {{323, 460}, 2},      {{341, 486}, 1.5}, {{140, 200}, 1, true},
                        {{140, 200}, 2, true}};
  for (const Size& size : sizes) {
    SCOPED_TRACE(testing::Message()
                 << size.box.width() << "x" << size.box.height() << " @" << size.dpr);
    ButtonBoxColors colors = loaded();
    ButtonBoxLedLayer layer;
    EXPECT_TRUE(layer.image().isNull());
    layer.build(colors, size.box, size.dpr);
    ASSERT_TRUE(layer.isBuiltFor(size.box, size.dpr));
    EXPECT_FALSE(layer.isBuiltFor(size.box, size.dpr * 2));
    EXPECT_FALSE(layer.isBuiltFor(size.box + QSizeF(1, 0), size.dpr));
    EXPECT_EQ(layer.image().devicePixelRatio(), size.dpr);
    EXPECT_EQ(layer.image().size(), (size.box * size.dpr).toSize());
    const QRect whole(QPoint(0, 0), size.box.toSize());
    for (const Step& step : kSteps) {
      SCOPED_TRACE(step.what);
      if (step.leds.empty())
        colors.fill(step.color);
      else
        for (int i : step.leds) colors[i] = step.color;
      const QImage before = layer.image();
      const QRect area = layer.changedArea(colors);
      layer.setColors(colors);
      EXPECT_EQ(layer.colors(), colors);
      ButtonBoxLedLayer scratch;
      scratch.build(colors, size.box, size.dpr);
      ASSERT_EQ(layer.image(), scratch.image());
      // Everything that changed is in the area the picture repaints.
      const QRegion changed = differing(before, layer.image());
      EXPECT_TRUE((changed - QRegion(inDevicePixels(area, size.dpr))).isEmpty());
      switch (step.area) {
        case Step::none: EXPECT_TRUE(area.isEmpty()); break;
        case Step::whole: EXPECT_EQ(area, whole); break;
        case Step::led:
          EXPECT_FALSE(changed.isEmpty());
          for (int i : step.leds) {
            const QPoint centre(std::lround(buttonBoxLeds[i].x * size.box.width()),
                                std::lround(buttonBoxLeds[i].y * size.box.height()));
            EXPECT_TRUE(area.contains(centre)) << "LED " << i;
          }
          // About the glow and its blur around the LED, a small part of the picture.
          if (!size.small) {
            EXPECT_LT(double(area.width()) * area.height(),
                      0.12 * whole.width() * whole.height() * step.leds.size());
          }
          break;
      }
    }
  }
}

TEST(ButtonBoxLeds, ABuildInBandsGivesTheLayerBuiltWhole) {
  const std::pair<QSizeF, qreal> sizes[] = {
      {{356, 507}, 1}, {{356, 507}, 2}, {{341, 486}, 1.5}, {{140, 200}, 2}};
  for (const auto& [box, dpr] : sizes) {
    SCOPED_TRACE(testing::Message() << box.width() << "x" << box.height() << " @" << dpr);
    ButtonBoxColors colors = loaded();
    ButtonBoxLedLayer whole;
    whole.build(colors, box, dpr);
    ButtonBoxLedLayer bands;
    int steps = 1;
    while (!bands.buildStep(colors, box, dpr)) {
      // Until the last band the layer is as it was: nothing built.
      EXPECT_TRUE(bands.image().isNull());
      ++steps;
    }
    EXPECT_GT(steps, 4);
    ASSERT_TRUE(bands.isBuiltFor(box, dpr));
    EXPECT_EQ(bands.colors(), colors);
    EXPECT_EQ(bands.image(), whole.image());
    EXPECT_EQ(bands.image().devicePixelRatio(), dpr);

    // Other colours half way start the bands again, and the built layer stays as it was.
    colors[6] = 0xFFFF0000;
    EXPECT_FALSE(bands.buildStep(colors, box, dpr));
    colors[0] = 0xFF00FF00;
    while (!bands.buildStep(colors, box, dpr)) EXPECT_EQ(bands.image(), whole.image());
    whole.build(colors, box, dpr);
    EXPECT_EQ(bands.image(), whole.image());
    EXPECT_EQ(bands.colors(), colors);
  }
}

}  // namespace
}  // namespace tessard::app
