#include "app/pages/button_box/button_box_leds.h"

#include "app/widgets/blur.h"

#include <QPainter>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <utility>
#include <vector>

namespace tessard::app {

namespace {

// Blur sigmas in logical pixels: the LED glow and the strip.
constexpr double kGlowSigma = 4;
constexpr double kStripSigma = 3;
// The strip: a rounded rectangle outlined with a 6 px line.
constexpr double kStripLine = 6;
constexpr double kStripRadius = 14;
// Device pixels added around a shape's bounds for antialiasing and curve flattening.
constexpr int kPaintMargin = 2;
// Logical rows of one band of a build in steps.
constexpr int kBandRows = 24;

// How far a blur of sigma (device pixels) reaches: its kernel's radius.
int blurReach(double sigma) { return (gaussianKernel(sigma).size() - 1) / 2; }

struct LedBox {
  QPointF c;
  double w, h;
};

LedBox ledBox(const LedPos& pos, QSizeF box) {
  return {QPointF(pos.x * box.width(), pos.y * box.height()), pos.width * box.width(),
          pos.height * box.height()};
}

bool glows(LedShape s) { return s == LedShape::circle || s == LedShape::rect; }

// Logical bounds of an LED's glow paint (before blurring) and of its core.
QRectF glowBounds(const LedPos& pos, QSizeF box) {
  const LedBox b = ledBox(pos, box);
  if (pos.shape == LedShape::circle) {
    const double r = 1.15 * (b.w + b.h) / 4;
    return QRectF(b.c.x() - r, b.c.y() - r, 2 * r, 2 * r);
  }
  return QRectF(b.c.x() - b.w / 2 - 2, b.c.y() - b.h / 2 - 2, b.w + 4, b.h + 4);
}

QRectF coreBounds(const LedPos& pos, QSizeF box) {
  const LedBox b = ledBox(pos, box);
  if (pos.shape == LedShape::circle) {
    const double r = 0.78 * (b.w + b.h) / 4;
    return QRectF(b.c.x() - r, b.c.y() - r, 2 * r, 2 * r);
  }
  return QRectF(b.c.x() - b.w / 2, b.c.y() - b.h / 2, b.w, b.h);
}

QRect devicePixels(const QRectF& logical, qreal dpr) {
  const QRect r = QRectF(logical.topLeft() * dpr, logical.size() * dpr).toAlignedRect();
  return r.adjusted(-kPaintMargin, -kPaintMargin, kPaintMargin, kPaintMargin);
}

QRectF stripRect(QSizeF box) {
  const LedPos& st = buttonBoxStrip;
  return QRectF((st.x - st.width / 2) * box.width(), (st.y - st.height / 2) * box.height(),
                st.width * box.width(), st.height * box.height());
}

// Device pixels the strip's line leaves untouched: every point of the outline lies within
// 14 × (1 − 1/√2) < 4.2 px of the rectangle's edge, the line within 3 px of the outline.
QRect stripHole(QSizeF box, qreal dpr) {
  const double inset = kStripLine / 2 + 4.2 + kPaintMargin;
  const QRectF r = stripRect(box).adjusted(inset, inset, -inset, -inset);
  auto up = [dpr](double v) { return static_cast<int>(std::ceil(v * dpr)); };
  auto down = [dpr](double v) { return static_cast<int>(std::floor(v * dpr)) - 1; };
  return QRect(QPoint(up(r.left()), up(r.top())), QPoint(down(r.right()), down(r.bottom())));
}

void paintGlow(QPainter& p, const LedPos& pos, QSizeF box, QColor color) {
  const LedBox b = ledBox(pos, box);
  color.setAlphaF(0.35);
  p.setBrush(color);
  if (pos.shape == LedShape::circle) {
    const double r = (b.w + b.h) / 4;
    p.drawEllipse(b.c, 1.15 * r, 1.15 * r);
  } else {
    const QRectF rect(b.c.x() - b.w / 2, b.c.y() - b.h / 2, b.w, b.h);
    p.drawRoundedRect(rect.adjusted(-2, -2, 2, 2), 5, 5);
  }
}

void paintCore(QPainter& p, const LedPos& pos, QSizeF box, QColor color) {
  const LedBox b = ledBox(pos, box);
  p.setBrush(color);
  switch (pos.shape) {
    case LedShape::circle: {
      const double r = (b.w + b.h) / 4;
      p.drawEllipse(b.c, 0.78 * r, 0.78 * r);
      break;
    }
    case LedShape::rect: {
      const QRectF rect(b.c.x() - b.w / 2, b.c.y() - b.h / 2, b.w, b.h);
      p.drawRoundedRect(rect.adjusted(2, 2, -2, -2), 3, 3);
      break;
    }
    default: p.drawPath(ledTriangle(b.c, pos.shape, b.w, b.h)); break;
  }
}

// LED 0 is the logo, drawn by the picture's overlay; the others are painted here.
bool painted(int led) { return buttonBoxLeds[led].shape != LedShape::image; }

// A layer to paint on, transparent within `area` (device pixels); nothing outside it is used.
QImage paintLayer(QSize px, qreal dpr, const QRect& area) {
  QImage image(px, QImage::Format_ARGB32_Premultiplied);
  for (int y = area.top(); y <= area.bottom(); ++y)
    std::memset(image.scanLine(y) + area.left() * 4, 0, static_cast<size_t>(area.width()) * 4);
  image.setDevicePixelRatio(dpr);
  return image;
}

// A painter for a layer that paints within `area` alone (antialiasing gives the same pixels
// there as without the clip).
void prepare(QPainter& p, const QRect& area, const QRect& all, qreal dpr) {
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(Qt::NoPen);
  if (area != all)
    p.setClipRect(QRectF(area.x() / dpr, area.y() / dpr, area.width() / dpr, area.height() / dpr));
}

}  // namespace

void ButtonBoxLedLayer::build(const ButtonBoxColors& colors, QSizeF box, qreal dpr) {
  _ahead.reset();
  _box = box;
  _dpr = dpr;
  _colors = colors;
  const QSize px = (box * dpr).toSize();
  if (px.isEmpty()) {
    _image = QImage();
    return;
  }
  _image = QImage(px, QImage::Format_ARGB32_Premultiplied);
  redraw(_image.rect());
  _image.setDevicePixelRatio(dpr);
}

bool ButtonBoxLedLayer::isBuiltFor(QSizeF box, qreal dpr) const {
  return !_image.isNull() && _box == box && _dpr == dpr;
}

bool ButtonBoxLedLayer::buildStep(const ButtonBoxColors& colors, QSizeF box, qreal dpr) {
  const QSize px = (box * dpr).toSize();
  if (px.isEmpty()) {
    build(colors, box, dpr);
    return true;
  }
  if (!_ahead || !_ahead->isBuiltFor(box, dpr) || _ahead->_colors != colors) {
    _ahead = std::make_unique<ButtonBoxLedLayer>();
    _ahead->_box = box;
    _ahead->_dpr = dpr;
    _ahead->_colors = colors;
    _ahead->_image = QImage(px, QImage::Format_ARGB32_Premultiplied);
    _ahead->_image.setDevicePixelRatio(dpr);
    _aheadRows = 0;
  }
  // Each band gets exactly the pixels a whole build gives it (see redraw).
  const int band = std::max(1, static_cast<int>(std::lround(kBandRows * dpr)));
  _ahead->redraw(QRect(0, _aheadRows, px.width(), band));
  _aheadRows += band;
  if (_aheadRows < px.height()) return false;
  const std::unique_ptr<ButtonBoxLedLayer> done = std::move(_ahead);
  _image = done->_image;
  _box = box;
  _dpr = dpr;
  _colors = colors;
  return true;
}

ButtonBoxLedLayer::Plan ButtonBoxLedLayer::plan(const ButtonBoxColors& colors) const {
  if (colors == _colors) return Plan::nothing;
  if (colors[0] != _colors[0]) return Plan::whole;
  // Beyond half the layer, one build costs less than the overlapping redraws.
  qint64 area = 0;
  for (int i = 1; i < kButtonBoxLedCount; ++i)
    if (colors[i] != _colors[i]) {
      const QRect r = reachOf(i);
      area += qint64(r.width()) * r.height();
    }
  return area * 2 > qint64(_image.width()) * _image.height() ? Plan::whole : Plan::leds;
}

QRect ButtonBoxLedLayer::changedArea(const ButtonBoxColors& colors) const {
  const QRect whole(QPoint(0, 0), _box.toSize());
  if (_image.isNull()) return whole;
  switch (plan(colors)) {
    case Plan::nothing: return {};
    case Plan::whole: return whole;
    case Plan::leds: break;
  }
  QRect area;
  for (int i = 1; i < kButtonBoxLedCount; ++i)
    if (colors[i] != _colors[i]) {
      const QRect r = reachOf(i);
      area |=
          QRectF(r.x() / _dpr, r.y() / _dpr, r.width() / _dpr, r.height() / _dpr).toAlignedRect();
    }
  return area & whole;
}

void ButtonBoxLedLayer::setColors(const ButtonBoxColors& colors) {
  if (_image.isNull()) return;
  const Plan p = plan(colors);
  const ButtonBoxColors before = _colors;
  _colors = colors;
  if (p == Plan::whole) redraw(_image.rect());
  if (p != Plan::leds) return;
  for (int i = 1; i < kButtonBoxLedCount; ++i)
    if (colors[i] != before[i]) redraw(reachOf(i));
}

QRect ButtonBoxLedLayer::reachOf(int led) const {
  const LedPos& pos = buttonBoxLeds[led];
  if (!glows(pos.shape)) return devicePixels(coreBounds(pos, _box), _dpr) & _image.rect();
  const int r = blurReach(kGlowSigma * _dpr);
  return devicePixels(glowBounds(pos, _box), _dpr).adjusted(-r, -r, r, r) & _image.rect();
}

// Redraws the layer within `area` (device pixels) from the current colours. Each blurred paint is
// repainted wherever the blur reads it for `area` (its reach around it), with every LED whose
// paint touches those pixels, so the area gets exactly the pixels a whole build gives it.
void ButtonBoxLedLayer::redraw(const QRect& area) {
  const QRect all = _image.rect();
  const QRect out = area & all;
  if (out.isEmpty()) return;
  const QSize px = all.size();
  const qreal dpr = _dpr;
  const double glowSigma = kGlowSigma * dpr, stripSigma = kStripSigma * dpr;
  const int rg = blurReach(glowSigma), rs = blurReach(stripSigma);
  // The LEDs whose paint of a kind touches an area.
  auto touching = [&](const QRect& reads, auto bounds, bool glowOnly) {
    std::vector<int> leds;
    for (int i = 0; i < kButtonBoxLedCount; ++i)
      if (painted(i) && (!glowOnly || glows(buttonBoxLeds[i].shape)) &&
          devicePixels(bounds(buttonBoxLeds[i], _box), dpr).intersects(reads))
        leds.push_back(i);
    return leds;
  };

  // The glows wherever the blur reads them for `out`.
  const QRect glowReads = out.adjusted(-rg, -rg, rg, rg) & all;
  QImage glow;
  if (const std::vector<int> leds = touching(glowReads, glowBounds, true); !leds.empty()) {
    QImage g = paintLayer(px, dpr, glowReads);
    {
      QPainter p(&g);
      prepare(p, glowReads, all, dpr);
      for (int i : leds) paintGlow(p, buttonBoxLeds[i], _box, QColor(_colors[i]));
    }
    g.setDevicePixelRatio(1);
    glow = gaussianBlur(g, glowSigma, out);
  }

  // The strip, when the blur reads any of its line for `out`.
  const QRect stripReads = out.adjusted(-rs, -rs, rs, rs) & all;
  QImage strip;
  if (!stripHole(_box, dpr).contains(stripReads)) {
    QImage s = paintLayer(px, dpr, stripReads);
    {
      QPainter p(&s);
      prepare(p, stripReads, all, dpr);
      QColor first(_colors[0]);
      first.setAlphaF(0.5);
      p.setPen(QPen(first, kStripLine));
      p.setBrush(Qt::NoBrush);
      p.drawRoundedRect(stripRect(_box), kStripRadius, kStripRadius);
    }
    s.setDevicePixelRatio(1);
    strip = gaussianBlur(s, stripSigma, out);
  }

  // The cores over `out`, sharp.
  QImage core;
  if (const std::vector<int> leds = touching(out, coreBounds, false); !leds.empty()) {
    core = paintLayer(px, dpr, out);
    {
      QPainter p(&core);
      prepare(p, out, all, dpr);
      for (int i : leds) paintCore(p, buttonBoxLeds[i], _box, QColor(_colors[i]));
    }
    core.setDevicePixelRatio(1);
  }

  // Strip, then glow over it, then the cores.
  _image.setDevicePixelRatio(1);
  {
    QPainter p(&_image);
    p.setCompositionMode(QPainter::CompositionMode_Source);
    if (strip.isNull())
      p.fillRect(out, Qt::transparent);
    else
      p.drawImage(out.topLeft(), strip);
    p.setCompositionMode(QPainter::CompositionMode_SourceOver);
    if (!glow.isNull()) p.drawImage(out.topLeft(), glow);
    if (!core.isNull()) p.drawImage(out.topLeft(), core, out);
  }
  _image.setDevicePixelRatio(dpr);
}

}  // namespace tessard::app
