// Draws assets/q3.png (958 × 738) from the press overlay's own tables, so the picture's controls
// lie exactly under the outlines and circles the overlay lights. The build makes it with the rest
// (target make_q3); run it by hand when the tables change:
//   build/app/assets/tools/make_q3 app/assets/q3.png
#include "app/pages/wheel_hub/press_overlay.h"

#include <QGuiApplication>
#include <QImage>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QRadialGradient>

#include <cmath>

using namespace tessard::app;

int main(int argc, char** argv) {
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QGuiApplication app(argc, argv);
  const QSizeF S(958, 738);
  const double W = S.width(), H = S.height();
  QImage img(S.toSize(), QImage::Format_ARGB32_Premultiplied);
  img.fill(Qt::transparent);
  QPainter p(&img);
  p.setRenderHint(QPainter::Antialiasing);

  // Paddles behind the body.
  for (const PressControl& c : pressControls()) {
    if (c.bit != 2 && c.bit != 3) continue;
    QLinearGradient g(0, 0.29 * H, 0, 0.68 * H);
    g.setColorAt(0, QColor(0x5a, 0x5e, 0x66));
    g.setColorAt(1, QColor(0x3a, 0x3d, 0x44));
    p.setPen(QPen(QColor(0x74, 0x78, 0x80), 2));
    p.setBrush(g);
    p.drawPath(pressControlPath(c, S));
  }

  // The body: a wide rounded hub, slightly arched top and bottom.
  QPainterPath body;
  const double l = 0.135 * W, r = 0.865 * W, t = 0.12 * H, b = 0.885 * H;
  body.moveTo(l + 60, t + 22);
  body.quadTo(W / 2, t - 26, r - 60, t + 22);
  body.quadTo(r + 4, t + 40, r, t + 140);
  body.lineTo(r, b - 140);
  body.quadTo(r + 4, b - 40, r - 60, b - 22);
  body.quadTo(W / 2, b + 26, l + 60, b - 22);
  body.quadTo(l - 4, b - 40, l, b - 140);
  body.lineTo(l, t + 140);
  body.quadTo(l - 4, t + 40, l + 60, t + 22);
  QLinearGradient bg(0, t, 0, b);
  bg.setColorAt(0, QColor(0x3c, 0x3f, 0x47));
  bg.setColorAt(1, QColor(0x22, 0x24, 0x29));
  p.setPen(QPen(QColor(0x5a, 0x5d, 0x65), 3));
  p.setBrush(bg);
  p.drawPath(body);

  // The display.
  p.setPen(QPen(QColor(0x4a, 0x4d, 0x55), 2));
  p.setBrush(QColor(0x14, 0x15, 0x18));
  p.drawRoundedRect(QRectF(0.40 * W, 0.36 * H, 0.20 * W, 0.19 * H), 14, 14);
  p.setPen(Qt::NoPen);
  p.setBrush(QColor(0x0b, 0x2a, 0x27));
  p.drawRoundedRect(QRectF(0.415 * W, 0.38 * H, 0.17 * W, 0.15 * H), 8, 8);
  p.setPen(QPen(QColor(0x25, 0xa9, 0x95), 7, Qt::SolidLine, Qt::RoundCap));
  for (int i = 0; i < 3; ++i) p.drawLine(QPointF(0.445 * W + i * 34, 0.47 * H), QPointF(0.445 * W + i * 34 + 20, 0.47 * H));

  // Thumb encoders: ribbed rollers in their outlines.
  for (const PressControl& c : pressControls()) {
    if (c.bit != 0 && c.bit != 1) continue;
    const QPainterPath path = pressControlPath(c, S);
    p.setPen(QPen(QColor(0x6a, 0x6e, 0x76), 2));
    p.setBrush(QColor(0x2a, 0x2c, 0x31));
    p.drawPath(path);
    p.save();
    p.setClipPath(path);
    p.setPen(QPen(QColor(0x45, 0x48, 0x4f), 2));
    const QRectF box = path.boundingRect();
    for (double y = box.top() + 6; y < box.bottom(); y += 8) p.drawLine(QPointF(box.left(), y), QPointF(box.right(), y));
    p.restore();
  }

  // Push buttons: their colours, muted.
  const QColor colours[] = {QColor(0x3d, 0x6f, 0xc4), QColor(0xd9, 0x82, 0x2b), QColor(0xc4, 0x3d, 0x3d),
                            QColor(0x3d, 0xa3, 0x5a), QColor(0xd8, 0xd8, 0xd8)};
  for (const PressControl& c : pressControls()) {
    if (!c.circle) continue;
    const QColor base = colours[(c.bit - 4) % 5];
    const QPointF centre(c.centre.x() * W, c.centre.y() * H);
    const double rad = kPressCircleRadius * W;
    QRadialGradient g(centre - QPointF(rad / 3, rad / 3), rad * 1.3);
    g.setColorAt(0, base.lighter(125));
    g.setColorAt(1, base.darker(150));
    p.setPen(QPen(QColor(0x18, 0x19, 0x1c), 3));
    p.setBrush(g);
    p.drawEllipse(centre, rad, rad);
  }

  // Front rotaries: a knob inside a ring of twelve position marks.
  for (const PressRing& ring : pressRings()) {
    const QPointF c(ring.x * W, 0.7026 * H);
    p.setPen(QPen(QColor(0x5a, 0x5d, 0x65), 2));
    p.setBrush(QColor(0x1c, 0x1d, 0x21));
    p.drawEllipse(c, 0.072 * W, 0.072 * W);
    QRadialGradient g(c - QPointF(10, 10), 0.05 * W);
    g.setColorAt(0, QColor(0x50, 0x53, 0x5b));
    g.setColorAt(1, QColor(0x2c, 0x2e, 0x33));
    p.setBrush(g);
    p.drawEllipse(c, 0.046 * W, 0.046 * W);
    for (int j = 0; j < 12; ++j) {
      const auto [a, e] = pressRingTick(ring, j, S);
      p.setPen(QPen(QColor(0x70, 0x74, 0x7c), 2, Qt::SolidLine, Qt::RoundCap));
      p.drawLine(a, e);
    }
  }
  // Small marks where the turn dots light.
  for (const PressPulseDot& dot : pressPulseDots()) {
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(0x55, 0x58, 0x60));
    p.drawEllipse(QPointF(dot.x * W, dot.y * H), 0.004 * W, 0.004 * W);
  }
  p.end();
  return img.save(argc > 1 ? QString::fromLocal8Bit(argv[1]) : QStringLiteral("q3.png")) ? 0 : 1;
}
