/*
 * Converts between RGB and HSV, turns pointer positions into colours and paints the two pickers.
 * On the wheel, pointer, keys and assistive tools all end in pick(), which stores the new HSV,
 * repaints the parts that differ and emits changed(). The palette keeps no pick of its own: it
 * emits picked(), and its mark moves when the page calls setCurrent(). Neither setter emits, so
 * the page can feed a picked colour back without a loop. The wheel holds HSV instead of RGB
 * because greys and black carry no hue.
 */
#include "app/widgets/color_wheel.h"

#include "app/widgets/device_card.h"
#include "l10n/app_localizations.h"

#include <QConicalGradient>
#include <QKeyEvent>
#include <QLinearGradient>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>

#include <algorithm>
#include <cmath>

namespace tessard::app {

namespace {

// Rounds before clamping, so 0.5 gives 127.5 and then 128, and a small floating-point overshoot
// cannot leave 0..255.
int channel(double x) { return std::clamp(static_cast<int>(std::lround(x * 255.0)), 0, 255); }

}  // namespace

Hsv rgbToHsv(QRgb rgb) {
  const double r = qRed(rgb) / 255.0, g = qGreen(rgb) / 255.0, b = qBlue(rgb) / 255.0;
  const double max = std::max({r, g, b}), min = std::min({r, g, b});
  const double d = max - min;
  Hsv out;
  out.v = max;
  // Black has a maximum of 0; the test avoids dividing by it and gives saturation 0.
  out.s = max == 0 ? 0 : d / max;
  // A grey has no hue and d would be a zero divisor, so the hue is 0 here; wheelFollow puts the
  // held hue back.
  if (d == 0) {
    out.h = 0;
  } else if (max == r) {
    out.h = 60 * std::fmod((g - b) / d, 6.0);
  } else if (max == g) {
    out.h = 60 * ((b - r) / d + 2);
  } else {
    out.h = 60 * ((r - g) / d + 4);
  }
  // With red largest and blue above green the hue comes out negative. For (255, 0, 128) it is 60 ·
  // (−128/255), about −30.1, which becomes 329.9.
  if (out.h < 0) out.h += 360;
  return out;
}

QRgb hsvToRgb(const Hsv& hsv) {
  const double c = hsv.s * hsv.v;
  // x is the middle channel, which rises and falls once every 120°. Hue 30 at full saturation and
  // value gives x = 1 − |0.5 − 1| = 0.5, so the colour is (255, 128, 0).
  const double x = c * (1 - std::fabs(std::fmod(hsv.h / 60.0, 2.0) - 1));
  const double m = hsv.v - c;
  double r, g, b;
  if (hsv.h < 60) r = c, g = x, b = 0;
  else if (hsv.h < 120) r = x, g = c, b = 0;
  else if (hsv.h < 180) r = 0, g = c, b = x;
  else if (hsv.h < 240) r = 0, g = x, b = c;
  else if (hsv.h < 300) r = x, g = 0, b = c;
  else r = c, g = 0, b = x;
  return qRgb(channel(r + m), channel(g + m), channel(b + m));
}

QRgb paletteColor(int row, int column) {
  if (row >= 5) {
    // Eleven equal steps between twelve greys: column 0 gives 255, column 1 gives 231.8 rounded to
    // 232, column 11 gives 0.
    const int g = static_cast<int>(std::lround(255.0 - column * 255.0 / 11.0));
    return qRgb(g, g, g);
  }
  // Saturation and value of each hue row. This table has five rows, so the grey row must have
  // returned before it is indexed.
  static constexpr double kSv[5][2] = {{1, 1}, {0.6, 1}, {0.3, 1}, {1, 0.6}, {0.5, 0.8}};
  return hsvToRgb({column / 12.0 * 360.0, kSv[row][0], kSv[row][1]});
}

const std::array<QRgb, 72>& paletteColors() {
  // Built on the first call and shared afterwards. The index runs row by row: 14 is row 1, column
  // 2.
  static const std::array<QRgb, 72> colors = [] {
    std::array<QRgb, 72> out{};
    for (int i = 0; i < 72; ++i) out[i] = paletteColor(i / kPaletteColumns, i % kPaletteColumns);
    return out;
  }();
  return colors;
}

WheelTarget wheelRegionAt(QPointF position) {
  const QPointF d = position - QPointF(kWheelSize / 2, kWheelSize / 2);
  // The square's corners lie 73 px from the centre, so their last 2 px pick on the ring. There is
  // no outer limit: a press in the widget's corners outside the circle also counts as the ring.
  return std::hypot(d.x(), d.y()) >= kWheelRingPick ? WheelTarget::ring : WheelTarget::square;
}

Hsv wheelPick(const Hsv& current, QPointF position, WheelTarget target) {
  const QPointF d = position - QPointF(kWheelSize / 2, kWheelSize / 2);
  Hsv out = current;
  if (target == WheelTarget::ring) {
    // Widget y grows downwards, so atan2 yields angles that grow clockwise: straight right of the
    // centre is 0, straight below is 90.
    double h = std::atan2(d.y(), d.x()) * 180.0 / M_PI;
    if (h < 0) h += 360;
    // Adding 360 to a tiny negative angle can round to exactly 360, which would break the range 0
    // <= h < 360.
    if (h >= 360) h -= 360;
    out.h = h;
    return out;
  }
  // The square is centred in a square box, so this one offset (about 43.4) serves as both its left
  // and its top edge.
  const double left = kWheelSize / 2 - kWheelSquareSide / 2;
  out.s = std::clamp((position.x() - left) / kWheelSquareSide, 0.0, 1.0);
  out.v = 1 - std::clamp((position.y() - left) / kWheelSquareSide, 0.0, 1.0);
  return out;
}

Hsv wheelFollow(const Hsv& current, QRgb color) {
  // Many HSV values round to the same RGB. Comparing in RGB keeps the knobs still when the page
  // returns the colour just picked; the OR makes the compared colour opaque, as hsvToRgb's result
  // is.
  if (hsvToRgb(current) == (color | 0xFF000000u)) return current;
  Hsv next = rgbToHsv(color);
  if (next.s == 0) next.h = current.h;
  return next;
}

QPointF wheelHueKnob(const Hsv& hsv, double size) {
  const double r = size / 2 - kWheelRingWidth / 2;
  const double a = hsv.h * M_PI / 180.0;
  return QPointF(size / 2 + std::cos(a) * r, size / 2 + std::sin(a) * r);
}

QPointF wheelSquareKnob(const Hsv& hsv, double size) {
  // The square inscribed in the ring's inner circle: at size 190 this is 73 · √2, the value of
  // kWheelSquareSide, so drawing and picking agree.
  const double side = (size / 2 - kWheelRingWidth) * std::sqrt(2.0);
  const double left = size / 2 - side / 2;
  return QPointF(left + hsv.s * side, left + (1 - hsv.v) * side);
}

namespace {

// A knob: a white disc of radius 8 with a 1.5 px outline, and room for antialiasing.
QRect knobRect(QPointF c) { return QRectF(c.x() - 10, c.y() - 10, 20, 20).toAlignedRect(); }

}  // namespace

// Both the old and the new place of a moved knob belong to the region, or the old knob would stay
// on screen.
QRegion wheelChange(const Hsv& from, const Hsv& to, double size) {
  QRegion out;
  if (from == to) return out;
  // The square is filled with the pure hue; the hue knob sits on the ring in it.
  if (hsvToRgb({from.h, 1, 1}) != hsvToRgb({to.h, 1, 1})) {
    // The margin of 1 px on each side covers the square's outline, whose stroke straddles the
    // edge.
    const double side = (size / 2 - kWheelRingWidth) * std::sqrt(2.0);
    out += QRectF(size / 2 - side / 2 - 1, size / 2 - side / 2 - 1, side + 2, side + 2)
               .toAlignedRect();
    out += knobRect(wheelHueKnob(from, size));
    out += knobRect(wheelHueKnob(to, size));
  } else if (wheelHueKnob(from, size) != wheelHueKnob(to, size)) {
    out += knobRect(wheelHueKnob(from, size));
    out += knobRect(wheelHueKnob(to, size));
  }
  // The square's knob in the colour itself.
  if (wheelSquareKnob(from, size) != wheelSquareKnob(to, size) || hsvToRgb(from) != hsvToRgb(to)) {
    out += knobRect(wheelSquareKnob(from, size));
    out += knobRect(wheelSquareKnob(to, size));
  }
  return out;
}

// --- ColorWheel ---

ColorWheel::ColorWheel(QWidget* parent) : QWidget(parent), _hsv(rgbToHsv(kLedFactoryColor)) {
  installControlAccessibility();
  setFixedSize(sizeHint());
  setFocusPolicy(Qt::StrongFocus);
  setAttribute(Qt::WA_OpaquePaintEvent, false);
}

void ColorWheel::setColor(QRgb color) {
  // The first colour is taken whole. Until then the wheel holds only the factory colour, whose hue
  // should not carry over to a grey.
  const Hsv next = _hasColor ? wheelFollow(_hsv, color) : rgbToHsv(color);
  _hasColor = true;
  if (next == _hsv) return;
  // The region is computed from the old and the new HSV, so this must come before the assignment.
  update(wheelChange(_hsv, next, width()));
  _hsv = next;
  notifyAccessibleValue(this, _hsv.h);
}

QString ColorWheel::accessibleDefaultName() const {
  const AppLocalizations* l10n = AppLocalizations::current();
  return l10n ? l10n->buttonBoxColorWheel() : QString();
}

QString PaletteGrid::accessibleDefaultName() const {
  const AppLocalizations* l10n = AppLocalizations::current();
  return l10n ? l10n->buttonBoxPalette() : QString();
}

QString ColorWheel::accessibleValueText() const {
  return QStringLiteral("#%1").arg(hsvToRgb(_hsv) & 0xFFFFFF, 6, 16, QLatin1Char('0')).toUpper();
}

void ColorWheel::accessibleSetValue(double v) {
  Hsv next = _hsv;
  // The inner fmod keeps the sign of its argument, so 360 is added and the result wrapped again:
  // −10 becomes 350, and 360 becomes 0.
  next.h = std::fmod(std::fmod(v, 360.0) + 360.0, 360.0);
  pick(next);
}

void ColorWheel::pick(const Hsv& hsv) {
  update(wheelChange(_hsv, hsv, width()));
  // The state is stored before changed() is emitted, so a receiver that calls setColor() with the
  // same colour finds it already held and nothing moves.
  _hsv = hsv;
  _hasColor = true;
  notifyAccessibleValue(this, _hsv.h);
  emit changed(hsvToRgb(_hsv));
}

void ColorWheel::handle(QPointF position) {
  if (!_target) return;
  pick(wheelPick(_hsv, position, *_target));
}

void ColorWheel::mousePressEvent(QMouseEvent* e) {
  if (e->button() != Qt::LeftButton) return;
  // The region is fixed at the press for the whole drag: a drag from the square that runs out over
  // the ring stays clamped to the square's edge and leaves the hue alone.
  _target = wheelRegionAt(e->position());
  handle(e->position());
}

void ColorWheel::mouseMoveEvent(QMouseEvent* e) {
  if (e->buttons() & Qt::LeftButton) handle(e->position());
}

void ColorWheel::mouseReleaseEvent(QMouseEvent*) { _target.reset(); }

void ColorWheel::keyPressEvent(QKeyEvent* e) {
  Hsv next = _hsv;
  switch (e->key()) {
    // Adding 359 instead of subtracting 1 keeps the argument of fmod positive, so 0 steps back to
    // 359.
    case Qt::Key_Left: next.h = std::fmod(next.h + 359, 360.0); break;
    case Qt::Key_Right: next.h = std::fmod(next.h + 1, 360.0); break;
    case Qt::Key_Up: next.v = std::min(1.0, next.v + 0.01); break;
    case Qt::Key_Down: next.v = std::max(0.0, next.v - 0.01); break;
    case Qt::Key_PageUp: next.s = std::min(1.0, next.s + 0.01); break;
    case Qt::Key_PageDown: next.s = std::max(0.0, next.s - 0.01); break;
    default: QWidget::keyPressEvent(e); return;
  }
  pick(next);
}

namespace {

// The outline reaches 8.75 px from the centre, within the 10 px that knobRect repaints. Growing
// the knob means growing that rectangle too.
void knob(QPainter& p, QPointF c, QColor color) {
  const ThemeColors& t = Theme::current();
  p.setPen(QPen(t.knobOutline, 1.5));
  p.setBrush(t.knobFill);
  p.drawEllipse(c, 8, 8);
  p.setPen(Qt::NoPen);
  p.setBrush(color);
  p.drawEllipse(c, 5.5, 5.5);
}

}  // namespace

void ColorWheel::paintEvent(QPaintEvent* e) {
  _memo.paint(this, e, lookOf(int(Theme::instance().mode()), _hsv.h, _hsv.s, _hsv.v),
              [this](QPainter& p) { draw(p); });
}

void ColorWheel::draw(QPainter& p) {
  p.setRenderHint(QPainter::Antialiasing);
  const double w = width();
  const QPointF c(w / 2, height() / 2.0);
  // QConicalGradient runs counter-clockwise on screen: reversed stops make the hues grow clockwise.
  QConicalGradient ring(c, 0);
  // Thirteen stops for twelve hues: the last repeats red, so both ends of the gradient match and
  // no seam shows at 0°.
  for (int i = 0; i <= 12; ++i)
    ring.setColorAt(1.0 - i / 12.0, QColor(hsvToRgb({double(i % 12) * 30, 1, 1})));
  // The ring is a circle stroked with a 22 px pen along its middle line, radius 84 in the 190 px
  // box, which covers 73..95.
  p.setPen(QPen(QBrush(ring), kWheelRingWidth));
  p.setBrush(Qt::NoBrush);
  const double r = w / 2 - kWheelRingWidth / 2;
  p.drawEllipse(c, r, r);

  const double side = (w / 2 - kWheelRingWidth) * std::sqrt(2.0);
  const QRectF square(c.x() - side / 2, c.y() - side / 2, side, side);
  QPainterPath rounded;
  rounded.addRoundedRect(square, 6, 6);
  p.save();
  p.setClipPath(rounded);
  p.fillRect(square, QColor(hsvToRgb({_hsv.h, 1, 1})));
  // Saturation falls to the left (towards the model's white), value to the bottom (its black).
  const QColor white(hsvToRgb({_hsv.h, 0, 1}));
  const QColor black(hsvToRgb({_hsv.h, 0, 0}));
  // White goes on before black. The other way round, white would lighten the bottom edge, which
  // must be black at any saturation.
  QLinearGradient saturation(square.topLeft(), square.topRight());
  saturation.setColorAt(0, white);
  saturation.setColorAt(1, withAlpha(white, 0));
  p.fillRect(square, saturation);
  QLinearGradient value(square.topLeft(), square.bottomLeft());
  value.setColorAt(0, withAlpha(black, 0));
  value.setColorAt(1, black);
  p.fillRect(square, value);
  p.restore();
  p.setPen(QPen(Theme::current().wheelOutline, 1));
  p.drawPath(rounded);

  knob(p, wheelHueKnob(_hsv, w), QColor(hsvToRgb({_hsv.h, 1, 1})));
  knob(p, wheelSquareKnob(_hsv, w), QColor(hsvToRgb(_hsv)));
}

// --- PaletteGrid ---

PaletteGrid::PaletteGrid(QWidget* parent) : QWidget(parent) {
  installControlAccessibility();
  setFocusPolicy(Qt::StrongFocus);
  QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Fixed);
  policy.setHeightForWidth(true);
  setSizePolicy(policy);
  connect(&Theme::instance(), &Theme::changed, this, qOverload<>(&QWidget::update));
}

