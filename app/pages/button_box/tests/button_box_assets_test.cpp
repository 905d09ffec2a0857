// The box's pictures against its LED table: top.png is drawn over the LED layer and the logo, so it
// must stay clear where they light; base.png must be solid there; the logo fills LED 0's box.
#include "app/widgets/led_data.h"

#include <QImage>

#include <gtest/gtest.h>

namespace tessard::app {
namespace {

QImage load(const char* name) {
  return QImage(QStringLiteral(TESSARD_SOURCE_DIR "/app/assets/button_box/") + QLatin1String(name))
      .convertToFormat(QImage::Format_ARGB32);
}

TEST(ButtonBoxAssets, TopIsClearAndBaseSolidOverEveryLed) {
  const QImage top = load("top.png"), base = load("base.png");
  ASSERT_EQ(top.size(), QSize(540, 770));
  ASSERT_EQ(base.size(), QSize(540, 770));
  for (int i = 0; i < kButtonBoxLedCount; ++i) {
    const LedPos& p = buttonBoxLeds[i];
    // The centre and points halfway to the LED's edge, where its core light shows.
    for (auto [dx, dy] :
         {std::pair{0.0, 0.0}, {-0.25, 0.0}, {0.25, 0.0}, {0.0, -0.25}, {0.0, 0.25}}) {
      const int x = qRound((p.x + dx * p.width) * 540), y = qRound((p.y + dy * p.height) * 770);
      EXPECT_LE(qAlpha(top.pixel(x, y)), 40) << "LED " << i << " at " << x << "," << y;
      EXPECT_EQ(qAlpha(base.pixel(x, y)), 255) << "LED " << i;
    }
  }
  // The logo's box is clear across, not only at its centre.
  const LedPos& logo = buttonBoxLeds[0];
  for (double fx = -0.45; fx <= 0.45; fx += 0.05) {
    const int x = qRound((logo.x + fx * logo.width) * 540), y = qRound(logo.y * 770);
    EXPECT_EQ(qAlpha(top.pixel(x, y)), 0) << x;
  }
}

TEST(ButtonBoxAssets, LogoFillsLedZerosBoxAndIsWhite) {
  const QImage logo = load("logo_led.png");
  ASSERT_FALSE(logo.isNull());
  const LedPos& l = buttonBoxLeds[0];
  EXPECT_NEAR(double(logo.width()) / logo.height(), l.width * 540 / (l.height * 770), 0.02);
  int lit = 0;
  for (int y = 0; y < logo.height(); ++y)
    for (int x = 0; x < logo.width(); ++x) {
      const QRgb c = logo.pixel(x, y);
      if (qAlpha(c) < 200) continue;
      ++lit;
      EXPECT_GE(qMin(qRed(c), qMin(qGreen(c), qBlue(c))),
                250); // white, so the tint is LED 0's colour
    }
  EXPECT_GT(lit, logo.width() * logo.height() / 20);
}

}  // namespace
}  // namespace tessard::app
