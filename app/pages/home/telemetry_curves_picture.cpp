#include "app/pages/home/telemetry_curves_picture.h"

#include "app/pages/home/telemetry_chart.h"
#include "app/pages/home/telemetry_legend.h"

#include <QtMath>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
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

namespace {

// Qt shares a fill out to its thread pool once it has 96 spans or more in the rows it fills,
// counted across the whole width of the picture painted into; for the few pixels of a strip the
// hand-off costs far more than the fill. So the curves are drawn a chunk of columns at a time, in
// bands of rows, each band a picture of its own (its rows of the chunk's columns): a band's spans
// stay below that (a row through the curves holds a few spans, a row below them at most three:
// the fill's straight sides and what lies between, a rectangle one), and the rasterizer works on
// the band's pixels alone.
constexpr int kBandRows = 16;
constexpr int kSideRows = 31;
constexpr int kRectRows = 95;

}  // namespace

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
  _serial = history.serial();
  place();
  drawStrip(history, 0, _image.width());
  _valid = true;
  _changes = Changes{};
}

void CurvesPicture::catchUp(const TelemetryHistory& history) {
  constexpr double kMargin = 4;  // beyond the pen's caps and the antialiasing
  const qint64 from = _serial;
  const qint64 oldOldest = from - std::min<qint64>(from, history.capacity());
  _serial = history.serial();
  const qint64 oldest = _serial - history.length();
  if (_right - offset() + 16 > _image.width()) slide();
  drawStrip(history, column(x(from - 2) - kMargin), column(x(_serial - 1) + kMargin) + 1);
  if (oldest != oldOldest)
    drawStrip(history, column(x(oldOldest) - kMargin) - 1, column(x(oldest + 2) + kMargin) + 1);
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
  if (pieces.empty()) {
    for (int y = 0; y < height; ++y)
      std::memset(_image.scanLine(y) + c0 * 4, 0, static_cast<size_t>(width * 4));
    return;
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
  // Rows [from, to] of the chunk, `rows` at a time, each painted as a picture of its own; `paint`
  // gets the band's first row and a painter in the chunk's frame from that row on.
  auto inBands = [&](int from, int to, int rows, const std::function<void(QPainter&, int)>& paint) {
    from = std::max(from, 0);
    to = std::min(to, height - 1);
    for (int y = from; y <= to; y += rows) {
      QImage band(bits + y * stride, width, std::min(rows, to - y + 1), stride, _chunk.format());
      QPainter p(&band);
      p.setRenderHint(QPainter::Antialiasing);
      paint(p, y);
    }
  };
  auto curves = [&](QPainter& p, int y) {
    p.setTransform(toChunk * QTransform::fromTranslate(0, -y));
  };
  // Rows below the curve and above the plot's bottom edge lie wholly inside the fill between
  // its straight sides: filled there as rectangles, in the colour the fill lays.
  const int lastFull =
      std::min(static_cast<int>(std::floor(_device.y(_plot.bottom()))) - _top, height) - 1;
  for (const Piece& piece : pieces) {
    const QColor fill = withAlpha(piece.colour, 0.12);
    auto fillPiece = [&](QPainter& p, int y) {
      curves(p, y);
      p.fillPath(piece.fill, fill);
    };
    inBands(piece.top, piece.curveEnd, kBandRows, fillPiece);
    const int below = piece.curveEnd + 1;
    if (below <= lastFull) {
      const int inner0 = std::max(0, static_cast<int>(std::ceil(piece.left)) - c0);
      const int inner1 = std::min(width, static_cast<int>(std::floor(piece.right)) - c0);
      if (inner0 < inner1)
        inBands(below, lastFull, kRectRows, [&](QPainter& p, int) {
          p.fillRect(QRect(inner0, 0, inner1 - inner0, p.device()->height()), fill);
        });
      // The columns the straight sides cut: one span a row.
      std::set<int> cut;
      for (double side : {piece.left, piece.right})
        if (side != std::floor(side)) cut.insert(static_cast<int>(std::floor(side)) - c0);
      for (int column : cut) {
        if (column < 0 || column >= width) continue;
        inBands(below, lastFull, kSideRows, [&](QPainter& p, int y) {
          p.setClipRect(QRect(column, 0, 1, p.device()->height()));
          fillPiece(p, y);
        });
      }
    }
    inBands(std::max(below, lastFull + 1), height - 1, kBandRows, fillPiece);
    inBands(piece.top, piece.curveEnd, kBandRows, [&](QPainter& p, int y) {
      curves(p, y);
      p.strokePath(piece.stroke, seriesPen(piece.colour));
    });
  }
  for (int y = 0; y < height; ++y)
    std::memcpy(_image.scanLine(y) + c0 * 4, bits + y * stride, static_cast<size_t>(width * 4));
}

std::vector<CurvesPicture::Piece> CurvesPicture::piecesFor(const TelemetryHistory& history, int c0,
                                                           int c1) const {
  std::vector<Piece> pieces;
  const int n = history.length();
  if (n < 2) return pieces;
  const qint64 oldest = _serial - n;
  const int margin = static_cast<int>(std::ceil(4.0 / _step)) + 2;
  const qint64 lo = std::max<qint64>(
      oldest, static_cast<qint64>(std::floor((c0 + _shift) / _dpr / _step)) - margin);
  const qint64 hi = std::min<qint64>(
      _serial - 1, static_cast<qint64>(std::ceil((c1 + _shift) / _dpr / _step)) + margin);
  const double reach = 2.5 / 2 + 1 / _dpr; // the pen's half width and the antialiasing
  // The columns drawn, in logical x of the picture's frame.
  const double nearLeft = (c0 + static_cast<double>(_shift)) / _dpr - reach;
  const double nearRight = (c1 + static_cast<double>(_shift)) / _dpr + reach;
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
      // The rows of the segments that come within the pen's reach of the columns drawn: only
      // there can the curve or its pen touch them.
      double top = std::numeric_limits<double>::infinity();
      double bottom = -top;
      auto near = [&](std::initializer_list<QPointF> hull) {
        const auto [lo, hi] = std::minmax(hull, [](QPointF a, QPointF b) { return a.x() < b.x(); });
        if (hi.x() < nearLeft || lo.x() > nearRight) return;
        for (const QPointF& q : hull) {
          top = std::min(top, q.y());
          bottom = std::max(bottom, q.y());
        }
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
      piece.fill = piece.stroke;
      piece.fill.lineTo(end.x(), _plot.bottom());
      piece.fill.lineTo(start.x(), _plot.bottom());
      piece.fill.closeSubpath();
      piece.top = static_cast<int>(std::floor(_device.y(top - reach))) - _top;
      piece.curveEnd = static_cast<int>(std::ceil(_device.y(bottom + reach))) - _top;
      piece.left = _dpr * start.x() - static_cast<double>(_shift);
      piece.right = _dpr * end.x() - static_cast<double>(_shift);
      pieces.push_back(std::move(piece));
    }
  }
  return pieces;
}

