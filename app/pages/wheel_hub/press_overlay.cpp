/*
 * Turns device updates into a highlight frame and paints it over the wheel picture. An update
 * passes through onUpdate to step, which derives the next PressFrame from the previous one and the
 * elapsed time; setFrame then schedules a repaint if the frame differs. While a dot fades, armFade
 * calls step again from a one-shot timer, so updates and ticks share one path and one clock.
 * Changing the model or visibility goes through listen, which clears everything before it
 * subscribes again.
 */
#include "app/pages/wheel_hub/press_overlay.h"

#include "app/core/theme.h"

#include <QElapsedTimer>
#include <QPainter>

#include <algorithm>
#include <cmath>

namespace tessard::app {

QPainterPath pressControlPath(const PressControl& c, QSizeF pic) {
  QPainterPath path;
  if (c.circle) {
    const double r = kPressCircleRadius * pic.width();
    path.addEllipse(QPointF(c.centre.x() * pic.width(), c.centre.y() * pic.height()), r, r);
    return path;
  }
  path.setFillRule(Qt::OddEvenFill);
  for (const auto& poly : c.polygons) {
    QPolygonF scaled;
    for (const QPointF& p : poly) scaled << QPointF(p.x() * pic.width(), p.y() * pic.height());
    // addPolygon leaves its outline open, so the first point is repeated to draw the last edge
    // too.
    if (!scaled.isEmpty()) scaled << scaled.first();
    path.addPolygon(scaled);
    path.closeSubpath();
  }
  return path;
}

// Both radii scale with the width alone, so the tick runs on a circle whatever the picture's
// proportions. With y growing downwards, j = 3 gives 90° and the direction (1, 0), straight right.
std::pair<QPointF, QPointF> pressRingTick(const PressRing& ring, int j, QSizeF pic) {
  const QPointF c(ring.x * pic.width(), 0.7026 * pic.height());
  const double a = j * 30.0 * M_PI / 180.0;
  const QPointF dir(std::sin(a), -std::cos(a));
  return {c + dir * (0.0522 * pic.width()), c + dir * (0.0658 * pic.width())};
}

void paintPressFrame(QPainter& p, const PressFrame& frame, QSizeF pic) {
  if (frame.empty()) return;
  const double W = pic.width(), H = pic.height();
  p.setRenderHint(QPainter::Antialiasing);
  for (const PressControl& c : pressControls()) {
    if (!((frame.low >> c.bit) & 1u)) continue;
    const QPainterPath path = pressControlPath(c, pic);
    p.fillPath(path, Theme::current().pressMarkFill);
    // The outline is 3.1 px on a picture 620 wide and stays at 2 px below a width of 400.
    p.strokePath(path, QPen(Theme::current().pressMark, std::max(0.005 * W, 2.0)));
  }
  for (const PressPulseDot& dot : pressPulseDots()) {
    const auto it = frame.pulses.find(dot.bit);
    if (it == frame.pulses.end()) continue;
    // Save and restore keep a dot's opacity from dimming the later dots and the ring ticks.
    p.save();
    p.setOpacity(std::clamp(it->second, 0.0, 1.0));
    p.setPen(Qt::NoPen);
    p.setBrush(Theme::current().pressMark);
    p.drawEllipse(QPointF(dot.x * W, dot.y * H), 0.0104 * W, 0.0104 * W);
    p.restore();
  }
  const auto& rings = pressRings();
  for (size_t i = 0; i < rings.size() && i < frame.rings.size(); ++i) {
    if (!frame.rings[i]) continue;
    const auto [a, b] = pressRingTick(rings[i], *frame.rings[i], pic);
    p.setPen(
        QPen(Theme::current().pressMark, std::max(0.006 * W, 2.0), Qt::SolidLine, Qt::RoundCap));
    p.drawLine(a, b);
  }
}

// --- PressOverlay ---

PressOverlay::PressOverlay(DeviceHub* hub, QWidget* parent, OneShotTimerFactory timers,
                           MsClock clock)
    : QWidget(parent), _hub(hub),
      _timers(timers ? std::move(timers) : OneShotTimerFactory(makeQtOneShotTimer)) {
  if (clock) {
    _clock = std::move(clock);
  } else {
    // The lambda shares ownership of the timer, which therefore lives as long as any copy of the
    // clock.
    auto t = std::make_shared<QElapsedTimer>();
    t->start();
    _clock = [t] { return std::chrono::milliseconds(t->elapsed()); };
  }
  _lastUpdate = std::chrono::milliseconds(0);
  setAttribute(Qt::WA_TransparentForMouseEvents);
  setAttribute(Qt::WA_NoSystemBackground);
}

// The slot uses members of this class, so it is cut off before they are destroyed.
PressOverlay::~PressOverlay() { disconnect(_sub); }

void PressOverlay::setModelId(const std::optional<QString>& modelId) {
  if (modelId == _modelId) return;
  _modelId = modelId;
  listen();
}

void PressOverlay::setShown(bool shown) {
  if (shown == _shown) return;
  _shown = shown;
  listen();
}

void PressOverlay::listen() {
  disconnect(_sub);
  _sub = {};
  if (_fade) _fade->cancel();
  _last = {};
  setFrame({});
  if (!_shown || !_modelId || !_hub) return;
  _sub = connect(_hub, &DeviceHub::updateReceived, this, [this](const DeviceHub::UpdatePtr& u) {
    if (u) onUpdate(*u);
  });
}

void PressOverlay::onUpdate(const v1::DeviceUpdate& update) {
  if (!_modelId) return;
  step(pressButtonsOf(update, *_modelId));
}

// The time step is what really passed since the last call, so a late tick fades a dot further
// instead of slowing the fade.
void PressOverlay::step(const PressButtons& buttons) {
  const std::chrono::milliseconds now = _clock();
  const double dtMicros = std::chrono::duration<double, std::micro>(now - _lastUpdate).count();
  _lastUpdate = now;
  _last = buttons;
  setFrame(nextPressFrame(_frame, buttons, dtMicros));
  armFade();
}

// The service sends an item only when an input changes (else about once a second), so a dot
// would stay near full strength until the next one: while a dot fades, the clock advances it too.
void PressOverlay::armFade() {
  bool fading = false;
  // A dot whose bit is still set is not fading and needs no timer.
  for (const auto& [bit, v] : _frame.pulses)
    if (!_last.bit(bit)) fading = true;
  if (!fading) {
    if (_fade) _fade->cancel();
    return;
  }
  if (!_fade) _fade = _timers();
  if (_fade->isActive()) return;
  // The tick replays the last known buttons; step then arms the next tick, until no dot is fading.
  _fade->start(kFadeTick, [this] { step(_last); });
}

void PressOverlay::setFrame(const PressFrame& frame) {
  if (frame == _frame) return;
  _frame = frame;
  ++_changes;
  update();
}

void PressOverlay::paintEvent(QPaintEvent*) {
  QPainter p(this);
  paintPressFrame(p, _frame, size());
}

}  // namespace tessard::app

#include "moc_press_overlay.cpp"
