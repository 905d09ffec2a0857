/*
 * Edits a response curve given as evenly spaced values from 0 to 100, and offers five presets for
 * it. Free functions hold the geometry that painting and dragging share, so a drawn point and the
 * value read at that place agree. The editor does not change its own points on input: report()
 * emits an edited copy, and the curve moves when the owner hands it to setPoints(). The preset bar
 * works the same way, emitting the choice and leaving the highlight to setSelected().
 */
#include "app/widgets/curve_editor.h"

#include "app/core/theme.h"
#include "app/widgets/device_card.h"
#include "l10n/app_localizations.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QHelpEvent>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QToolTip>

#include <algorithm>
#include <cmath>

namespace tessard::app {

// Each list holds the outputs at 0, 20, 40, 60, 80 and 100 % of travel. The bar fills its buttons
// in this order and finds the selected one by id.
QList<CurvePreset> curvePresets(const AppLocalizations& l) {
  return {
      {1, l.curveLinear(), {0, 20, 40, 60, 80, 100}},
      {2, l.curveConvex(), {0, 40, 70, 85, 95, 100}},
      {3, l.curveConcave(), {0, 5, 15, 30, 60, 100}},
      {4, l.curveSCurve(), {0, 10, 30, 70, 90, 100}},
      // Not monotonic on purpose: the third point lies above the fourth.
      {5, l.curveGentle(), {0, 25, 75, 30, 60, 100}},
  };
}

QList<QPointF> catmullRom(const QList<QPointF>& pts) {
  const qsizetype n = pts.size();
  // Two points or fewer have no inner point to bend around and are returned as they are.
  if (n < 3) return pts;
  QList<QPointF> out;
  out.reserve((n - 1) * kCurveSamplesPerSegment + 1);
  for (qsizetype i = 0; i + 1 < n; ++i) {
    // The end segments lack an outer neighbour, so the end point stands in for it.
    const QPointF p0 = pts[std::max<qsizetype>(i - 1, 0)];
    const QPointF p1 = pts[i];
    const QPointF p2 = pts[i + 1];
    const QPointF p3 = pts[std::min<qsizetype>(i + 2, n - 1)];
    for (int j = 0; j < kCurveSamplesPerSegment; ++j) {
      const double t = static_cast<double>(j) / kCurveSamplesPerSegment;
      const double t2 = t * t, t3 = t2 * t;
      // At t = 0 this gives p1 exactly, so the curve passes through every point. The slope there
      // is (p2 − p0) / 2, which can overshoot: after the 75 of preset 5 it is (30 − 25) / 2 = 2.5,
      // so the line rises slightly above 75 before falling.
      out.append(0.5 * (2 * p1 + (p2 - p0) * t + (2 * p0 - 5 * p1 + 4 * p2 - p3) * t2 +
                        (3 * p1 - p0 - 3 * p2 + p3) * t3));
    }
  }
  // The segments stop short of t = 1, which the next one supplies as its start; the last point has
  // to be added by hand.
  out.append(pts.last());
  return out;
}

QList<QPointF> curveSamples(const QList<double>& points) {
  QList<QPointF> pairs;
  const qsizetype n = points.size();
  for (qsizetype i = 0; i < n; ++i)
    pairs.append(QPointF(n > 1 ? static_cast<double>(i) / (n - 1) : 0.0, points[i]));
  return catmullRom(pairs);
}

QRectF curvePlotRect(double width, double height) {
  // The margins hold the axis labels at the left and bottom. The maxima keep a very small widget
  // from producing a negative size. At the fixed height of 200 the plot runs from y = 8 to 182.
  return QRectF(QPointF(26, 8), QPointF(std::max(26.0, width - 10), std::max(8.0, height - 18)));
}

QPointF curvePointPosition(const QRectF& plot, int index, int count, double value) {
  const double f = count > 1 ? static_cast<double>(index) / (count - 1) : 0.0;
  // Values grow upwards while y grows downwards: in a plot from 8 to 182, the value 50 lies at 182
  // − 87 = 95.
  return {plot.left() + f * plot.width(), plot.bottom() - value / 100.0 * plot.height()};
}

int curveNearestIndex(const QRectF& plot, int count, double x) {
  // With a count of 0 the result is still 0, which is no valid index, so callers check for an
  // empty list first.
  int best = 0;
  double bestDistance = std::numeric_limits<double>::infinity();
  for (int i = 0; i < count; ++i) {
    const double d = std::abs(curvePointPosition(plot, i, count, 0).x() - x);
    if (d < bestDistance) {  // strictly: a tie keeps the lower index
      best = i;
      bestDistance = d;
    }
  }
  return best;
}

double curveValueAt(const QRectF& plot, double y) {
  // The inverse of curvePointPosition for y: 95 in a plot from 8 to 182 gives 50. A plot without
  // height gives 0 instead of dividing by it, and positions beyond the plot clamp to 0 or 100.
  if (plot.height() <= 0) return 0;
  return std::clamp((1 - (y - plot.top()) / plot.height()) * 100, 0.0, 100.0);
}

// ---- CurveEditor ----

CurveEditor::CurveEditor(QWidget* parent) : QWidget(parent) {
  installControlAccessibility();
  setFixedHeight(200);
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  setFocusPolicy(Qt::StrongFocus);
  connect(&Theme::instance(), &Theme::changed, this, qOverload<>(&QWidget::update));
}

void CurveEditor::setPoints(const QList<double>& points) {
  if (points == _points) return;
  _points = points;
  // A shorter list may leave the key index past its end. The inner maximum keeps the upper bound
  // at 0 for an empty list, because clamp needs bounds in order.
  _keyIndex = std::clamp(_keyIndex, 0, std::max(0, static_cast<int>(_points.size()) - 1));
  notifyAccessibleValue(this, accessibleValue());
  update();
}

QString CurveEditor::accessibleDefaultName() const {
  const int n = static_cast<int>(_points.size());
  // The name is the travel of the point the keys act on: index 2 of six points gives 40%.
  const long travel = n > 1 ? std::lround(100.0 * _keyIndex / (n - 1)) : 0;
  return QString::number(travel) + QLatin1Char('%');
}

QString CurveEditor::accessibleValueText() const {
  // The point the keys move, then its value: the page names the editor after its curve.
  return accessibleDefaultName() + QStringLiteral(": ") +
         QString::number(std::lround(accessibleValue()));
}

double CurveEditor::accessibleValue() const {
  return _keyIndex < _points.size() ? _points[_keyIndex] : 0.0;
}

void CurveEditor::accessibleSetValue(double v) {
  // Without points there is nothing to set, and report() needs a valid index.
  if (_keyIndex < _points.size()) report(_keyIndex, std::clamp(v, 0.0, 100.0));
}

void CurveEditor::report(int index, double value) {
  // The edit goes into a copy, so an owner that refuses or adjusts it leaves the editor showing
  // the true curve.
  QList<double> copy = _points;
  copy[index] = value;
  emit changed(copy);
}

void CurveEditor::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  const QRectF plot = curvePlotRect(width(), height());
  const QColor text = Theme::current().text;