void PaletteGrid::setCurrent(QRgb color) {
  if (_current == color) return;
  // Only the swatches whose outline changes are repainted.
  QRegion changed;
  for (int i = 0; i < 72; ++i)
    if ((paletteColors()[i] == _current) != (paletteColors()[i] == color))
      changed += swatchRect(i).toAlignedRect().adjusted(-1, -1, 1, 1);
  _current = color;
  if (!changed.isEmpty()) update(changed);
  notifyAccessibleValue(this, markedSwatch());
}

QString PaletteGrid::accessibleValueText() const {
  return QStringLiteral("#%1").arg(_current & 0xFFFFFF, 6, 16, QLatin1Char('0')).toUpper();
}

void PaletteGrid::accessibleSetValue(double v) {
  const int i = static_cast<int>(std::lround(v));
  // Values outside the grid are dropped, including the −1 that stands for no mark. The mark itself
  // waits for setCurrent().
  if (i >= 0 && i < 72) emit picked(paletteColors()[i]);
}

void PaletteGrid::keyPressEvent(QKeyEvent* e) {
  const int at = std::max(0, markedSwatch());
  int next = at;
  switch (e->key()) {
    case Qt::Key_Left: next = at - 1; break;
    case Qt::Key_Right: next = at + 1; break;
    case Qt::Key_Up: next = at - kPaletteColumns; break;
    case Qt::Key_Down: next = at + kPaletteColumns; break;
    default: QWidget::keyPressEvent(e); return;
  }
  // With no swatch marked, any of the four arrows picks the first one instead of stepping from it.
  if (markedSwatch() < 0) next = 0;
  // Left and Right run on across row ends (11 steps to 12), while a step off the grid, such as Up
  // from 5 to −7, does nothing.
  if (next >= 0 && next < 72) emit picked(paletteColors()[next]);
}

