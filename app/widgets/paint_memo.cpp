/*
 * Spares a widget its drawing by keeping the pixels it produced together with those that lay
 * beneath. Each paint works out where the widget lands in the target image, builds a key and
 * compares it and the pixels beneath with what was kept. On a match the result is copied row by
 * row; otherwise the widget draws, and the memo may keep the outcome for next time. The kept
 * images start at the widget's own corner, so target coordinates lose the origin before they index
 * them.
 */
#include "app/widgets/paint_memo.h"

#include <QApplication>
#include <QGuiApplication>
#include <QPaintEngine>
#include <QPaintEvent>
#include <QPainter>
#include <QRegion>
#include <QStyleOption>
#include <QTransform>
#include <QWidget>

#include <cmath>
#include <cstring>
#include <vector>

namespace tessard::app {
namespace {

// The picture's pixels are written in place: a painter would detach a picture it shares.
uchar* pixelAt(const QImage& image, int x, int y) {
  // Four bytes a pixel holds only because paint() turns away targets that are not 32 bits deep.
  return const_cast<uchar*>(image.constScanLine(y)) + qsizetype(x) * 4;
}

bool active = true;

}  // namespace

void PaintMemo::setActive(bool on) { active = on; }

QByteArray styledLookOf(const QWidget* widget, const QStyleOption& option) {
  // Each ancestor's sheet is mixed in from the widget upwards, so a change of sheet at any level
  // changes the look.
  size_t sheets = qHash(qApp->styleSheet());
  for (const QWidget* w = widget; w; w = w->parentWidget())
    sheets = qHashMulti(sheets, w->styleSheet());
  return lookOf(int(option.state), int(option.direction), option.rect, option.palette.cacheKey(),
                QGuiApplication::palette().cacheKey(), widget->font(),
                quint64(quintptr(widget->style())), quint64(sheets));
}

void PaintMemo::paint(QWidget* widget, const QPaintEvent* event, const QByteArray& look,
                      const std::function<void(QPainter&)>& draw) {
  QPainter p(widget);
  const QPaintEngine* engine = p.paintEngine();
  const QPaintDevice* device = engine ? engine->paintDevice() : nullptr;
  const QTransform t = p.deviceTransform();
  const int scale = qRound(t.m11());
  // Copying needs every logical pixel to cover a whole block of device pixels. At a ratio of 1.5
  // the rounded scale is 2, the comparison with m11 fails and the widget draws.
  const bool oneForOne =
      device && device->devType() == QInternal::Image &&
      static_cast<const QImage*>(device)->depth() == 32 && t.type() <= QTransform::TxScale &&
      scale >= 1 && t.m11() == scale && t.m22() == scale && t.dx() == std::floor(t.dx()) &&
      t.dy() == std::floor(t.dy()) && p.opacity() == 1.0 &&
      p.compositionMode() == QPainter::CompositionMode_SourceOver && !p.hasClipping();
  if (!oneForOne || !active) {
    ++_draws;
    draw(p);
    return;
  }
  const QImage& target = *static_cast<const QImage*>(device);
  const QPoint origin(int(t.dx()), int(t.dy()));
  const QRect area(origin, widget->size() * scale);
  // The paint's device pixels, as the painter clips them.
  QRegion pixels;
  // With origin (100, 40) and scale 2, a rectangle at (10, 5) of 20 by 8 becomes one at (120, 50)
  // of 40 by 16.
  for (const QRect& r : event->region())
    pixels += QRect(origin + r.topLeft() * scale, r.size() * scale);
  pixels &= area & target.rect();
  const Key key{look, widget->size(), origin, scale, int(target.format())};

  if (_kept && *_kept == key && beneathMatches(target, pixels, origin)) {
    // Closed first, because the rows below are written straight into the image behind the
    // painter's back.
    p.end();
    for (const QRect& r : pixels)
      for (int y = r.top(); y <= r.bottom(); ++y)
        std::memcpy(pixelAt(target, r.left(), y),
                    _result.constScanLine(y - origin.y()) + qsizetype(r.left() - origin.x()) * 4,
                    size_t(r.width()) * 4);
    _last = key;
    return;
  }

  // Kept only from a paint of the whole widget, and not while its look changes paint after paint
  // (a drag): copies that the next paint would not use.
  const bool keep = !area.isEmpty() && pixels == QRegion(area) && (!_last || *_last == key);
  // What lies beneath has to be saved before draw() covers it. After a change of look the first
  // paint only draws, the second draws and keeps, and the third can copy.
  if (keep) keepBeneath(target, area);
  ++_draws;
  draw(p);
  p.end();
  if (keep) {
    _result = target.copy(area);
    _kept = key;
  }
  _last = key;
}

bool PaintMemo::beneathMatches(const QImage& target, const QRegion& pixels, QPoint origin) const {
  std::vector<quint32> flat;
  // As wide as the bounding rectangle, so one row serves to compare any rectangle of the region.
  if (_flatBeneath) flat.assign(size_t(pixels.boundingRect().width()), *_flatBeneath);
  for (const QRect& r : pixels) {
    const size_t bytes = size_t(r.width()) * 4;
    for (int y = r.top(); y <= r.bottom(); ++y) {
      const uchar* under = _flatBeneath ? reinterpret_cast<const uchar*>(flat.data())
                                        : _beneath.constScanLine(y - origin.y()) +
                                              qsizetype(r.left() - origin.x()) * 4;
      if (std::memcmp(target.constScanLine(y) + qsizetype(r.left()) * 4, under, bytes) != 0)
        return false;
    }
  }
  return true;
}

void PaintMemo::keepBeneath(const QImage& target, const QRect& area) {
  // Mostly a card's flat inside: one colour is kept instead of a picture.
  const quint32 first = *reinterpret_cast<const quint32*>(pixelAt(target, area.left(), area.top()));
  // A row of the first pixel's colour lets each line be compared in one go, and the loop ends at
  // the first line that differs.
  const std::vector<quint32> flat(size_t(area.width()), first);
  const size_t bytes = size_t(area.width()) * 4;
  bool isFlat = true;
  for (int y = area.top(); y <= area.bottom() && isFlat; ++y)
    isFlat = std::memcmp(pixelAt(target, area.left(), y), flat.data(), bytes) == 0;
  // Only one of the two forms is held at a time: beneathMatches reads the picture whenever no flat
  // colour is set.
  if (isFlat) {
    _flatBeneath = first;
    _beneath = {};
  } else {
    _flatBeneath.reset();
    _beneath = target.copy(area);
  }
}

}  // namespace tessard::app
