// Draws assets/button_box/base.png, top.png (540 × 770) and logo_led.png from the LED table, so
// the recesses, bezels and the logo sit exactly where the LED layer glows. The page stacks them
// base, LED glow, logo (tinted), top; so top.png stays clear over every LED and the logo. The build
// makes it with the rest (target make_button_box); run it by hand when the table changes:
//   build/app/assets/tools/make_button_box app/assets/button_box
#include "app/widgets/led_data.h"

#include <QGuiApplication>
#include <QImage>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QRadialGradient>

using namespace tessard::app;

namespace {

constexpr double W = 540, H = 770;

struct Geo {
  QPointF c;
  double w, h, r;
};

Geo geo(const LedPos& p) {
  const double w = p.width * W, h = p.height * H;
  return {QPointF(p.x * W, p.y * H), w, h, (w + h) / 4};
}

QRectF around(const Geo& g, double grow) {
  return QRectF(g.c.x() - g.w / 2 - grow, g.c.y() - g.h / 2 - grow, g.w + 2 * grow, g.h + 2 * grow);
}

bool isTriangle(LedShape s) {
  return s == LedShape::triangleUp || s == LedShape::triangleDown || s == LedShape::triangleLeft ||
         s == LedShape::triangleRight;
}

// The direction pad the four arrow LEDs sit on: centre between them, arms reaching past each.
QPointF padCentre() {
  const LedPos& l = buttonBoxLeds[25];
  const LedPos& r = buttonBoxLeds[27];
  const LedPos& d = buttonBoxLeds[26];
  const LedPos& u = buttonBoxLeds[28];
  return QPointF((l.x + r.x) / 2 * W, (u.y + d.y) / 2 * H);
}
constexpr double kPadArm = 80, kPadHalf = 22, kPadRing = 84;

QPainterPath padCross() {
  const QPointF c = padCentre();
  QPainterPath a, b;
  a.addRoundedRect(QRectF(c.x() - kPadArm, c.y() - kPadHalf, 2 * kPadArm, 2 * kPadHalf), 8, 8);
  b.addRoundedRect(QRectF(c.x() - kPadHalf, c.y() - kPadArm, 2 * kPadHalf, 2 * kPadArm), 8, 8);
  return a.united(b);
}

QRectF housing() { return QRectF(2, 2, W - 4, H - 4); }
QRectF stripRect() {
  const LedPos& s = buttonBoxStrip;
  return QRectF((s.x - s.width / 2) * W, (s.y - s.height / 2) * H, s.width * W, s.height * H);
}

QImage canvas(QSize size) {
  QImage img(size, QImage::Format_ARGB32_Premultiplied);
  img.fill(Qt::transparent);
  return img;
}

QImage drawBase() {
  QImage img = canvas(QSize(W, H));
  QPainter p(&img);
  p.setRenderHint(QPainter::Antialiasing);
  // Housing.
  QLinearGradient body(0, 0, W * 0.3, H);
  body.setColorAt(0, QColor(0x34, 0x37, 0x3d));
  body.setColorAt(1, QColor(0x1f, 0x21, 0x25));
  p.setPen(Qt::NoPen);
  p.setBrush(body);
  p.drawRoundedRect(housing(), 34, 34);
  // The groove the edge strip shines in.
  p.setBrush(Qt::NoBrush);
  p.setPen(QPen(QColor(0x0c, 0x0d, 0x0f), 7));
  p.drawRoundedRect(stripRect(), 14, 14);
  // Face plate inside the groove.
  QLinearGradient face(0, 0, 0, H);
  face.setColorAt(0, QColor(0x2b, 0x2e, 0x34));
  face.setColorAt(1, QColor(0x23, 0x25, 0x2a));
  p.setPen(Qt::NoPen);
  p.setBrush(face);
  p.drawRoundedRect(stripRect().adjusted(10, 10, -10, -10), 10, 10);
  // Corner screws, clear of the LEDs.
  for (QPointF s : {QPointF(26, 26), QPointF(W - 26, 26), QPointF(26, H - 26), QPointF(W - 26, H - 26)}) {
    p.setBrush(QColor(0x15, 0x16, 0x19));
    p.drawEllipse(s, 6, 6);
    p.setPen(QPen(QColor(0x45, 0x48, 0x4f), 1.5));
    p.drawLine(s - QPointF(3.5, 0), s + QPointF(3.5, 0));
    p.setPen(Qt::NoPen);
  }
  // Direction pad body, with dark wells under its arrows.
  QLinearGradient pad(0, padCentre().y() - kPadArm, 0, padCentre().y() + kPadArm);
  pad.setColorAt(0, QColor(0x3a, 0x3d, 0x44));
  pad.setColorAt(1, QColor(0x26, 0x28, 0x2d));
  p.setBrush(QColor(0x14, 0x15, 0x18));
  p.drawEllipse(padCentre(), kPadRing, kPadRing);
  p.setBrush(pad);
  p.drawPath(padCross());
  // Dark recesses under every LED, so the glow reads on them.
  const QColor well(0x0b, 0x0c, 0x0e);
  for (const LedPos& pos : buttonBoxLeds) {
    const Geo g = geo(pos);
    p.setBrush(well);
    switch (pos.shape) {
      case LedShape::circle:
        p.drawEllipse(g.c, 1.08 * g.r, 1.08 * g.r);
        break;
      case LedShape::rect:
        p.drawRoundedRect(around(g, 3), 7, 7);
        break;
      case LedShape::image:
        p.drawRoundedRect(around(g, 4), 10, 10);
        break;
      default:
        if (isTriangle(pos.shape)) p.drawPath(ledTriangle(g.c, pos.shape, g.w + 6, g.h + 6));
        break;
    }
  }
  return img;
}

// A ring between radii r0 and r1, lit from the top left.
void bezelRing(QPainter& p, QPointF c, double r0, double r1) {
  QPainterPath ring;
  ring.addEllipse(c, r1, r1);
  QPainterPath hole;
  hole.addEllipse(c, r0, r0);
  ring = ring.subtracted(hole);
  QLinearGradient g(c - QPointF(r1, r1), c + QPointF(r1, r1));
  g.setColorAt(0, QColor(0x9a, 0x9e, 0xa8, 235));
  g.setColorAt(0.5, QColor(0x50, 0x54, 0x5c, 235));
  g.setColorAt(1, QColor(0x22, 0x24, 0x28, 235));
  p.setPen(Qt::NoPen);
  p.setBrush(g);
  p.drawPath(ring);
  p.setBrush(Qt::NoBrush);
  p.setPen(QPen(QColor(0, 0, 0, 160), 1.2));
  p.drawEllipse(c, r0, r0);
}

QImage drawTop() {
  QImage img = canvas(QSize(W, H));
  QPainter p(&img);
  p.setRenderHint(QPainter::Antialiasing);
  // Housing edge: a light rim on the outside, a faint one inside the strip groove.
  QLinearGradient rim(0, 0, W, H);
  rim.setColorAt(0, QColor(255, 255, 255, 90));
  rim.setColorAt(1, QColor(255, 255, 255, 15));
  p.setBrush(Qt::NoBrush);
  p.setPen(QPen(QBrush(rim), 2));
  p.drawRoundedRect(housing().adjusted(1, 1, -1, -1), 33, 33);
  p.setPen(QPen(QBrush(rim), 1));
  p.drawRoundedRect(stripRect().adjusted(6, 6, -6, -6), 11, 11);
  // Caps' rims and bezels around every LED; their insides stay clear.
  for (const LedPos& pos : buttonBoxLeds) {
    const Geo g = geo(pos);
    switch (pos.shape) {
      case LedShape::circle: {
        bezelRing(p, g.c, 0.9 * g.r, 1.16 * g.r);
        // A faint gloss off the centre, low enough that the light shows through.
        QPainterPath gloss;
        gloss.addEllipse(g.c - QPointF(0.28 * g.r, 0.34 * g.r), 0.42 * g.r, 0.22 * g.r);
        p.setPen(Qt::NoPen);
        p.setBrush(QColor(255, 255, 255, 38));
        p.drawPath(gloss);
        break;
      }
      case LedShape::rect:
      case LedShape::image: {
        const double grow = pos.shape == LedShape::rect ? 3 : 4;
        QLinearGradient lg(around(g, grow).topLeft(), around(g, grow).bottomRight());
        lg.setColorAt(0, QColor(0x9a, 0x9e, 0xa8, 230));
        lg.setColorAt(1, QColor(0x24, 0x26, 0x2a, 230));
        p.setBrush(Qt::NoBrush);
        p.setPen(QPen(QBrush(lg), 4));
        p.drawRoundedRect(around(g, grow + 2), 8, 8);
        break;
      }
      default:
        break;
    }
  }
  // Direction pad: the cross's edge (its well is in the base; a ring here would cover the arrows).
  p.setBrush(Qt::NoBrush);
  p.setPen(QPen(QColor(255, 255, 255, 70), 1.5));
  p.drawPath(padCross());
  return img;
}

QImage drawLogo() {
  const LedPos& l = buttonBoxLeds[0];
  const QSize size(qRound(l.width * W * 2), qRound(l.height * H * 2));  // twice the box for sharp scaling
  QImage text = canvas(size);
  {
    QPainter p(&text);
    p.setRenderHint(QPainter::Antialiasing);
    p.setRenderHint(QPainter::TextAntialiasing);
    QFont f(QStringLiteral("DejaVu Sans"));
    f.setBold(true);
    f.setLetterSpacing(QFont::PercentageSpacing, 112);
    f.setPixelSize(qRound(size.height() * 0.46));
    p.setFont(f);
    p.setPen(Qt::white);
    p.drawText(QRectF(QPointF(0, 0), QSizeF(size)), Qt::AlignCenter, QStringLiteral("QUENDRAL"));
  }
  // A soft halo under the letters, so the tinted logo looks lit.
  QImage halo = text.scaled(size / 6, Qt::IgnoreAspectRatio, Qt::SmoothTransformation)
                    .scaled(size, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
  QImage out = canvas(size);
  QPainter p(&out);
  p.setOpacity(0.45);
  p.drawImage(0, 0, halo);
  p.setOpacity(1);
  p.drawImage(0, 0, text);
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QGuiApplication app(argc, argv);
  const QString dir = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QStringLiteral(".");
  const bool ok = drawBase().save(dir + QStringLiteral("/base.png")) &&
                  drawTop().save(dir + QStringLiteral("/top.png")) &&
                  drawLogo().save(dir + QStringLiteral("/logo_led.png"));
  return ok ? 0 : 1;
}