  p.setPen(QPen(Theme::current().curveGrid, 1));
  for (int s = 0; s <= 100; s += 20) {
    const double x = plot.left() + s / 100.0 * plot.width();
    const double y = plot.bottom() - s / 100.0 * plot.height();
    p.drawLine(QPointF(x, plot.bottom()), QPointF(x, plot.top()));
    p.drawLine(QPointF(plot.left(), y), QPointF(plot.right(), y));
  }
  p.setFont(Theme::instance().font(8));
  p.setPen(withAlpha(text, 0.4));
  for (int s = 0; s <= 100; s += 20) {
    const QString label = QString::number(s);
    const double x = plot.left() + s / 100.0 * plot.width();
    const double y = plot.bottom() - s / 100.0 * plot.height();
    p.drawText(QRectF(0, y - 6, 22, 12), Qt::AlignRight | Qt::AlignVCenter, label);
    p.drawText(QRectF(x - 15, plot.bottom() + 9 - 6, 30, 12), Qt::AlignCenter, label);
  }

  const QList<QPointF> samples = curveSamples(_points);
  if (!samples.isEmpty()) {
    // Samples hold x as 0..1 and y as 0..100, hence the different scaling of the two axes.
    auto map = [&](const QPointF& s) {
      return QPointF(plot.left() + s.x() * plot.width(),
                     plot.bottom() - s.y() / 100.0 * plot.height());
    };
    QPainterPath line(map(samples.first()));
    for (qsizetype i = 1; i < samples.size(); ++i) line.lineTo(map(samples[i]));
    // The filled area starts and ends on the baseline, so it needs its own path apart from the
    // stroked line.
    QPainterPath area(plot.bottomLeft());
    for (const QPointF& s : samples) area.lineTo(map(s));
    area.lineTo(plot.bottomRight());
    area.closeSubpath();
    const QColor accent = QColor::fromRgba(kAccentColor);
    p.fillPath(area, withAlpha(accent, 0.16));
    p.setPen(QPen(accent, 2, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    p.setBrush(Qt::NoBrush);
    p.drawPath(line);
  }

  const int n = static_cast<int>(_points.size());
  for (int i = 0; i < n; ++i) {
    const QPointF c = curvePointPosition(plot, i, n, _points[i]);
    const bool dragged = _dragIndex && *_dragIndex == i;
    // The ring shows which point the keys will move, so it appears only while the editor has
    // focus.
    if (hasFocus() && i == _keyIndex) {
      p.setPen(QPen(QColor::fromRgba(kAccentColor), 2));
      p.setBrush(Qt::NoBrush);
      p.drawEllipse(c, 10, 10);
    }
    p.setPen(Qt::NoPen);
    p.setBrush(Theme::current().curvePoint);
    p.drawEllipse(c, dragged ? 7 : 6, dragged ? 7 : 6);
  }
}

void CurveEditor::mousePressEvent(QMouseEvent* e) {
  if (e->button() != Qt::LeftButton) return QWidget::mousePressEvent(e);
  // A press alone changes nothing: only a drag moves a point.
  _pressed = true;
  _pressPos = e->position();
}

void CurveEditor::mouseMoveEvent(QMouseEvent* e) {
  if (!_pressed || !(e->buttons() & Qt::LeftButton) || _points.isEmpty())
    return QWidget::mouseMoveEvent(e);
  const QRectF plot = curvePlotRect(width(), height());
  if (!_dragIndex) {
    // The point is chosen once, on the first move, by the x of the press. Later moves use only y,
    // so the drag keeps its point even when the pointer passes over others.
    _dragIndex = curveNearestIndex(plot, static_cast<int>(_points.size()), _pressPos.x());
    _keyIndex = *_dragIndex;
    update();
  }
  report(*_dragIndex, curveValueAt(plot, e->position().y()));
}

void CurveEditor::mouseReleaseEvent(QMouseEvent* e) {
  if (e->button() != Qt::LeftButton) return QWidget::mouseReleaseEvent(e);
  _pressed = false;
  // A press without a move never set an index, so there is nothing to repaint; after a drag the
  // point shrinks from radius 7 back to 6.
  if (_dragIndex) {
    _dragIndex.reset();
    update();
  }
}

void CurveEditor::keyPressEvent(QKeyEvent* e) {
  const int n = static_cast<int>(_points.size());
  if (n == 0) return QWidget::keyPressEvent(e);
  auto nudge = [&](double d) {
    // Rounding first puts key steps on whole numbers: 33.4 goes up to 34. At 0 or 100 the clamped
    // value equals the old one and no edit is reported.
    const double v = std::clamp(std::round(_points[_keyIndex]) + d, 0.0, 100.0);
    if (v != _points[_keyIndex]) report(_keyIndex, v);
  };
  switch (e->key()) {
    // Left and Right choose which point the keys act on and stop at the ends; they change no value
    // and emit nothing.
    case Qt::Key_Left: _keyIndex = std::max(0, _keyIndex - 1); update(); break;
    case Qt::Key_Right: _keyIndex = std::min(n - 1, _keyIndex + 1); update(); break;
    case Qt::Key_Up: nudge(1); break;
    case Qt::Key_Down: nudge(-1); break;
    case Qt::Key_PageUp: nudge(10); break;
    case Qt::Key_PageDown: nudge(-10); break;
    default: return QWidget::keyPressEvent(e);
  }
}

// ---- CurvePresetButton ----

CurvePresetButton::CurvePresetButton(QWidget* parent) : QAbstractButton(parent) {
  setFixedSize(30, 30);
  setFocusPolicy(Qt::StrongFocus);
  setCursor(Qt::PointingHandCursor);
  _tip.setSingleShot(true);
  _tip.setInterval(400);
  connect(&_tip, &QTimer::timeout, this, [this] {
    // The label is read when the timer fires, so it is the one of the latest setPreset().
    if (underMouse()) QToolTip::showText(mapToGlobal(QPoint(0, height() + 4)), _preset.label, this);
  });
  connect(&Theme::instance(), &Theme::changed, this, qOverload<>(&QWidget::update));
}

void CurvePresetButton::setPreset(const CurvePreset& preset) {
  _preset = preset;
  setAccessibleName(preset.label);
  update();
}

void CurvePresetButton::setHighlighted(bool on) {
  if (on == _highlighted) return;
  _highlighted = on;
  update();
}

bool CurvePresetButton::event(QEvent* e) {
  switch (e->type()) {
    case QEvent::ToolTip: return true;  // shown by our own 400 ms timer
    // Enter and Leave go on to the base class after this, so the button's normal handling still
    // runs.
    case QEvent::Enter: _tip.start(); break;
    case QEvent::Leave: _tip.stop(); QToolTip::hideText(); break;
    default: break;
  }
  return QAbstractButton::event(e);
}

void CurvePresetButton::paintEvent(QPaintEvent* e) {
  _memo.paint(
      this, e,
      lookOf(int(Theme::instance().mode()), _highlighted, hasFocus(), underMouse(), _preset.points),
      [this](QPainter& p) { draw(p); });
}

void CurvePresetButton::draw(QPainter& p) {
  p.setRenderHint(QPainter::Antialiasing);
  const QColor accent = QColor::fromRgba(kAccentColor);
  // The half-pixel inset centres the 1 px outline on whole pixels, which keeps it sharp and inside
  // the widget.
  const QRectF box = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
  QColor curve;
  if (_highlighted) {
    p.setPen(QPen(accent, 1));
    p.setBrush(withAlpha(accent, 0.2));
    curve = accent;
  } else {
    p.setPen(QPen(hasFocus() ? accent : Theme::current().deviceBorder, 1));
    p.setBrush(underMouse()
                   ? Theme::current().deviceSurface.lighter(Theme::instance().isDark() ? 140 : 96)
                   : Theme::current().deviceSurface);
    curve = withAlpha(Theme::current().text, 0.5);
  }
  p.drawRoundedRect(box, 4, 4);
  const int n = static_cast<int>(_preset.points.size());
  // One point would make n − 1 a zero divisor; the empty box is still drawn.
  if (n < 2) return;
  QPainterPath path;
  for (int i = 0; i < n; ++i) {
    // The icon joins the points with straight lines and a 6 px margin: in the 30 px button, 100
    // lies at y = 6 and 0 at y = 24.
    const QPointF pt(6 + static_cast<double>(i) / (n - 1) * (width() - 12),
                     6 + (1 - _preset.points[i] / 100.0) * (height() - 12));
    if (i == 0) path.moveTo(pt);
    else path.lineTo(pt);
  }
  p.setPen(QPen(curve, 2, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
  p.setBrush(Qt::NoBrush);
  p.drawPath(path);
}

// ---- CurvePresetBar ----

CurvePresetBar::CurvePresetBar(QWidget* parent) : QWidget(parent) {
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(0);
  // One button for each entry of curvePresets(); the two counts have to be changed together.
  for (int i = 0; i < 5; ++i) {
    auto* b = new CurvePresetButton(this);
    row->addWidget(b);
    row->addSpacing(4);
    connect(b, &QAbstractButton::clicked, this, [this, b] {
      // A copy: a receiver may give the buttons their presets anew (a language change) first.
      const CurvePreset chosen = b->preset();
      emit presetChosen(chosen.id, chosen.points);
    });
    _buttons.append(b);
  }
  // The buttons have no presets until this call, so it must come after the loop that creates them.
  retranslate();
}

void CurvePresetBar::setSelected(int presetId) {
  _selected = presetId;
  // An id that no button has clears every highlight, which suits a curve that matches no preset.
  for (CurvePresetButton* b : _buttons) b->setHighlighted(b->preset().id == presetId);
}

void CurvePresetBar::retranslate() {
  const QList<CurvePreset> presets = curvePresets(AppLocalizations::of(this));
  for (int i = 0; i < _buttons.size() && i < presets.size(); ++i)
    _buttons[i]->setPreset(presets[i]);
  // The highlight depends on the ids the buttons have just received, so it is applied again after
  // them.
  setSelected(_selected);
}

void CurvePresetBar::changeEvent(QEvent* e) {
  QWidget::changeEvent(e);
  if (e->type() == QEvent::LanguageChange) retranslate();
}

}  // namespace tessard::app

#include "moc_curve_editor.cpp"
