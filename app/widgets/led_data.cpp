/*
 * Holds the button box's LED layout as fractions of its picture and answers the two geometry
 * questions about it: which LED a press picks, and what outline a triangular LED has. The row
 * number in the table is the LED's index, and it is this index that the hit test returns. Both
 * functions are pure and keep no state between calls.
 */
#include "app/widgets/led_data.h"

#include <cmath>

namespace tessard::app {

namespace {
// The same length measured against the box's width and its height, which makes the dots round: at
// 54 by 77, 0.1125 * 54 and 0.07889 * 77 both come to about 6.07.
constexpr double kDot = 0.1125, kDotH = 0.07889;
}

// A missing row would still compile and leave a zeroed circle at the top left corner, so keep the
// number of rows equal to kButtonBoxLedCount.
const std::array<LedPos, kButtonBoxLedCount> buttonBoxLeds{{
    {0.4994, 0.8843, 0.4641, 0.0998, LedShape::image},
    {0.8408, 0.8799, kDot, kDotH, LedShape::circle},
    {0.164, 0.8794, kDot, kDotH, LedShape::circle},
    {0.1624, 0.7497, kDot, kDotH, LedShape::circle},
    {0.332, 0.7497, kDot, kDotH, LedShape::circle},
    {0.5016, 0.7497, kDot, kDotH, LedShape::circle},
    {0.6713, 0.7497, kDot, kDotH, LedShape::circle},
    {0.8409, 0.7497, kDot, kDotH, LedShape::circle},
    {0.8417, 0.6215, kDot, kDotH, LedShape::circle},
    {0.6721, 0.6215, kDot, kDotH, LedShape::circle},
    {0.5025, 0.6215, kDot, kDotH, LedShape::circle},
    {0.3328, 0.6215, kDot, kDotH, LedShape::circle},
    {0.1632, 0.6215, kDot, kDotH, LedShape::circle},
    {0.2475, 0.493, kDot, kDotH, LedShape::circle},
    {0.4171, 0.493, kDot, kDotH, LedShape::circle},
    {0.5867, 0.493, kDot, kDotH, LedShape::circle},
    {0.7564, 0.493, kDot, kDotH, LedShape::circle},
    {0.8413, 0.3642, kDot, kDotH, LedShape::circle},
    {0.6717, 0.3642, kDot, kDotH, LedShape::circle},
    {0.502, 0.3642, kDot, kDotH, LedShape::circle},
    {0.3324, 0.3642, kDot, kDotH, LedShape::circle},
    {0.1628, 0.3642, kDot, kDotH, LedShape::circle},
    {0.1662, 0.1566, 0.1116, 0.1701, LedShape::rect},
    {0.3347, 0.1567, 0.1116, 0.1701, LedShape::rect},
    {0.5024, 0.1814, 0.1952, 0.1375, LedShape::circle},
    {0.632, 0.1818, 0.02523, 0.03563, LedShape::triangleLeft},
    {0.7572, 0.2691, 0.0508, 0.01769, LedShape::triangleDown},
    {0.8821, 0.1826, 0.02523, 0.03563, LedShape::triangleRight},
    {0.7571, 0.09591, 0.0508, 0.01769, LedShape::triangleUp},
}};

const LedPos buttonBoxStrip{0.5018, 0.5016, 0.9815, 0.988, LedShape::strip};

std::optional<int> ledAt(QPointF position, QSizeF box) {
  // A box 400 wide gives a reach of 32, a little more than a dot's radius of 22.5. Size and shape
  // are not looked at, so a press 60 to the left of the logo's centre picks nothing although it is
  // on the logo. A box of zero width has no reach and yields none.
  const double threshold = box.width() / 400.0 * 32.0;
  std::optional<int> best;
  double bestDistance = threshold;
  for (int i = 0; i < kButtonBoxLedCount; ++i) {
    const LedPos& led = buttonBoxLeds[i];
    const double d =
        std::hypot(position.x() - led.x * box.width(), position.y() - led.y * box.height());
    if (d < bestDistance) {
      bestDistance = d;
      best = i;
    }
  }
  return best;
}

QPainterPath ledTriangle(QPointF c, LedShape shape, double w, double h) {
  // p[0] is the tip and the other two are the base. With c = (10, 10), w = 4 and h = 2, triangleUp
  // gives (10, 9), (8, 11) and (12, 11), since y grows downwards. A shape that is no triangle ends
  // in the default case and points right.
  const double a = w / 2, b = h / 2;
  QPointF p[3];
  switch (shape) {
    case LedShape::triangleUp:
      p[0] = {c.x(), c.y() - b}, p[1] = {c.x() - a, c.y() + b}, p[2] = {c.x() + a, c.y() + b};
      break;
    case LedShape::triangleDown:
      p[0] = {c.x(), c.y() + b}, p[1] = {c.x() - a, c.y() - b}, p[2] = {c.x() + a, c.y() - b};
      break;
    case LedShape::triangleLeft:
      p[0] = {c.x() - a, c.y()}, p[1] = {c.x() + a, c.y() - b}, p[2] = {c.x() + a, c.y() + b};
      break;
    default:  // triangleRight
      p[0] = {c.x() + a, c.y()}, p[1] = {c.x() - a, c.y() - b}, p[2] = {c.x() - a, c.y() + b};
      break;
  }
  QPainterPath path(p[0]);
  path.lineTo(p[1]);
  path.lineTo(p[2]);
  path.closeSubpath();
  return path;
}

}  // namespace tessard::app
