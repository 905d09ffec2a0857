#include "app/pages/home/telemetry_curves_picture.h"

#include "app/pages/home/telemetry_chart.h"
#include "app/pages/home/telemetry_legend.h"

#include <QHash>
#include <QPainterPathStroker>
#include <QtMath>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <initializer_list>
#include <set>

namespace tessard::app {

// The device pixel that holds a painter's origin, and where in it the origin lies.
DeviceGrid deviceGridOf(const QPainter& p) {
  const QPointF origin = p.deviceTransform().map(QPointF(0, 0));
  return {p.deviceTransform().m11(), origin - QPointF(qFloor(origin.x()), qFloor(origin.y()))};
}

QPen seriesPen(const QColor& colour) {
  return QPen(colour, 2.5, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
}

void CurvesPicture::build(const TelemetryHistory& history, QSize size, const DeviceGrid& device,
                          ThemeMode mode) {
  _plot = *chartPlotRect(size);
  _device = device;
  _dpr = device.dpr;
  _mode = mode;
  _step = _plot.width() / (history.capacity() - 1);
  _left = qRound(device.x(_plot.left()));
  _right = qRound(device.x(_plot.right()));
  _top = qRound(device.y(_plot.top()));
  // Room for some samples before the picture has to slide back.
  const int width = _right - _left;
  const QSize pixels(width + std::max(64, width / 4), qRound(device.y(_plot.bottom())) - _top);
  if (_image.size() != pixels) _image = QImage(pixels, QImage::Format_ARGB32_Premultiplied);
  _columnRows.assign(static_cast<size_t>(_image.width()), kEmptyColumn);
  _serial = history.serial();
  place();
  drawStrip(history, 0, _image.width());
  _valid = true;
  _changes = Changes{};
}

void CurvesPicture::catchUp(const TelemetryHistory& history) {
  // Beyond the path: the pen's half width, some slack for the stroker's curves and the pixel the
  // antialiasing touches.
  const double reach = 1.25 + 0.5 + 0.5 / _dpr;
  const qint64 from = _serial;
  const qint64 oldOldest = from - std::min<qint64>(from, history.capacity());
  _serial = history.serial();
  const qint64 oldest = _serial - history.length();
  if (_right - offset() + 16 > _image.width()) slide();
  // The curves up to the midpoint before the old newest slot stay as they were, unless a run
  // began at the slot before it (its first piece is a straight line to the old newest slot).
  auto runBegins = [&](qint64 a) {
    if (a < oldest || a >= _serial) return false;
    for (TelemetryAxis axis : kTelemetryAxisOrder) {
      const int i = static_cast<int>(a - oldest);
      if (!std::isnan(history.at(axis, i)) && (i == 0 || std::isnan(history.at(axis, i - 1))))
        return true;
    }
    return false;
  };
  const double kept = runBegins(from - 2) ? double(from - 2) : double(from) - 1.5;
  drawStrip(history, column(kept * _step - reach), column(x(_serial - 1) + reach) + 1);
  // The oldest slots left: the curves change up to the midpoint after the new oldest's
  // neighbour. Left of the plot nothing is shown again.
  if (oldest != oldOldest)
    drawStrip(history,
              static_cast<int>(std::max<qint64>(column(x(oldOldest) - reach), _left - offset())),
              column((double(oldest) + 1.5) * _step + reach) + 1);
}

void CurvesPicture::follow(const TelemetryHistory& history, QSize size, const DeviceGrid& device,
                           ThemeMode mode) {
  constexpr qint64 kMostSteps = 24;
  const qint64 behind = history.serial() - _serial;
  if (!_valid || behind < 0 || behind > kMostSteps)
    build(history, size, device, mode);
  else if (behind > 0)
    catchUp(history);
}

void CurvesPicture::draw(QPainter& p) const {
  const qint64 at = offset();
  p.drawImage(QPoint(_left, _top), _image,
              QRect(static_cast<int>(_left - at), 0, _right - _left, _image.height()));
}

qint64 CurvesPicture::offset() const {
  return _shift + qRound64(_device.x(_plot.right() - static_cast<double>(_serial - 1) * _step));
}

int CurvesPicture::column(double logicalX) const {
  return static_cast<int>(std::floor(_dpr * logicalX - static_cast<double>(_shift)));
}

void CurvesPicture::place() {
  _shift = 0;
  _shift = _left - 8 - offset();
}

void CurvesPicture::slide() {
  const qint64 before = _shift;
  place();
  const qint64 by = std::clamp<qint64>(_shift - before, 0, _image.width());
  const qint64 keep = _image.width() - by;
  for (int y = 0; y < _image.height(); ++y) {
    uchar* row = _image.scanLine(y);
    std::memmove(row, row + by * 4, static_cast<size_t>(keep * 4));
    std::memset(row + keep * 4, 0, static_cast<size_t>(by * 4));
  }
  std::move(_columnRows.begin() + by, _columnRows.end(), _columnRows.begin());
  std::fill(_columnRows.end() - by, _columnRows.end(), kEmptyColumn);
  _changes.slid += static_cast<int>(by);
  for (auto& [c0, c1] : _changes.columns) {
    c0 = std::max(0, c0 - static_cast<int>(by));
    c1 = std::max(0, c1 - static_cast<int>(by));
  }
}

void CurvesPicture::drawStrip(const TelemetryHistory& history, int c0, int c1) {
  c0 = std::clamp(c0, 0, _image.width());
  c1 = std::clamp(c1, 0, _image.width());
  if (c0 >= c1) return;
  // A picture drawn again and again without being asked (not on screen) just counts as whole.
  if (_changes.columns.size() >= 16) {
    _changes = Changes{};
  } else if (!_changes.all) {
    _changes.columns.emplace_back(c0, c1);
  }
  for (int from = c0; from < c1; from += kChunkColumns)
    drawChunk(history, from, std::min(c1, from + kChunkColumns));
}

void CurvesPicture::drawChunk(const TelemetryHistory& history, int c0, int c1) {
  const int width = c1 - c0;
  const int height = _image.height();
  const std::vector<Piece> pieces = piecesFor(history, c0, c1);
  std::fill(_columnRows.begin() + c0, _columnRows.begin() + c1, kEmptyColumn);
  if (pieces.empty()) {
    for (int y = 0; y < height; ++y)
      std::memset(_image.scanLine(y) + c0 * 4, 0, static_cast<size_t>(width * 4));
    return;
  }
  for (const Piece& piece : pieces) {
    const size_t axis = static_cast<size_t>(piece.axis);
    for (const QRect& box : piece.boxes) {
      for (int c = std::max(c0, box.left()); c <= std::min(c1 - 1, box.right()); ++c) {
        ColumnRows& rows = _columnRows[static_cast<size_t>(c)];
        rows.top[axis] = std::min(rows.top[axis], box.top());
        rows.bottom[axis] = std::max(rows.bottom[axis], box.bottom());
      }
    }
    // Either side of a run's straight side (and its pen's cap) the fill is there or not.
    const int sideReach = static_cast<int>(std::ceil(1.25 * _dpr)) + 2;
    for (auto [own, side] :
         {std::pair{piece.startsRun, piece.left}, {piece.endsRun, piece.right}}) {
      if (!own) continue;
      const int at = static_cast<int>(std::floor(side)) - sideReach;
      for (int c = std::max(c0, at); c <= std::min(c1 - 1, at + 2 * sideReach); ++c)
        _columnRows[static_cast<size_t>(c)].full = true;
    }
  }
  if (_chunk.height() != height) _chunk = QImage(kChunkColumns, height, _image.format());
  uchar* const bits = _chunk.bits();
  const qsizetype stride = _chunk.bytesPerLine();
  for (int y = 0; y < height; ++y)
    std::memset(bits + y * stride, 0, static_cast<size_t>(width * 4));
  // Columns in the frame of sample positions (less the chunk's first column), rows as the
  // widget's device rows (fraction in).
  const QTransform toChunk(_dpr, 0, 0, _dpr, -static_cast<double>(_shift + c0),
                           _device.fraction.y() - _top);
  QPainter p(&_chunk);
  p.setRenderHint(QPainter::Antialiasing);
  // Rows [from, to] of columns [x0, x1) of the chunk: `paint` with the painter in the chunk's
  // frame (curves) or in its pixels (not curves), clipped to them, so that the rasterizer makes
  // spans for those rows alone.
  auto inRows = [&](int from, int to, int x0, int x1, bool curves, auto&& paint) {
    from = std::max(from, 0);
    to = std::min(to, height - 1);
    if (from > to || x0 >= x1) return;
    p.setTransform(QTransform());
    p.setClipRect(QRect(x0, from, x1 - x0, to - from + 1));
    if (curves) p.setTransform(toChunk);
    paint(from, to);
  };
  // Rows below the curve and above the plot's bottom edge lie wholly inside the fill between
  // its straight sides: filled there as rectangles, in the colour the fill lays.
  const int lastFull =
      std::min(static_cast<int>(std::floor(_device.y(_plot.bottom()))) - _top, height) - 1;
  // The logical y of the top edge of the chunk's row r.
  auto rowY = [&](int r) { return (r + _top - _device.fraction.y()) / _dpr; };
  for (const Piece& piece : pieces) {
    const QColor fill = withAlpha(piece.colour, 0.12);
    // The fill is the area between the curve, its straight sides and the plot's bottom edge. Each
    // part of it is drawn from a path that reaches a couple of rows past the rows it paints, not
    // from the whole area: a pixel's cover comes from the edges in its own row alone, so the
    // pixels are the same, and the rasterizer does not walk the sides down the whole plot.
    auto sides = [&](QPainterPath& path, double bottom) {
      path.lineTo(piece.endX, bottom);
      path.lineTo(piece.startX, bottom);
      path.closeSubpath();
    };
    // The pen's outline once for the piece: filled, it is the stroke, pixel for pixel.
    const QPainterPath outline =
        QPainterPathStroker(seriesPen(piece.colour)).createStroke(piece.stroke);
    inRows(piece.top, piece.curveEnd, 0, width, true, [&](int, int to) {
      QPainterPath under = piece.stroke;
      sides(under, std::min(_plot.bottom(), rowY(to + 3)));
      p.fillPath(under, fill);
      p.fillPath(outline, piece.colour);
    });
    const int below = piece.curveEnd + 1;
    if (below <= lastFull) {
      const int inner0 = std::max(0, static_cast<int>(std::ceil(piece.left)) - c0);
      const int inner1 = std::min(width, static_cast<int>(std::floor(piece.right)) - c0);
      inRows(below, lastFull, inner0, inner1, false, [&](int from, int to) {
        p.fillRect(QRect(inner0, from, inner1 - inner0, to - from + 1), fill);
      });
      // The columns the straight sides cut: there the fill covers the part of the pixel on its
      // side of the line, as a rectangle up to the line covers it (the line where the fill's
      // transform puts it).
      for (auto [side, x] : {std::pair{piece.left, piece.startX}, {piece.right, piece.endX}}) {
        if (side == std::floor(side)) continue;
        const int column = static_cast<int>(std::floor(side)) - c0;
        if (column < 0 || column >= width) continue;
        const double line = toChunk.map(QPointF(x, 0)).x();
        const bool leftOfLine = side == piece.right;
        const double left = leftOfLine ? column : line;
        const double right = leftOfLine ? line : column + 1;
        inRows(below, lastFull, column, column + 1, false, [&](int from, int to) {
          QPainterPath part;
          part.addRect(QRectF(left, from, right - left, to - from + 1));
          p.fillPath(part, fill);
        });
      }
    }
    // The plot's last rows, which its bottom edge cuts: below the curve, only the sides reach.
    inRows(std::max(below, lastFull + 1), height - 1, 0, width, true, [&](int from, int) {
      const double top = rowY(from - 2);
      if (top >= _plot.bottom()) return;
      QPainterPath base(QPointF(piece.startX, top));
      base.lineTo(piece.endX, top);
      sides(base, _plot.bottom());
      p.fillPath(base, fill);
    });
  }
  p.end();
  for (int y = 0; y < height; ++y)
    std::memcpy(_image.scanLine(y) + c0 * 4, bits + y * stride, static_cast<size_t>(width * 4));
}

std::vector<CurvesPicture::Piece> CurvesPicture::piecesFor(const TelemetryHistory& history, int c0,
                                                           int c1) const {
  std::vector<Piece> pieces;
  const int n = history.length();
  if (n < 2) return pieces;
  const qint64 oldest = _serial - n;
  const double reach = 2.5 / 2 + 1 / _dpr; // the pen's half width and the antialiasing
  // The columns drawn, in logical x of the picture's frame.
  const double nearLeft = (c0 + static_cast<double>(_shift)) / _dpr - reach;
  const double nearRight = (c1 + static_cast<double>(_shift)) / _dpr + reach;
  // Segment k lies between slots k - 1/2 and k + 1/2: the pieces begin and end a segment or more
  // beyond the pen's reach of the columns, so that their own ends stay outside.
  const qint64 lo =
      std::max<qint64>(oldest, static_cast<qint64>(std::floor(nearLeft / _step + 0.5)) - 1);
  const qint64 hi =
      std::min<qint64>(_serial - 1, static_cast<qint64>(std::ceil(nearRight / _step - 0.5)) + 1);
  for (TelemetryAxis axis : kTelemetryAxisOrder) {
    const QColor colour = telemetryAxisColor(axis, _mode);
    auto value = [&](qint64 a) { return history.at(axis, static_cast<int>(a - oldest)); };
    auto valued = [&](qint64 a) { return !std::isnan(value(a)); };
    auto point = [&](qint64 a) { return QPointF(x(a), chartValueY(_plot, value(a))); };
    for (qint64 a = lo; a <= hi;) {
      if (!valued(a)) {
        ++a;
        continue;
      }
      qint64 b = a;
      while (b > oldest && valued(b - 1)) --b;
      qint64 e = a;
      while (e < _serial - 1 && valued(e + 1)) ++e;
      a = e + 1;
      if (e == b) continue;
      // Segments kLo to kHi of the run's curve (segment k ends halfway past slot k), made of the
      // same elements as chartSeries makes them.
      const qint64 kLo = std::max(b + 1, lo);
      const qint64 kHi = std::min(e, hi);
      if (kLo > kHi) continue;
      const QPointF start = kLo == b + 1 ? point(b) : (point(kLo - 1) + point(kLo)) / 2;
      Piece piece;
      piece.colour = colour;
      piece.axis = static_cast<int>(axis);
      piece.startsRun = kLo == b + 1;
      piece.endsRun = kHi == e;
      // The rows of the segments that come within the pen's reach of the columns drawn: only
      // there can the curve or its pen touch them.
      double top = std::numeric_limits<double>::infinity();
      double bottom = -top;
      auto near = [&](std::initializer_list<QPointF> hull) {
        const auto [lo, hi] = std::minmax(hull, [](QPointF a, QPointF b) { return a.x() < b.x(); });
        if (hi.x() < nearLeft || lo.x() > nearRight) return;
        double segmentTop = std::numeric_limits<double>::infinity();
        double segmentBottom = -segmentTop;
        for (const QPointF& q : hull) {
          segmentTop = std::min(segmentTop, q.y());
          segmentBottom = std::max(segmentBottom, q.y());
        }
        top = std::min(top, segmentTop);
        bottom = std::max(bottom, segmentBottom);
        // Where the segment and its pen lie: outside these rows its columns hold only what lies
        // above or below the curve.
        const int y0 = static_cast<int>(std::floor(_device.y(segmentTop - reach))) - _top;
        const int y1 = static_cast<int>(std::ceil(_device.y(segmentBottom + reach))) - _top;
        piece.boxes.push_back(
            QRect(QPoint(column(lo.x() - reach), y0), QPoint(column(hi.x() + reach), y1)));
      };
      piece.stroke.moveTo(start);
      QPointF previous = start;
      for (qint64 k = kLo; k <= std::min(kHi, e - 1); ++k) {
        const QPointF c = point(k);
        const QPointF next = point(k + 1);
        piece.stroke.quadTo(c, (c + next) / 2);
        near({previous, c, (c + next) / 2});
        previous = (c + next) / 2;
      }
      if (kHi == e) {
        piece.stroke.lineTo(point(e));
        near({previous, point(e)});
      }
      // Wholly beside the columns (the fill lies below the segments alone).
      if (top > bottom) continue;
      const QPointF end = piece.stroke.currentPosition();
      piece.top = static_cast<int>(std::floor(_device.y(top - reach))) - _top;
      piece.curveEnd = static_cast<int>(std::ceil(_device.y(bottom + reach))) - _top;
      piece.left = _dpr * start.x() - static_cast<double>(_shift);
      piece.right = _dpr * end.x() - static_cast<double>(_shift);
      piece.startX = start.x();
      piece.endX = end.x();
      pieces.push_back(std::move(piece));
    }
  }
  return pieces;
}

namespace {

// Qt's source-over of one premultiplied pixel on another, as its blend of such pictures has it
// (the same rounding in every variant).
inline quint32 byteMul(quint32 x, quint32 a) {
  quint32 t = (x & 0xff00ff) * a;
  t = (t + ((t >> 8) & 0xff00ff) + 0x800080) >> 8;
  t &= 0xff00ff;
  x = ((x >> 8) & 0xff00ff) * a;
  x = x + ((x >> 8) & 0xff00ff) + 0x800080;
  x &= 0xff00ff00;
  return x | t;
}

inline void blendOver(quint32& d, quint32 s) {
  if (s >= 0xff000000u)
    d = s;
  else if (s != 0)
    d = s + byteMul(d, 255 - (s >> 24));
}

// The window picture formats whose pixels the blend above is Qt's for.
bool blendsAsQt(QImage::Format format) {
  return format == QImage::Format_RGB32 || format == QImage::Format_ARGB32_Premultiplied;
}

}  // namespace

void PlotPicture::setStill(QImage still, const QRect& area) {
  _still = std::move(still);
  _area = area;
  // Columns alike share a look (the background either side of a grid line, most of all): each
  // column takes the first earlier column equal to it. Hashed and compared row by row, as the
  // picture lies in memory; a column whose hash's first column differs from it (a collision) is
  // then matched against every look of that hash, in column order.
  const int w = area.width(), h = area.height();
  const qsizetype stride = _still.bytesPerLine();
  const uchar* bits = _still.constBits();
  auto row = [&](int y) { return reinterpret_cast<const quint32*>(bits + y * stride); };
  std::vector<quint64> hashes(static_cast<size_t>(w), 14695981039346656037ull);
  for (int y = 0; y < h; ++y) {
    const quint32* r = row(y);
    for (int x = 0; x < w; ++x) {
      hashes[static_cast<size_t>(x)] ^= r[x];
      hashes[static_cast<size_t>(x)] *= 1099511628211ull;
    }
  }
  QHash<quint64, QList<int>> byHash;
  _looks.assign(static_cast<size_t>(w), 0);
  for (int x = 0; x < w; ++x) {
    QList<int>& alike = byHash[hashes[static_cast<size_t>(x)]];
    if (alike.isEmpty()) alike.append(x);
    _looks[static_cast<size_t>(x)] = alike.first();
  }
  std::vector<quint8> differs(static_cast<size_t>(w), 0);
  for (int y = 0; y < h; ++y) {
    const quint32* r = row(y);
    for (int x = 0; x < w; ++x) {
      const int first = _looks[static_cast<size_t>(x)];
      if (r[x] != r[first]) differs[static_cast<size_t>(x)] = 1;
    }
  }
  for (int x = 0; x < w; ++x) {
    if (!differs[static_cast<size_t>(x)]) continue;
    QList<int>& alike = byHash[hashes[static_cast<size_t>(x)]];
    int look = x;
    for (qsizetype i = 1; i < alike.size(); ++i) {
      const int other = alike[i];
      bool same = true;
      for (int y = 0; y < h && same; ++y) same = row(y)[x] == row(y)[other];
      if (same) {
        look = other;
        break;
      }
    }
    if (look == x) alike.append(x);
    _looks[static_cast<size_t>(x)] = look;
  }
  _common = -1;
  _unlike.clear();
  if (blendsAsQt(_still.format()) && w > 0) {
    std::vector<int> counts(static_cast<size_t>(w), 0);
    for (int x = 0; x < w; ++x) ++counts[static_cast<size_t>(_looks[static_cast<size_t>(x)])];
    _common = static_cast<int>(std::max_element(counts.begin(), counts.end()) - counts.begin());
    for (int x = 0; x < w;) {
      if (_looks[static_cast<size_t>(x)] == _common) {
        ++x;
        continue;
      }
      int end = x + 1;
      while (end < w && _looks[static_cast<size_t>(end)] != _common) ++end;
      _unlike.emplace_back(x, end);
      x = end;
    }
  }
  _composed.clear();
  _shown = false;
}

QRegion PlotPicture::changed(const CurvesPicture& curves, const DeviceGrid& device) const {
  const double dpr = device.dpr;
  // Device pixels [d0, d1) to logical cells [k0, k1).
  auto cells = [&](double fraction, int d0, int d1, int cell) {
    return std::pair{static_cast<int>(std::floor((d0 - fraction) / dpr / cell)),
                     static_cast<int>(std::floor((d1 - fraction) / dpr / cell)) + 1};
  };
  const auto [allX0, allX1] =
      cells(device.fraction.x(), _area.left(), _area.right() + 1, kCellWidth);
  const auto [allY0, allY1] =
      cells(device.fraction.y(), _area.top(), _area.bottom() + 1, kCellHeight);
  const QRegion whole(QRect(allX0 * kCellWidth, allY0 * kCellHeight, (allX1 - allX0) * kCellWidth,
                            (allY1 - allY0) * kCellHeight));
  const CurvesPicture::Changes& changes = curves.changes();
  if (!_shown || !ready() || changes.all || curves.left() != _curvesLeft ||
      curves.right() != _curvesRight || curves.top() != _curvesTop)
    return whole;
  const qint64 was = _shownAt + changes.slid;  // in the picture's columns as they are now
  const qint64 now = curves.offset();
  if (now > was) return whole;
  const std::vector<CurvesPicture::ColumnRows>& rows = curves.columnRows();
  const qint64 width = static_cast<qint64>(rows.size());
  // A pixel of the widget showed the picture's column x - was and is to show x - now; outside
  // every curve's rows over the columns between, both hold the same. Two pixels of room either
  // way for where Qt rounds a region to device pixels.
  constexpr int kRoom = 2;
  const int bands = allY1 - allY0;
  const int cellColumns = allX1 - allX0;
  _dirty.assign(static_cast<size_t>(bands * cellColumns), 0);
  auto mark = [&](int j, int r0, int r1) {  // cell column j, device rows [r0, r1]
    const auto [k0, k1] = cells(device.fraction.y(), r0 - kRoom, r1 + 1 + kRoom, kCellHeight);
    for (int k = std::max(k0, allY0); k < std::min(k1, allY1); ++k)
      _dirty[static_cast<size_t>((k - allY0) * cellColumns + j - allX0)] = 1;
  };
  const auto [j0, j1] = cells(device.fraction.x(), curves.left(), curves.right(), kCellWidth);
  for (int j = std::max(j0, allX0); j < std::min(j1, allX1); ++j) {
    const int d0 =
        std::max(curves.left(), static_cast<int>(std::floor(device.x(j * kCellWidth))) - kRoom);
    const int d1 = std::min(curves.right(),
                            static_cast<int>(std::ceil(device.x((j + 1) * kCellWidth))) + kRoom);
    if (d0 >= d1) continue;
    const qint64 p0 = d0 - was;
    const qint64 p1 = d1 - 1 - now;
    bool full = p0 < 0 || p1 >= width;
    for (const auto& [c0, c1] : changes.columns)
      if (c0 <= p1 && c1 > p0) full = true;
    int top0 = INT_MAX, top1 = INT_MAX, top2 = INT_MAX, top3 = INT_MAX;
    int bottom0 = INT_MIN, bottom1 = INT_MIN, bottom2 = INT_MIN, bottom3 = INT_MIN;
    for (qint64 c = std::max<qint64>(p0, 0); !full && c <= std::min(p1, width - 1); ++c) {
      const CurvesPicture::ColumnRows& column = rows[static_cast<size_t>(c)];
      full = column.full;
      top0 = std::min(top0, column.top[0]);
      top1 = std::min(top1, column.top[1]);
      top2 = std::min(top2, column.top[2]);
      top3 = std::min(top3, column.top[3]);
      bottom0 = std::max(bottom0, column.bottom[0]);
      bottom1 = std::max(bottom1, column.bottom[1]);
      bottom2 = std::max(bottom2, column.bottom[2]);
      bottom3 = std::max(bottom3, column.bottom[3]);
    }
    if (full) {
      mark(j, _area.top(), _area.bottom());
      continue;
    }
    for (auto [top, bottom] :
         {std::pair{top0, bottom0}, {top1, bottom1}, {top2, bottom2}, {top3, bottom3}})
      if (top <= bottom) mark(j, top + curves.top(), bottom + curves.top());
  }
  // Rows of cells, runs of them in each: banded as QRegion keeps its rectangles.
  QList<QRect> rects;
  for (int k = 0; k < bands; ++k) {
    const quint8* band = _dirty.data() + k * cellColumns;
    for (int j = 0; j < cellColumns;) {
      if (!band[j]) {
        ++j;
        continue;
      }
      // A run goes on over a lone clean cell: a rectangle fewer costs the window system more
      // than the cell's pixels.
      int end = j + 1;
      while (end < cellColumns && (band[end] || (end + 1 < cellColumns && band[end + 1]))) ++end;
      rects.append(QRect((allX0 + j) * kCellWidth, (allY0 + k) * kCellHeight,
                         (end - j) * kCellWidth, kCellHeight));
      j = end;
    }
  }
  QRegion region;
  if (!rects.isEmpty()) region.setRects(rects.constData(), static_cast<int>(rects.size()));
  return region;
}

void PlotPicture::update(CurvesPicture& curves) {
  const QImage& source = curves.image();
  CurvesPicture::Changes changes = curves.takeChanges();
  const QSize size(source.width(), _area.height());
  if (_picture.size() != size || _picture.format() != _still.format() || _composed.empty()) {
    _picture = QImage(size, _still.format());
    changes.all = true;
  }
  const size_t width = static_cast<size_t>(size.width());
  if (changes.all) {
    _composed.assign(width, kNone);
  } else {
    if (changes.slid > 0) {
      const int by = std::min(changes.slid, size.width());
      const int keep = size.width() - by;
      for (int y = 0; y < size.height(); ++y) {
        uchar* row = _picture.scanLine(y);
        std::memmove(row, row + by * 4, static_cast<size_t>(keep * 4));
      }
      std::move(_composed.begin() + by, _composed.end(), _composed.begin());
      std::fill(_composed.end() - by, _composed.end(), kNone);
    }
    for (const auto& [c0, c1] : changes.columns)
      std::fill(_composed.begin() + c0, _composed.begin() + std::max(c0, c1), kNone);
  }

  const int at = static_cast<int>(curves.offset());
  const int first = curves.left() - at;
  const int last = curves.right() - at;  // past the end
  auto look = [&](int column) { return _looks[static_cast<size_t>(column - _area.left())]; };
  std::optional<QPainter> over;
  for (int j = first; j < last;) {
    auto current = [&](int k) {
      const int was = _composed[static_cast<size_t>(k)];
      return was != kNone && (_common >= 0 || look(was) == look(k + at));
    };
    if (current(j)) {
      ++j;
      continue;
    }
    int end = j + 1;
    while (end < last && !current(end)) ++end;
    compose(j, end, at, source, curves.top(), over);
    j = end;
  }
  over.reset();
  _shown = true;
  _shownAt = at;
  _curvesLeft = curves.left();
  _curvesRight = curves.right();
  _curvesTop = curves.top();
}

void PlotPicture::draw(CurvesPicture& curves, QImage& target, QPoint base, const QRegion& clip) {
  update(curves);
  const int at = static_cast<int>(_shownAt);
  // The window's picture is written in place: a painter's copy of a few hundred small pieces
  // costs far more than the pixels. Only pixels of the repaint's clip are written, as a painter
  // would write them.
  uchar* const bits = const_cast<uchar*>(target.constBits());
  const qsizetype stride = target.bytesPerLine();
  const uchar* const stillBits = _still.constBits();
  const qsizetype stillStride = _still.bytesPerLine();
  const uchar* const pictureBits = _picture.constBits();
  const qsizetype pictureStride = _picture.bytesPerLine();
  const QImage& source = curves.image();
  const uchar* const sourceBits = source.constBits();
  const qsizetype sourceStride = source.bytesPerLine();
  const int sourceRows = source.height();
  std::vector<std::pair<int, int>> blended;
  for (const QRect& r : clip) {
    const QRect piece = r.translated(-base) & _area;
    if (piece.isEmpty()) continue;
    // Columns [x0, x1) of the widget from the still part, the picture, the still part.
    const int split0 = std::clamp(_curvesLeft, piece.left(), piece.right() + 1);
    const int split1 = std::clamp(_curvesRight, split0, piece.right() + 1);
    // The widget's columns here whose still part is unlike the one the picture was composed
    // over.
    blended.clear();
    auto byEnd = [](const std::pair<int, int>& run, int x) { return run.second <= x; };
    for (auto run = std::lower_bound(_unlike.begin(), _unlike.end(), split0 - _area.left(), byEnd);
         run != _unlike.end() && run->first + _area.left() < split1; ++run)
      blended.emplace_back(std::max(run->first + _area.left(), split0),
                           std::min(run->second + _area.left(), split1));
    for (int y = piece.top(); y <= piece.bottom(); ++y) {
      uchar* row = bits + (y + base.y()) * stride;
      const qsizetype sy = y - _area.top();
      const uchar* still = stillBits + sy * stillStride;
      const uchar* picture = pictureBits + sy * pictureStride;
      auto copy = [&](int x0, int x1, const uchar* from, int fromColumn) {
        if (x0 < x1)
          std::memcpy(row + (x0 + base.x()) * 4, from + fromColumn * 4,
                      static_cast<size_t>((x1 - x0) * 4));
      };
      copy(piece.left(), split0, still, piece.left() - _area.left());
      // The picture, but where the still part is unlike the column it was composed over: there
      // the curves are laid over the still part as the picture lays them.
      const int sourceRow = static_cast<int>(sy) + _area.top() - _curvesTop;
      const auto* over =
          sourceRow >= 0 && sourceRow < sourceRows
              ? reinterpret_cast<const quint32*>(sourceBits + sourceRow * sourceStride)
              : nullptr;
      auto* d = reinterpret_cast<quint32*>(row);
      const auto* under = reinterpret_cast<const quint32*>(still);
      int x = split0;
      for (const auto& [u0, u1] : blended) {
        copy(x, u0, picture, x - at);
        for (int k = u0; k < u1; ++k) {
          quint32 v = under[k - _area.left()];
          if (over) blendOver(v, over[k - at]);
          d[k + base.x()] = v;
        }
        x = u1;
      }
      copy(x, split1, picture, x - at);
      copy(split1, piece.right() + 1, still, split1 - _area.left());
    }
  }
}

void PlotPicture::draw(QPainter& p, CurvesPicture& curves) {
  QImage whole(_area.size(), _still.format());
  draw(curves, whole, -_area.topLeft(), QRegion(whole.rect()));
  p.save();
  p.setCompositionMode(QPainter::CompositionMode_Source);
  p.drawImage(_area.topLeft(), whole);
  p.restore();
}

void PlotPicture::compose(int c0, int c1, int at, const QImage& curves, int curvesTop,
                          std::optional<QPainter>& over) {
  // The still column beneath picture column c0, and how it goes on from there (0: it is the same
  // one beneath them all).
  const int from = _common >= 0 ? _common : c0 + at - _area.left();
  const int step = _common >= 0 ? 0 : 1;
  uchar* const bits = _picture.bits();
  const qsizetype stride = _picture.bytesPerLine();
  const uchar* const still = _still.constBits();
  const qsizetype stillStride = _still.bytesPerLine();
  const int rows = _area.height();
  const int top = curvesTop - _area.top();  // the curves' first row in the picture
  // A few columns at a time (the newest, or the picture passing a grid line where each column is
  // composed over its own) are laid down and blended here in one pass, pixel by pixel as Qt
  // blends them; a painter's setup for each would cost more than the pixels.
  const bool thin = c1 - c0 <= 4 && blendsAsQt(_picture.format());
  if (thin) {
    const uchar* const source = curves.constBits();
    const qsizetype sourceStride = curves.bytesPerLine();
    const int curveRows = curves.height();
    const int n = c1 - c0;
    for (int y = 0; y < rows; ++y) {
      auto* d = reinterpret_cast<quint32*>(bits + y * stride) + c0;
      const auto* under = reinterpret_cast<const quint32*>(still + y * stillStride) + from;
      const int cy = y - top;
      if (cy < 0 || cy >= curveRows) {
        for (int k = 0; k < n; ++k) d[k] = under[k * step];
        continue;
      }
      const auto* s = reinterpret_cast<const quint32*>(source + cy * sourceStride) + c0;
      for (int k = 0; k < n; ++k) {
        quint32 v = under[k * step];
        blendOver(v, s[k]);
        d[k] = v;
      }
    }
  } else {
    for (int y = 0; y < rows; ++y) {
      uchar* d = bits + y * stride + c0 * 4;
      const uchar* under = still + y * stillStride + from * 4;
      if (step)
        std::memcpy(d, under, static_cast<size_t>((c1 - c0) * 4));
      else
        std::fill_n(reinterpret_cast<quint32*>(d), c1 - c0,
                    *reinterpret_cast<const quint32*>(under));
    }
    if (!over) over.emplace(&_picture);
    over->drawImage(QPoint(c0, top), curves, QRect(c0, 0, c1 - c0, curves.height()));
  }
  for (int k = c0; k < c1; ++k) _composed[static_cast<size_t>(k)] = k + at;
}

}  // namespace tessard::app