double PaletteGrid::cell() const {
  return (width() - (kPaletteColumns - 1) * 4.0) / kPaletteColumns;
}

int PaletteGrid::heightForWidth(int w) const {
  // Six rows with five 4 px gaps. A width of 284 gives cells of (284 − 44) / 12 = 20 and a height
  // of 140.
  const double c = (w - (kPaletteColumns - 1) * 4.0) / kPaletteColumns;
  return static_cast<int>(std::ceil(c * 6 + 5 * 4));
}

QRectF PaletteGrid::swatchRect(int index) const {
  const double c = cell();
  const int row = index / kPaletteColumns, col = index % kPaletteColumns;
  return QRectF(col * (c + 4), row * (c + 4), c, c);
}

// The 4 px gaps belong to no swatch, so a press there gives -1 and picks nothing.
int PaletteGrid::swatchAt(QPointF position) const {
  for (int i = 0; i < 72; ++i)
    if (swatchRect(i).contains(position)) return i;
  return -1;
}

int PaletteGrid::markedSwatch() const {
  for (int i = 0; i < 72; ++i)
    if (paletteColors()[i] == _current) return i;
  return -1;
}

void PaletteGrid::resizeEvent(QResizeEvent* e) {
  QWidget::resizeEvent(e);
  // Square cells: the height follows the width (layouts in cards do not ask heightForWidth).
  const int h = heightForWidth(width());
  if (minimumHeight() != h) setMinimumHeight(h);
}

void PaletteGrid::mousePressEvent(QMouseEvent* e) {
  const int i = swatchAt(e->position());
  if (i >= 0) emit picked(paletteColors()[i]);
}

void PaletteGrid::paintEvent(QPaintEvent* e) {
  _memo.paint(this, e, lookOf(int(Theme::instance().mode()), _current),
              [this](QPainter& p) { draw(p); });
}

void PaletteGrid::draw(QPainter& p) {
  p.setRenderHint(QPainter::Antialiasing);
  const QColor border = Theme::current().deviceBorder;
  for (int i = 0; i < 72; ++i) {
    const bool marked = paletteColors()[i] == _current;
    const double pen = marked ? 2 : 1;
    // The rectangle shrinks by half the pen width, so the stroke stays inside the swatch: by 1 px
    // for the marked one, 0.5 px for the others.
    const QRectF r = swatchRect(i).adjusted(pen / 2, pen / 2, -pen / 2, -pen / 2);
    p.setPen(QPen(marked ? Theme::current().markedSwatch : border, pen));
    p.setBrush(QColor(paletteColors()[i]));
    p.drawRoundedRect(r, 3, 3);
  }
}

}  // namespace tessard::app

#include "moc_color_wheel.cpp"
