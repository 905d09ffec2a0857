#pragma once
// The button box's colour pickers: ColorWheel (a hue ring around a saturation/value square) and
// the 72-colour palette. They only pick colours; the page decides which LEDs take them. The
// conversions and the wheel's geometry are free functions.

#include "app/core/theme.h"
#include "app/widgets/control_accessibility.h"
#include "app/widgets/paint_memo.h"

#include <QColor>
#include <QPointF>
#include <QRegion>
#include <QWidget>

#include <array>
#include <optional>

namespace tessard::app {

// Hue in degrees 0 <= h < 360, saturation and value 0..1.
struct Hsv {
  double h = 0, s = 0, v = 0;
  bool operator==(const Hsv&) const = default;
};

// The hexcone model on 8-bit channels: each channel (value + m)·255 rounded, halves away from zero.
Hsv rgbToHsv(QRgb rgb);
QRgb hsvToRgb(const Hsv& hsv);  // opaque

// The palette: six rows of twelve; rows 0..4 hues in 30° steps, row 5 greys white to black.
QRgb paletteColor(int row, int column);
const std::array<QRgb, 72>& paletteColors();
inline constexpr int kPaletteColumns = 12;

// Geometry of the 190 px wheel: centre (95, 95), ring 73..95 drawn at radius 84, the square of
// side (95 − 22)·√2 inside it with 6 px corners.
inline constexpr double kWheelSize = 190;
inline constexpr double kWheelRingWidth = 22;
inline constexpr double kWheelRingRadius = 84;
inline constexpr double kWheelSquareSide = 103.23759005323595;
// Presses from this distance outward pick on the ring (2 px inside its inner edge).
inline constexpr double kWheelRingPick = 71;

enum class WheelTarget { ring, square };
// The region a press or drag start at `position` (in the wheel's box) works on.
WheelTarget wheelRegionAt(QPointF position);
// The colour a position gives in a region: the ring sets the hue (clockwise on screen), the
// square saturation and value (clamped onto its edge).
Hsv wheelPick(const Hsv& current, QPointF position, WheelTarget target);
// What the wheel holds after the page shows `color`: the same HSV when its RGB form equals
// `color`; else the colour's HSV, a grey keeping the held hue.
Hsv wheelFollow(const Hsv& current, QRgb color);
// Where the knobs are drawn in a box of width `size`.
QPointF wheelHueKnob(const Hsv& hsv, double size);
QPointF wheelSquareKnob(const Hsv& hsv, double size);
// What showing `to` instead of `from` repaints of a wheel of width `size`: the knobs that move or
// change colour, and the square when the hue changes; nothing when they are the same.
QRegion wheelChange(const Hsv& from, const Hsv& to, double size);

class ColorWheel : public QWidget, public AccessibleValueControl {
  Q_OBJECT

 public:
  explicit ColorWheel(QWidget* parent = nullptr);
  // The page's colour (never reported back through changed()).
  void setColor(QRgb color);
  QRgb color() const { return hsvToRgb(_hsv); }
  const Hsv& hsv() const { return _hsv; }
  std::optional<WheelTarget> target() const { return _target; }

  QSize sizeHint() const override { return {int(kWheelSize), int(kWheelSize)}; }
  QSize minimumSizeHint() const override { return sizeHint(); }

  // Keyboard and assistive tools move the hue.
  QAccessible::Role accessibleRole() const override { return QAccessible::Dial; }
  QString accessibleDefaultName() const override;
  QString accessibleValueText() const override;
  double accessibleValue() const override { return _hsv.h; }
  double accessibleMinimum() const override { return 0; }
  double accessibleMaximum() const override { return 359; }
  void accessibleSetValue(double v) override;

 signals:
  void changed(QRgb color);

 protected:
  void paintEvent(QPaintEvent*) override;
  void mousePressEvent(QMouseEvent* e) override;
  void mouseMoveEvent(QMouseEvent* e) override;
  void mouseReleaseEvent(QMouseEvent* e) override;
  void keyPressEvent(QKeyEvent* e) override;

 private:
  void draw(QPainter& p);
  void handle(QPointF position);
  void pick(const Hsv& hsv);

  Hsv _hsv;
  bool _hasColor = false;
  std::optional<WheelTarget> _target;
  PaintMemo _memo;  // the ring's gradient and the square's three fills
};

// The palette grid: 12 columns of square swatches 4 px apart; the swatch of the current colour
// has a 2 px white border.
class PaletteGrid : public QWidget, public AccessibleValueControl {
  Q_OBJECT

 public:
  explicit PaletteGrid(QWidget* parent = nullptr);
  void setCurrent(QRgb color);
  QRgb current() const { return _current; }
  // The swatch under a point, or -1.
  int swatchAt(QPointF position) const;
  QRectF swatchRect(int index) const;
  // The swatch outlined in white, or -1.
  int markedSwatch() const;

  bool hasHeightForWidth() const override { return true; }
  int heightForWidth(int w) const override;
  QSize sizeHint() const override { return {300, heightForWidth(300)}; }

  // The value is the marked swatch (0..71, -1 for none); arrow keys pick the neighbour.
  QAccessible::Role accessibleRole() const override { return QAccessible::List; }
  QString accessibleDefaultName() const override;
  QString accessibleValueText() const override;
  double accessibleValue() const override { return markedSwatch(); }
  double accessibleMinimum() const override { return 0; }
  double accessibleMaximum() const override { return 71; }
  void accessibleSetValue(double v) override;

 signals:
  void picked(QRgb color);

 protected:
  void paintEvent(QPaintEvent*) override;
  void mousePressEvent(QMouseEvent* e) override;
  void keyPressEvent(QKeyEvent* e) override;
  void resizeEvent(QResizeEvent* e) override;

 private:
  void draw(QPainter& p);
  double cell() const;
  QRgb _current = kLedFactoryColor;
  PaintMemo _memo;  // 72 antialiased rounded swatches
};

}  // namespace tessard::app
