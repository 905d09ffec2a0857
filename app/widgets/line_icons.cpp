/*
 * Draws three families of line icons from fixed coordinates and wraps them as icons or pixmaps.
 * The settings painter scales the grid itself, while the update and device painters expect a
 * painter that their caller has already scaled. The QIcon makers render each icon at ratios 1 and
 * 2, and the update maker renders one pixmap at the ratio it is given. Only the device icons are
 * cached, keyed by kind, colour and size.
 */
#include "app/widgets/line_icons.h"

#include "app/core/theme.h"

#include <QCache>
#include <QPainter>
#include <QPainterPath>

#include <cmath>
#include <utility>

namespace tessard::app {

// --- Icons (drawn on a 24 x 24 grid) ---

void paintSettingsIcon(QPainter& p, SettingsIcon icon, int size, const QColor& color) {
  // Scale, pen, brush and render hint all change below, and the restore at the end gives the
  // caller its painter back as it was. A return from inside the switch would skip that.
  p.save();
  p.setRenderHint(QPainter::Antialiasing);
  // The pen is scaled along with the coordinates: at size 48 everything doubles and the 1.8 stroke
  // comes out 3.6 wide.
  p.scale(size / 24.0, size / 24.0);
  QPen pen(color, 1.8, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
  p.setPen(pen);
  p.setBrush(Qt::NoBrush);
  auto line = [&](double x1, double y1, double x2, double y2) {
    p.drawLine(QPointF(x1, y1), QPointF(x2, y2));
  };
  switch (icon) {
    case SettingsIcon::translate:
      line(3, 6, 12, 6);
      line(7.5, 3.5, 7.5, 6);
      // drawArc counts in sixteenths of a degree, anticlockwise from three o'clock. This one
      // starts 20 degrees below the right end and runs clockwise for 80 degrees, to just past the
      // bottom of the ellipse.
      p.drawArc(QRectF(2.5, 0, 9, 14), -20 * 16, -80 * 16);
      line(5, 9, 10.5, 14);
      line(12, 20.5, 16, 10.5);
      line(16, 10.5, 20, 20.5);
      line(13.4, 17, 18.6, 17);
      break;
    case SettingsIcon::palette: {
      QPainterPath path;
      path.moveTo(12, 3);
      path.cubicTo(6.5, 3, 3, 7, 3, 12);
      path.cubicTo(3, 17, 7, 21, 12, 21);
      path.cubicTo(13.5, 21, 14, 20, 13.3, 18.8);
      path.cubicTo(12.5, 17.3, 13.4, 15.8, 15, 15.8);
      path.lineTo(17, 15.8);
      path.cubicTo(19.5, 15.8, 21, 14, 21, 11.5);
      path.cubicTo(21, 6.8, 17, 3, 12, 3);
      p.drawPath(path);
      // The dots are filled without a pen, as a stroke would add 0.9 to their radius of 1.4.
      p.setBrush(color);
      p.setPen(Qt::NoPen);
      for (QPointF c : {QPointF(7.5, 11.5), QPointF(9.5, 7.5), QPointF(14.5, 7.5), QPointF(17, 11)})
        p.drawEllipse(c, 1.4, 1.4);
      break;
    }
    case SettingsIcon::usb:
    case SettingsIcon::usbOff:
      line(12, 3, 12, 18);
      p.drawEllipse(QPointF(12, 19.5), 1.7, 1.7);
      line(12, 13.5, 7, 10.5);
      line(7, 10.5, 7, 8);
      p.drawRect(QRectF(5.8, 5.8, 2.4, 2.4));
      line(12, 15, 17, 12);
      line(17, 12, 17, 9.5);
      p.drawEllipse(QPointF(17, 8.3), 1.2, 1.2);
      line(10.3, 5, 12, 3);
      line(13.7, 5, 12, 3);
      // The slash is the only difference between the two icons and goes on last, over the finished
      // plug.
      if (icon == SettingsIcon::usbOff) line(3.5, 3.5, 20.5, 20.5);
      break;
    case SettingsIcon::bolt: {
      QPolygonF bolt({QPointF(13, 2.5), QPointF(5, 13.5), QPointF(11.5, 13.5), QPointF(10.5, 21.5),
                      QPointF(19, 10), QPointF(12.5, 10), QPointF(13, 2.5)});
      p.drawPolygon(bolt);
      break;
    }
    case SettingsIcon::systemUpdate:
      p.drawRoundedRect(QRectF(6, 2.5, 12, 19), 2, 2);
      line(12, 7.5, 12, 15);
      line(9, 12, 12, 15);
      line(15, 12, 12, 15);
      line(10, 18.5, 14, 18.5);
      break;
    case SettingsIcon::chip:
      p.drawRoundedRect(QRectF(6, 6, 12, 12), 1.5, 1.5);
      p.drawRect(QRectF(9.5, 9.5, 5, 5));
      for (double v : {9.0, 12.0, 15.0}) {
        line(v, 3, v, 6);
        line(v, 18, v, 21);
        line(3, v, 6, v);
        line(18, v, 21, v);
      }
      break;
    case SettingsIcon::warning: {
      QPolygonF tri({QPointF(12, 3), QPointF(22, 20.5), QPointF(2, 20.5)});
      p.drawPolygon(tri);
      line(12, 9.5, 12, 14.5);
      p.setBrush(color);
      p.setPen(Qt::NoPen);
      p.drawEllipse(QPointF(12, 17.5), 1.1, 1.1);
      break;
    }
    case SettingsIcon::cloudOff: {
      QPainterPath path;
      path.moveTo(7, 19);
      path.cubicTo(3.5, 19, 2, 16.5, 2, 14.5);
      path.cubicTo(2, 12, 4, 10, 6.5, 10);
      path.cubicTo(7.5, 6.5, 10, 5, 12.5, 5);
      path.cubicTo(16, 5, 18.5, 7.5, 19, 11);
      path.cubicTo(21, 11.3, 22, 13, 22, 15);
      path.cubicTo(22, 17.5, 20, 19, 18, 19);
      // Closing draws the flat underside, from (18, 19) back to (7, 19).
      path.closeSubpath();
      p.drawPath(path);
      line(3, 3, 21, 21);
      break;
    }
    case SettingsIcon::checkCircle:
      p.setPen(Qt::NoPen);
      p.setBrush(color);
      p.drawEllipse(QPointF(12, 12), 10, 10);
      // The tick takes the theme's colour and not the one passed in. An icon already rendered
      // keeps its old tick after a change of theme, so it has to be made again even if its own
      // colour stays the same.
      p.setPen(QPen(Theme::current().checkMark, 2.2, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
      p.setBrush(Qt::NoBrush);
      p.drawPolyline(QPolygonF({QPointF(7.5, 12.3), QPointF(10.5, 15.3), QPointF(16.5, 9)}));
      break;
    case SettingsIcon::moon: {
      QPainterPath outer;
      outer.addEllipse(QPointF(12, 12), 8.5, 8.5);
      QPainterPath cut;
      cut.addEllipse(QPointF(16.5, 8), 7, 7);
      // Cutting a circle of radius 7, shifted up and to the right, out of one of 8.5 leaves a
      // crescent as a single outline. Stroking the two circles instead would show both in full.
      p.drawPath(outer.subtracted(cut));
      break;
    }
    case SettingsIcon::sun:
      p.drawEllipse(QPointF(12, 12), 4, 4);
      for (int i = 0; i < 8; ++i) {
        // Eight rays 45 degrees apart, each from radius 7 to 9.5: the first runs from (19, 12) to
        // (21.5, 12). Starting at 7 leaves a gap to the disc of radius 4 even with the round pen
        // ends.
        const double a = i * M_PI / 4;
        line(12 + 7 * std::cos(a), 12 + 7 * std::sin(a), 12 + 9.5 * std::cos(a),
             12 + 9.5 * std::sin(a));
      }
      break;
    case SettingsIcon::copy:
      p.drawRoundedRect(QRectF(8.5, 8.5, 12, 12.5), 2, 2);
      // The sheet behind is an open line that stops short of the front sheet's edge at 8.5, so
      // nothing hidden has to be erased, which would need to know the background.
      p.drawPolyline(QPolygonF({QPointF(5.5, 16), QPointF(3.5, 16), QPointF(3.5, 3.5),
                                QPointF(15.5, 3.5), QPointF(15.5, 5.5)}));
      break;
  }
  p.restore();
}

QIcon settingsIcon(SettingsIcon icon, int size, const QColor& color) {
  QIcon result;
  // Two renderings let Qt pick the sharp one for the screen: at size 24 the pixmaps are 24 and 48
  // device pixels wide, and both count as 24 logical ones.
  for (qreal dpr : {1.0, 2.0}) {
    QPixmap pm(QSize(size, size) * dpr);
    // Set before the painter opens, so that the painter works in logical units and the icon's
    // scale stays size / 24 at either ratio.
    pm.setDevicePixelRatio(dpr);
    pm.fill(Qt::transparent);
    QPainter p(&pm);
    paintSettingsIcon(p, icon, size, color);
    // The painter is closed before the pixmap is handed to the icon, so nothing is still painting
    // on pixels that the icon shares.
    p.end();
    result.addPixmap(pm);
  }
  return result;
}

namespace {

// Icons on a 24-unit grid, stroked.
void drawIcon(QPainter& p, UpdateIcon icon, const QColor& color) {
  // Pen and brush are left changed, and scale and antialiasing must already be set: this works on
  // the throwaway painter of updateIconPixmap.
  QPen pen(color, 2.0, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
  p.setPen(pen);
  p.setBrush(Qt::NoBrush);
  switch (icon) {
    case UpdateIcon::update: {  // a monitor-like box with an arrow down
      p.drawRoundedRect(QRectF(4, 3, 16, 18), 2, 2);
      p.drawLine(QPointF(12, 7), QPointF(12, 15));
      p.drawPolyline(QPolygonF({QPointF(8.5, 11.5), QPointF(12, 15), QPointF(15.5, 11.5)}));
      break;
    }
    case UpdateIcon::chip: {
      p.drawRoundedRect(QRectF(6, 6, 12, 12), 1.5, 1.5);
      p.drawRect(QRectF(9.5, 9.5, 5, 5));
      for (double v : {9.0, 12.0, 15.0}) {
        p.drawLine(QPointF(v, 2.5), QPointF(v, 6));
        p.drawLine(QPointF(v, 18), QPointF(v, 21.5));
        p.drawLine(QPointF(2.5, v), QPointF(6, v));
        p.drawLine(QPointF(18, v), QPointF(21.5, v));
      }
      break;
    }
    case UpdateIcon::close:
      p.drawLine(QPointF(6, 6), QPointF(18, 18));
      p.drawLine(QPointF(18, 6), QPointF(6, 18));
      break;
    case UpdateIcon::download:
      p.drawLine(QPointF(12, 4), QPointF(12, 15));
      p.drawPolyline(QPolygonF({QPointF(7, 10.5), QPointF(12, 15.5), QPointF(17, 10.5)}));
      p.drawLine(QPointF(5, 20), QPointF(19, 20));
      break;
    case UpdateIcon::restart: {
      QPainterPath arc;
      // arcMoveTo puts the start on the arc itself; without it arcTo would first draw a line from
      // the path's origin. Angles here are whole degrees, unlike drawArc's sixteenths: 100 plus
      // 290 ends at 30 degrees, which leaves a gap of 70 for the arrow head.
      arc.arcMoveTo(QRectF(4.5, 4.5, 15, 15), 100);
      arc.arcTo(QRectF(4.5, 4.5, 15, 15), 100, 290);
      p.drawPath(arc);
      p.drawPolyline(QPolygonF({QPointF(7.5, 2.5), QPointF(10.8, 4.7), QPointF(8.5, 8)}));
      break;
    }
    case UpdateIcon::warning: {
      QPainterPath tri;
      tri.moveTo(12, 3);
      tri.lineTo(22, 20.5);
      tri.lineTo(2, 20.5);
      tri.closeSubpath();
      p.drawPath(tri);
      p.drawLine(QPointF(12, 9.5), QPointF(12, 14));
      p.setBrush(color);
      p.setPen(Qt::NoPen);
      p.drawEllipse(QPointF(12, 17.3), 1.2, 1.2);
      break;
    }
    case UpdateIcon::checkCircle:
      p.drawEllipse(QPointF(12, 12), 9.5, 9.5);
      p.drawPolyline(QPolygonF({QPointF(7.5, 12.3), QPointF(10.6, 15.3), QPointF(16.5, 9)}));
      break;
    case UpdateIcon::errorCircle:
      p.drawEllipse(QPointF(12, 12), 9.5, 9.5);
      p.drawLine(QPointF(12, 7), QPointF(12, 13));
      p.setBrush(color);
      p.setPen(Qt::NoPen);
      p.drawEllipse(QPointF(12, 16.5), 1.25, 1.25);
      break;
    case UpdateIcon::tune:
      // Each pair is a row's y and its knob's x. The line breaks at the knob's radius so that it
      // doesn't cross the hollow ring: with the knob at 15 it runs from 3 to 12.8 and from 17.2 to
      // 21.
      for (auto [y, knob] : {std::pair{6.0, 15.0}, std::pair{12.0, 8.0}, std::pair{18.0, 13.0}}) {
        p.drawLine(QPointF(3, y), QPointF(knob - 2.2, y));
        p.drawLine(QPointF(knob + 2.2, y), QPointF(21, y));
        p.drawEllipse(QPointF(knob, y), 2.2, 2.2);
      }
      break;
  }
}

}  // namespace

// Gives a single pixmap for exactly the ratio asked for: size 20 at 1.5 is 30 device pixels wide.
// Nothing is cached, so each call draws.
QPixmap updateIconPixmap(UpdateIcon icon, int size, const QColor& color, qreal dpr) {
  QPixmap pm(QSize(size, size) * dpr);
  pm.setDevicePixelRatio(dpr);
  pm.fill(Qt::transparent);
  QPainter p(&pm);
  p.setRenderHint(QPainter::Antialiasing);
  p.scale(size / 24.0, size / 24.0);
  drawIcon(p, icon, color);
  return pm;
}

// Hint, pen and brush stay changed on the caller's painter, so a caller that goes on painting with
// it must save and restore around the call.
void paintDeviceIcon(QPainter& p, DeviceIcon kind, const QColor& color) {
  // Drawn on a 24 x 24 grid.
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(QPen(color, 2, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
  p.setBrush(Qt::NoBrush);
  switch (kind) {
    case DeviceIcon::tune:
      for (int i = 0; i < 3; ++i) {
        const double y = 6 + i * 6;
        p.drawLine(QPointF(4, y), QPointF(20, y));
        p.setBrush(color);
        // The knobs sit at x 8, 15 and 11 from top to bottom. They are filled and cover the line
        // beneath, so it can run through in one piece.
        p.drawEllipse(QPointF(i == 1 ? 15 : (i == 0 ? 8 : 11), y), 2.2, 2.2);
        p.setBrush(Qt::NoBrush);
      }
      break;
    case DeviceIcon::outlet:
      p.drawRoundedRect(QRectF(4, 4, 16, 16), 4, 4);
      p.drawLine(QPointF(9.5, 9), QPointF(9.5, 12));
      p.drawLine(QPointF(14.5, 9), QPointF(14.5, 12));
      p.drawLine(QPointF(12, 15.5), QPointF(12, 16.5));
      break;
    case DeviceIcon::restart: {
      // The same sweep as the update family's restart, from 100 degrees through 290, here times 16
      // because drawArc takes sixteenths.
      p.drawArc(QRectF(5, 5, 14, 14), 100 * 16, 290 * 16);
      QPainterPath head;
      head.moveTo(8.5, 3.5);
      head.lineTo(12.5, 5.2);
      head.lineTo(9.5, 8.5);
      p.drawPath(head);
      break;
    }
    case DeviceIcon::save:
      p.drawRoundedRect(QRectF(4, 4, 16, 16), 2, 2);
      p.drawRect(QRectF(8, 4, 8, 5));
      p.drawRect(QRectF(7.5, 13, 9, 7));
      break;
    case DeviceIcon::undo: {
      QPainterPath arc;
      arc.moveTo(5, 10);
      arc.lineTo(15, 10);
      // The curve joins the two straight runs on the right. Its control points lie at x 22, but it
      // only reaches 20.25 halfway.
      arc.cubicTo(22, 10, 22, 20, 15, 20);
      arc.lineTo(9, 20);
      p.drawPath(arc);
      p.drawLine(QPointF(5, 10), QPointF(9, 6));
      p.drawLine(QPointF(5, 10), QPointF(9, 14));
      break;
    }
    case DeviceIcon::trash:
      p.drawLine(QPointF(4, 7), QPointF(20, 7));
      p.drawLine(QPointF(9.5, 4), QPointF(14.5, 4));
      p.drawRoundedRect(QRectF(6.5, 7, 11, 13), 1.5, 1.5);
      p.drawLine(QPointF(10.5, 11), QPointF(10.5, 16));
      p.drawLine(QPointF(13.5, 11), QPointF(13.5, 16));
      break;
    case DeviceIcon::usbOff:
      p.drawRoundedRect(QRectF(8, 2.5, 8, 6), 1.5, 1.5);
      p.drawRoundedRect(QRectF(6, 8.5, 12, 7), 2, 2);
      p.drawLine(QPointF(12, 15.5), QPointF(12, 21.5));
      p.drawLine(QPointF(3.5, 3.5), QPointF(20.5, 20.5));
      break;
  }
}

namespace {

// Everything the rendered picture depends on. A new parameter that alters the drawing has to join
// this key and its hash, or the cache would hand out the wrong icon.
struct DeviceIconKey {
  DeviceIcon kind;
  quint64 color;
  int size;
  bool operator==(const DeviceIconKey&) const = default;
};

// QCache finds this through the key's namespace. It has to draw on nothing beyond what operator==
// compares, so that equal keys hash alike.
size_t qHash(const DeviceIconKey& k, size_t seed = 0) {
  return qHashMulti(seed, static_cast<int>(k.kind), k.color, k.size);
}

}  // namespace

QIcon deviceIcon(DeviceIcon kind, const QColor& color, int size) {
  // The bars set their icons again at every change of theme, each in one of a few colours: drawn
  // once per combination (the bound only guards against a caller that varies them endlessly).
  static QCache<DeviceIconKey, QIcon> kept(64);
  // The colour goes in as one 64-bit value with its alpha, so shades that differ only in opacity
  // get separate entries.
  const DeviceIconKey key{kind, quint64(color.rgba64()), size};
  // Returned as a copy, because the cache owns the object and may delete it at a later insert.
  if (const QIcon* icon = kept.object(key)) return *icon;
  QIcon icon;
  for (qreal dpr : {1.0, 2.0}) {
    QPixmap pm(QSize(size, size) * dpr);
    pm.setDevicePixelRatio(dpr);
    pm.fill(Qt::transparent);
    QPainter p(&pm);
    p.scale(size / 24.0, size / 24.0);
    paintDeviceIcon(p, kind, color);
    p.end();
    icon.addPixmap(pm);
  }
  // The cache takes ownership of this heap copy. Each entry has the default cost of 1, so the
  // bound of 64 means 64 icons, after which the least recently used go.
  kept.insert(key, new QIcon(icon));
  return icon;
}

}  // namespace tessard::app
