/*
 * Maps pointer positions, keys and assistive-tool requests to proposed values, and paints whatever
 * values were last stored. An edit leaves through changed() and doesn't touch the stored value, so
 * a handle moves only once a setter is called with the new one. Painting, hit testing and dragging
 * share the free mapping functions at the top, which keeps a handle under the pointer that moves
 * it. The setters return early on equal values, so answering changed() with the same numbers costs
 * nothing.
 */
#include "app/widgets/value_controls.h"

#include "app/core/theme.h"
#include "app/widgets/device_card.h"
#include "l10n/app_localizations.h"

#include <QEvent>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QResizeEvent>

#include <algorithm>
#include <cmath>

namespace tessard::app {

// With width 216 the span is 200, so x = 58 gives t = 0.25 and, for 0..100, the value 25. A
// pointer beyond either end gives that end's value. At a width of 16 or less there is no span to
// divide by, and the result is min.
int sliderValueAt(double x, double width, double min, double max) {
  const double span = width - 2 * kTrackInset;
  const double t = span > 0 ? std::clamp((x - kTrackInset) / span, 0.0, 1.0) : 0.0;
  return static_cast<int>(std::lround(min + t * (max - min)));
}

double sliderFraction(double value, double min, double max) {
  // This must come before the clamp, as std::clamp is undefined when its upper bound is below its
  // lower one; it also avoids dividing by zero.
  if (max <= min) return 0.0;
  return (std::clamp(value, min, max) - min) / (max - min);
}

// The inverse of sliderValueAt up to rounding: 25 of 0..100 at width 216 gives 8 + 0.25 · 200 =
// 58. In a widget too narrow for a track, every value lands on the inset.
double sliderHandleX(double value, double width, double min, double max) {
  return kTrackInset + sliderFraction(value, min, max) * std::max(0.0, width - 2 * kTrackInset);
}

// The top dead zone is measured from the right end, hence 100 − top. With both zones at 5 and
// width 216 the handles sit at 18 and 198; a press at 108, exactly between them, takes the bottom
// one.
DeadzoneHandle deadzoneHandleAt(double x, double width, double bottom, double top) {
  const double bx = sliderHandleX(bottom, width, 0, 100);
  const double tx = sliderHandleX(100 - top, width, 0, 100);
  return std::abs(x - tx) < std::abs(x - bx) ? DeadzoneHandle::top : DeadzoneHandle::bottom;
}

// v is a track position for both handles, and the zone that isn't moved is passed through
// unchanged. Moving the top handle to 90 gives top 10; moving it to 30 is held at 55 and gives 45.
// The two limits keep an edited handle on its own side of the middle.
std::pair<double, double> deadzoneEdit(DeadzoneHandle handle, int v, double bottom, double top) {
  if (handle == DeadzoneHandle::bottom) return {std::clamp(v, 0, 45), top};
  return {bottom, 100 - std::clamp(v, 55, 100)};
}

namespace {

constexpr int kHeaderHeight = 20;
constexpr int kTrackTop = kHeaderHeight + 4;  // a 16 px track row below the header
constexpr int kTrackRow = 16;
constexpr double kBarHeight = 6;
constexpr double kHandleRadius = 8;

QColor accent() { return QColor::fromRgba(kAccentColor); }

QString wholeText(double v) { return QString::number(std::lround(v)); }

// The 6 px track, its filled span and the handles at the given x positions.
void paintTrack(QPainter& p, double width, double fillFrom, double fillTo, const QColor& fill,
                const QColor& outline, std::initializer_list<double> handles, bool focused) {
  p.setRenderHint(QPainter::Antialiasing);
  const double cy = kTrackTop + kTrackRow / 2.0;
  const QRectF bar(kTrackInset, cy - kBarHeight / 2, std::max(0.0, width - 2 * kTrackInset),
                   kBarHeight);
  p.setPen(Qt::NoPen);
  p.setBrush(Theme::current().controlTrack);
  p.drawRoundedRect(bar, 3, 3);
  p.setBrush(fill);
  // The width is held at zero for a span whose ends are reversed.
  p.drawRoundedRect(QRectF(fillFrom, bar.top(), std::max(0.0, fillTo - fillFrom), kBarHeight), 3,
                    3);
  for (double x : handles) {
    if (focused) {
      p.setPen(Qt::NoPen);
      // The halo goes under the handle, so it has to be painted first. It drops the pen, which is
      // why the outline pen is set again for every handle.
      QColor halo = fill;
      halo.setAlphaF(0.25f);
      p.setBrush(halo);
      p.drawEllipse(QPointF(x, cy), kHandleRadius + 4, kHandleRadius + 4);
    }
    p.setPen(QPen(outline, 2));
    p.setBrush(fill);
    // The 2 px pen straddles the edge, so radius 7 plus 1 px of outline reaches kHandleRadius.
    // That equals the track inset, so a handle at either end just fits inside the widget.
    p.drawEllipse(QPointF(x, cy), kHandleRadius - 1, kHandleRadius - 1);
  }
}

}  // namespace

// ---- LabeledSlider ----

LabeledSlider::LabeledSlider(QWidget* parent) : QWidget(parent) {
  installControlAccessibility();
  setFixedHeight(kTrackTop + kTrackRow);
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  setFocusPolicy(Qt::StrongFocus);
  // Colours and fonts are read from the theme while painting, so a repaint is all a theme change
  // needs.
  connect(&Theme::instance(), &Theme::changed, this, qOverload<>(&QWidget::update));
}

void LabeledSlider::setLabel(const QString& label) {
  if (label == _label) return;
  _label = label;
  update();
}

// The value isn't limited to the range here: 120 in 0..100 draws the handle at the right end while
// the text reads 120. It is stored before the notification, so accessibleValue() already returns
// the new one.
void LabeledSlider::setValue(double value) {
  if (value == _value) return;
  _value = value;
  notifyAccessibleValue(this, value);
  update();
}

void LabeledSlider::setRange(double min, double max) {
  if (min == _min && max == _max) return;
  _min = min;
  _max = max;
  update();
}

void LabeledSlider::setSuffix(const QString& suffix) {
  if (suffix == _suffix) return;
  _suffix = suffix;
  update();
}

void LabeledSlider::setColor(const QColor& color) {
  if (color == _color) return;
  _color = color;
  update();
}

QString LabeledSlider::valueText() const { return wholeText(_value) + _suffix; }

// Rounding comes before the clamp, so a fractional limit wins over the rounded number: 10.6 with a
// maximum of 10.5 becomes 11, then 10.5. Here and in step(), the clamp needs _min to be no greater
// than _max.
void LabeledSlider::accessibleSetValue(double v) {
  emit changed(std::clamp(static_cast<double>(std::lround(v)), _min, _max));
}

void LabeledSlider::paintEvent(QPaintEvent*) {
  QPainter p(this);
  const QColor color = _color.isValid() ? _color : accent();
  // With a colour of its own, the handle's outline matches its fill and it shows as a plain disc.
  const QColor outline = _color.isValid() ? _color : Theme::current().handleOutline;
  const QRect header(0, 0, width(), kHeaderHeight);
  p.setFont(Theme::instance().font(14, QFont::Bold));
  p.setPen(Theme::current().cardLabel);
  p.drawText(header, Qt::AlignLeft | Qt::AlignVCenter, _label);
  p.setFont(Theme::instance().font(14));
  p.setPen(color);
  p.drawText(header, Qt::AlignRight | Qt::AlignVCenter, valueText());
  const double hx = sliderHandleX(_value, width(), _min, _max);
  paintTrack(p, width(), kTrackInset, hx, color, outline, {hx}, hasFocus());
}

void LabeledSlider::mousePressEvent(QMouseEvent* e) {
  if (e->button() != Qt::LeftButton) return QWidget::mousePressEvent(e);
  emit changed(sliderValueAt(e->position().x(), width(), _min, _max));
}

void LabeledSlider::mouseMoveEvent(QMouseEvent* e) {
  // Move events carry no single button(), so the held buttons are tested instead.
  if (!(e->buttons() & Qt::LeftButton)) return QWidget::mouseMoveEvent(e);
  emit changed(sliderValueAt(e->position().x(), width(), _min, _max));
}

// The sum is rounded, so a step from 12.4 by 1 gives 13. At a limit nothing changes and nothing is
// emitted, unlike a press, which reports its value even when it equals the current one.
void LabeledSlider::step(double delta) {
  const double n = std::clamp(static_cast<double>(std::lround(_value + delta)), _min, _max);
  if (n != _value) emit changed(n);
}

void LabeledSlider::keyPressEvent(QKeyEvent* e) {
  switch (e->key()) {
    case Qt::Key_Left: case Qt::Key_Down: step(-1); break;
    case Qt::Key_Right: case Qt::Key_Up: step(1); break;
    case Qt::Key_PageDown: step(-5); break;
    case Qt::Key_PageUp: step(5); break;
    // Home and End pass the whole distance to the limit as the step, which gives them the same
    // rounding and clamping as the arrows.
    case Qt::Key_Home: step(_min - _value); break;
    case Qt::Key_End: step(_max - _value); break;
    default: return QWidget::keyPressEvent(e);
  }
}

// ---- DeadzonesSlider ----

namespace {
DeadzoneHandle deadzoneOf(RangeEnd end) {
  return end == RangeEnd::low ? DeadzoneHandle::bottom : DeadzoneHandle::top;
}
RangeEnd endOf(DeadzoneHandle handle) {
  return handle == DeadzoneHandle::bottom ? RangeEnd::low : RangeEnd::high;
}
}  // namespace

DeadzonesSlider::DeadzonesSlider(QWidget* parent) : QWidget(parent) {
  installControlAccessibility();
  setFixedHeight(kTrackTop + kTrackRow);
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  connect(&Theme::instance(), &Theme::changed, this, qOverload<>(&QWidget::update));
  // The callbacks read the current fields and width each time they are called. They capture this,
  // which holds because the control owns the RangeHandles they are moved into.
  RangeHandles::Ends ends;
  ends.value = [this](RangeEnd e) { return e == RangeEnd::low ? _bottom : _top; };
  ends.minimum = [](RangeEnd) { return 0.0; };
  ends.maximum = [](RangeEnd) { return 45.0; };
  ends.valueText = [this](RangeEnd e) {
    return wholeText(e == RangeEnd::low ? _bottom : _top) + QLatin1Char('%');
  };
  // v is the size of the dead zone, not a track position: 10 for the high end means top = 10, with
  // its handle at 90. The other zone is sent along unchanged, as changed() carries both.
  ends.setValue = [this](RangeEnd e, double v) {
    const double n = static_cast<double>(std::clamp(std::lround(v), 0L, 45L));
    if (e == RangeEnd::low) emit changed(n, _top);
    else emit changed(_bottom, n);
  };
  ends.x = [this](RangeEnd e) {
    return sliderHandleX(e == RangeEnd::low ? _bottom : 100 - _top, width(), 0, 100);
  };
  ends.name = [](RangeEnd e) {
    const AppLocalizations* l = AppLocalizations::current();
    if (!l) return QString();
    return e == RangeEnd::low ? l->controlBottomDeadzone() : l->controlTopDeadzone();
  };
  ends.radius = kHandleRadius;
  _handles = std::make_unique<RangeHandles>(this, std::move(ends));
}

DeadzonesSlider::~DeadzonesSlider() = default;

DeadzoneHandle DeadzonesSlider::keyboardHandle() const { return deadzoneOf(_handles->keyEnd()); }

RangeHandle* DeadzonesSlider::handle(DeadzoneHandle which) const {
  return _handles->handle(endOf(which));
}

void DeadzonesSlider::setOwner(const QString& owner) { _handles->setOwner(owner); }

void DeadzonesSlider::setValues(double bottom, double top) {
  if (bottom == _bottom && top == _top) return;
  _bottom = bottom;
  _top = top;
  // Both fields must be stored first, because placing the handles and reading their values go back
  // through the callbacks to _bottom and _top.
  _handles->place();
  _handles->notifyValues();
  update();
}

QString DeadzonesSlider::accessibleDefaultName() const {
  const AppLocalizations* l = AppLocalizations::current();
  return l ? l->controlDeadzones() : QString();
}

QString DeadzonesSlider::accessibleValueText() const {
  return wholeText(_bottom) + QStringLiteral("% – ") + wholeText(_top) + QStringLiteral("%");
}

// A single number can't describe two zones, so the group gives the one whose handle the keyboard
// moves.
double DeadzonesSlider::accessibleValue() const {
  return keyboardHandle() == DeadzoneHandle::bottom ? _bottom : _top;
}

void DeadzonesSlider::paintEvent(QPaintEvent*) {
  QPainter p(this);
  const QRect header(0, 0, width(), kHeaderHeight);
  p.setFont(Theme::instance().font(14));
  p.setPen(accent());
  p.drawText(header, Qt::AlignLeft | Qt::AlignVCenter, wholeText(_bottom) + QLatin1Char('%'));
  p.drawText(header, Qt::AlignRight | Qt::AlignVCenter, wholeText(_top) + QLatin1Char('%'));
  p.setFont(Theme::instance().font(14, QFont::Bold));
  p.setPen(Theme::current().cardLabel);
  p.drawText(header, Qt::AlignCenter, accessibleDefaultName());
  const double bx = sliderHandleX(_bottom, width(), 0, 100);
  const double tx = sliderHandleX(100 - _top, width(), 0, 100);
  // Passing true for focus would put a halo on both handles, so the focused one gets its own ring
  // afterwards.
  paintTrack(p, width(), bx, tx, accent(), Theme::current().handleOutline, {bx, tx}, false);
  if (const std::optional<RangeEnd> focused = _handles->focusedEnd()) {
    // Marks the handle the arrow keys move.
    const double x = *focused == RangeEnd::low ? bx : tx;
    p.setPen(QPen(accent(), 1.5));
    p.setBrush(Qt::NoBrush);
    p.drawEllipse(QPointF(x, kTrackTop + kTrackRow / 2.0), kHandleRadius + 3, kHandleRadius + 3);
  }
}

// The handle chosen at the press stays the one moved, even when the pointer passes the other; it
// then stops at its limit.
void DeadzonesSlider::moveTo(double x) {
  const auto [b, t] = deadzoneEdit(_dragHandle, sliderValueAt(x, width(), 0, 100), _bottom, _top);
  emit changed(b, t);
}

void DeadzonesSlider::mousePressEvent(QMouseEvent* e) {
  if (e->button() != Qt::LeftButton) return QWidget::mousePressEvent(e);
  _dragHandle = deadzoneHandleAt(e->position().x(), width(), _bottom, _top);
  // A press focuses the handle it moves, as a click focuses any control.
  _handles->choose(endOf(_dragHandle), true);
  _dragging = true;
  moveTo(e->position().x());
}

void DeadzonesSlider::mouseMoveEvent(QMouseEvent* e) {
  // A move counts only if the left press began on this control and the button is still down.
  if (!_dragging || !(e->buttons() & Qt::LeftButton)) return QWidget::mouseMoveEvent(e);
  moveTo(e->position().x());
}

void DeadzonesSlider::mouseReleaseEvent(QMouseEvent* e) {
  if (e->button() == Qt::LeftButton) _dragging = false;
  QWidget::mouseReleaseEvent(e);
}

void DeadzonesSlider::keyPressEvent(QKeyEvent* e) {
  int delta = 0;
  switch (e->key()) {
    case Qt::Key_Left: delta = -1; break;
    case Qt::Key_Right: delta = 1; break;
    case Qt::Key_Space: _handles->switchEnd(); return;
    default: return QWidget::keyPressEvent(e);
  }
  // Positions along the track: the top handle sits at 100 − top.
  const DeadzoneHandle key = keyboardHandle();
  // Right therefore shrinks the top dead zone: top 5 is position 95, one step makes 96, and the
  // edit reports top 4. Left at top 45 goes to 54, is held at 55 and emits nothing.
  const double pos = key == DeadzoneHandle::bottom ? _bottom : 100 - _top;
  const auto [b, t] = deadzoneEdit(key, static_cast<int>(std::lround(pos + delta)), _bottom, _top);
  if (b != _bottom || t != _top) emit changed(b, t);
}

void DeadzonesSlider::changeEvent(QEvent* e) {
  QWidget::changeEvent(e);
  if (e->type() == QEvent::LanguageChange) {
    _handles->rename();
    update();
  }
}

void DeadzonesSlider::resizeEvent(QResizeEvent* e) {
  QWidget::resizeEvent(e);
  // Handle positions depend on the width, so they are placed again after each resize.
  _handles->place();
}

// ---- InputBar ----

InputBar::InputBar(QWidget* parent) : QWidget(parent) {
  installControlAccessibility();
  setFixedHeight(kHeaderHeight + 6 + 10);
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  connect(&Theme::instance(), &Theme::changed, this, qOverload<>(&QWidget::update));
}

void InputBar::setValues(double value, double raw) {
  if (value == _value && raw == _raw) return;
  // Compared before _raw is overwritten. A change from 0.501 to 0.504 reads 50% both times, so it
  // repaints without a notification, as does a change of value alone.
  const bool rawText = std::lround(raw * 100) != std::lround(_raw * 100);
  _value = value;
  _raw = raw;
  if (rawText) notifyAccessibleValue(this, accessibleValue());
  update();
}

// The text isn't limited as the bar is: a raw of 1.2 reads 120% while the fill stops at full
// width.
QString InputBar::percentText() const {
  return QString::number(std::lround(_raw * 100)) + QLatin1Char('%');
}

QString InputBar::accessibleDefaultName() const {
  const AppLocalizations* l = AppLocalizations::current();
  return l ? l->controlPosition() : QString();
}

double InputBar::accessibleValue() const { return static_cast<double>(std::lround(_raw * 100)); }

void InputBar::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  const QRect header(0, 0, width(), kHeaderHeight);
  p.setFont(Theme::instance().font(14, QFont::Bold));
  p.setPen(Theme::current().cardLabel);
  p.drawText(header, Qt::AlignLeft | Qt::AlignVCenter, accessibleDefaultName());
  p.drawText(header, Qt::AlignRight | Qt::AlignVCenter, percentText());
  const QRectF bar(0, kHeaderHeight + 6, width(), 10);
  p.setPen(Qt::NoPen);
  p.setBrush(Theme::current().controlTrack);
  p.drawRoundedRect(bar, 5, 5);
  p.setBrush(accent());
  p.drawRoundedRect(
      QRectF(bar.left(), bar.top(), std::clamp(_raw, 0.0, 1.0) * bar.width(), bar.height()), 5, 5);
  p.setBrush(Theme::current().valueBar);
  // Half the bar's height and centred on it, so the raw fill stays visible 2.5 px above and below.
  const double h = 5;
  p.drawRoundedRect(
      QRectF(bar.left(), bar.center().y() - h / 2, std::clamp(_value, 0.0, 1.0) * bar.width(), h),
      2.5, 2.5);
}

void InputBar::changeEvent(QEvent* e) {
  QWidget::changeEvent(e);
  // The label is looked up while painting, so a repaint picks up the new language.
  if (e->type() == QEvent::LanguageChange) update();
}

}  // namespace tessard::app

#include "moc_value_controls.cpp"