void PlotPicture::setStill(QImage still, const QRect& area) {
  _still = std::move(still);
  _area = area;
  _runs.assign(static_cast<size_t>(area.width()), 0);
  // Columns alike from one to the next share a run.
  for (int x = 1; x < area.width(); ++x) {
    bool alike = true;
    for (int y = 0; y < area.height() && alike; ++y) {
      const auto* row = reinterpret_cast<const quint32*>(_still.constScanLine(y));
      alike = row[x] == row[x - 1];
    }
    _runs[static_cast<size_t>(x)] = _runs[static_cast<size_t>(x) - 1] + (alike ? 0 : 1);
  }
  _composed.clear();
}

void PlotPicture::draw(QPainter& p, CurvesPicture& curves) {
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
  auto run = [&](int column) { return _runs[static_cast<size_t>(column - _area.left())]; };
  std::optional<QPainter> over;
  for (int j = first; j < last;) {
    auto current = [&](int k) {
      const int was = _composed[static_cast<size_t>(k)];
      return was != kNone && run(was) == run(k + at);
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

  p.save();
  p.setCompositionMode(QPainter::CompositionMode_Source);
  const int h = _area.height();
  p.drawImage(QPoint(curves.left(), _area.top()), _picture, QRect(first, 0, last - first, h));
  if (curves.left() > _area.left())
    p.drawImage(_area.topLeft(), _still, QRect(0, 0, curves.left() - _area.left(), h));
  if (curves.right() <= _area.right())
    p.drawImage(QPoint(curves.right(), _area.top()), _still,
                QRect(curves.right() - _area.left(), 0, _area.right() + 1 - curves.right(), h));
  p.restore();
}

void PlotPicture::compose(int c0, int c1, int at, const QImage& curves, int curvesTop,
                          std::optional<QPainter>& over) {
  const int from = c0 + at - _area.left();
  for (int y = 0; y < _area.height(); ++y)
    std::memcpy(_picture.scanLine(y) + c0 * 4, _still.constScanLine(y) + from * 4,
                static_cast<size_t>((c1 - c0) * 4));
  if (!over) over.emplace(&_picture);
  over->drawImage(QPoint(c0, curvesTop - _area.top()), curves,
                  QRect(c0, 0, c1 - c0, curves.height()));
  for (int k = c0; k < c1; ++k) _composed[static_cast<size_t>(k)] = k + at;
}

}  // namespace tessard::app
