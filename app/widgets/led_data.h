#pragma once
// Where the button box's 29 LEDs and its edge strip sit on its picture, as fractions of the
// picture box so that they scale with it. LED order is the wire order of the colours; LED 0 is
// the logo.

#include <QPainterPath>
#include <QPointF>
#include <QSizeF>

#include <array>
#include <optional>

namespace tessard::app {

enum class LedShape {
  circle,
  rect,
  triangleUp,
  triangleDown,
  triangleLeft,
  triangleRight,
  image,
  strip
};

struct LedPos {
  double x;  // centre, fraction of the box width
  double y;  // centre, fraction of the box height
  double width;
  double height;
  LedShape shape;
};

inline constexpr int kButtonBoxLedCount = 29;
extern const std::array<LedPos, kButtonBoxLedCount> buttonBoxLeds;
// The strip along the box's edge: no colour of its own, drawn in LED 0's colour.
extern const LedPos buttonBoxStrip;

// The picture box is 54 wide for 77 high.
inline constexpr double kButtonBoxAspect = 54.0 / 77.0;

// The LED a pointer-down at `position` in a box of `box` picks: the nearest centre closer than
// 0.08 of the box width (strictly; on equal distances the lower LED); none when no centre is.
std::optional<int> ledAt(QPointF position, QSizeF box);

// The closed triangle of a triangle shape around centre c, w wide and h high.
QPainterPath ledTriangle(QPointF c, LedShape shape, double w, double h);

}  // namespace tessard::app
