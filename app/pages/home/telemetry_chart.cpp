#include "app/pages/home/telemetry_chart.h"

#include "app/widgets/device_card.h"
#include "l10n/app_localizations.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QPaintEvent>
#include <QPaintEngine>
#include <QHash>
#include <QPainter>
#include <QVBoxLayout>
#include <QWindow>
#include <QtMath>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <limits>
#include <set>
#include <utility>

namespace tessard::app {

namespace {

constexpr int kWindowSeconds = TelemetryHistory::kWindowMs / 1000;

const AppLocalizations* catalogue(const QWidget* w) {
  return w ? &AppLocalizations::of(w) : AppLocalizations::current();
}

QString axisLabel(const AppLocalizations& l, TelemetryAxis axis) {
  switch (axis) {
    case TelemetryAxis::throttle: return l.axisThrottle();
    case TelemetryAxis::brake: return l.axisBrake();
    case TelemetryAxis::clutch: return l.axisClutch();
    case TelemetryAxis::handbrake: return l.axisHandbrake();
  }
  return {};
}

constexpr std::array<TelemetryAxis, kTelemetryAxes> kAxes = {
    TelemetryAxis::throttle, TelemetryAxis::brake, TelemetryAxis::clutch, TelemetryAxis::handbrake};

}  // namespace

QColor telemetryAxisColor(TelemetryAxis axis, ThemeMode mode) {
  const ThemeColors& t = Theme::colorsOf(mode);
  switch (axis) {
    case TelemetryAxis::throttle: return t.throttleLine;
    case TelemetryAxis::brake: return t.brakeLine;
    case TelemetryAxis::clutch: return t.clutchLine;
    case TelemetryAxis::handbrake: return t.handbrakeLine;
  }
  return {};
}

// ---- geometry ----

std::optional<QRectF> chartPlotRect(QSizeF size) {
  if (size.width() - kChartLeft <= 0 || size.height() - kChartTop - kChartBottomMargin <= 0)
    return std::nullopt;
  return QRectF(QPointF(kChartLeft, kChartTop),
                QPointF(size.width(), size.height() - kChartBottomMargin));
}

double chartLevelY(const QRectF& plot, int i) {
  return plot.top() + i * plot.height() / (kChartLevelLines - 1);
}

double chartTimeX(const QRectF& plot, int i) {
  return plot.left() + i * plot.width() / (kChartTimeLines - 1);
}

double chartTimeLabelX(const QRectF& plot, int i, int count, double textWidth) {
  const double x = plot.left() + i * plot.width() / std::max(1, count - 1);
  if (i == 0) return x;
  if (i == count - 1) return x - textWidth;
  return x - textWidth / 2;
}

int chartTimeLabelStep(const QRectF& plot, const QList<double>& widths) {
  constexpr double kMinGap = 4;
  const int count = static_cast<int>(widths.size());
  for (int step : {1, 2, 5}) {
    if ((count - 1) % step != 0) continue;
    bool fits = true;
    double previousRight = 0;
    for (int i = 0; i < count && fits; i += step) {
      const double left = chartTimeLabelX(plot, i, count, widths[i]);
      if (i > 0 && left < previousRight + kMinGap) fits = false;
      previousRight = left + widths[i];
    }
    if (fits) return step;
  }
  return std::max(1, count - 1);
}

double chartSlotX(const QRectF& plot, int capacity, int n, int i) {
  const double step = plot.width() / (capacity - 1);
  return plot.right() - (n - 1 - i) * step;
}

double chartValueY(const QRectF& plot, float value) {
  return plot.bottom() - std::clamp(static_cast<double>(value), 0.0, 1.0) * plot.height();
}

std::vector<ChartRun> chartRuns(const TelemetryHistory& history, TelemetryAxis axis) {
  std::vector<ChartRun> runs;
  const int n = history.length();
  if (n < 2) return runs;
  int start = -1;
  for (int i = 0; i <= n; ++i) {
    const bool valued = i < n && !std::isnan(history.at(axis, i));
    if (valued && start < 0) start = i;
    if (!valued && start >= 0) {
      if (i - 1 > start) runs.push_back({start, i - 1});
      start = -1;
    }
  }
  return runs;
}

std::vector<ChartSeriesPath> chartSeries(const QRectF& plot, const TelemetryHistory& history,
                                         TelemetryAxis axis) {
  std::vector<ChartSeriesPath> out;
  const int n = history.length();
  const int cap = history.capacity();
  auto point = [&](int i) {
    return QPointF(chartSlotX(plot, cap, n, i), chartValueY(plot, history.at(axis, i)));
  };
  for (const ChartRun& run : chartRuns(history, axis)) {
    ChartSeriesPath series;
    QPainterPath& path = series.stroke;
    path.moveTo(point(run.begin));
    for (int k = run.begin + 1; k < run.end; ++k) {
      const QPointF c = point(k);
      const QPointF next = point(k + 1);
      path.quadTo(c, (c + next) / 2);
    }
    const QPointF last = point(run.end);
    path.lineTo(last);
    series.fill = path;
    series.fill.lineTo(last.x(), plot.bottom());
    series.fill.lineTo(point(run.begin).x(), plot.bottom());
    series.fill.closeSubpath();
    out.push_back(std::move(series));
  }
  return out;
}

QStringList chartTimeLabels() {
  QStringList labels;
  const AppLocalizations* l = AppLocalizations::current();
  for (int s = kChartTimeLines - 1; s >= 1; --s)
    labels << (l ? l->homeTelemetrySecondsAgo(s) : QStringLiteral("%1s ago").arg(s));
  labels << (l ? l->homeTelemetryNow() : QStringLiteral("Now"));
  return labels;
}

const QStringList& chartLevelLabels() {
  static const QStringList labels = {QStringLiteral("100%"), QStringLiteral("75%"),
                                     QStringLiteral("50%"), QStringLiteral("25%"),
                                     QStringLiteral("0%")};
  return labels;
}

// ---- TelemetryChart ----

// Whether a widget's window is on screen: its platform window exposed and not minimised. Follows
// the widget into another window when it is shown there.
class TelemetryChart::Exposure : public QObject {
 public:
  Exposure(QWidget* widget, std::function<void()> changed) : QObject(widget), _widget(widget) {
    widget->installEventFilter(this);
    // The state at the start is told to no one: the chart asks for it (and is still being made,
    // when made in a window already on screen).
    follow();
    _changed = std::move(changed);
  }
  bool exposed() const { return _exposed; }

 protected:
  bool eventFilter(QObject* watched, QEvent* e) override {
    switch (e->type()) {
      case QEvent::Show:
      case QEvent::ParentChange:
        if (watched == _widget) follow();
        break;
      case QEvent::Expose:
      case QEvent::WindowStateChange:
        evaluate();
        break;
      default: break;
    }
    return false;
  }

 private:
  void follow() {
    QWidget* top = _widget->window();
    if (top != _top) {
      if (_top && _top != _widget) _top->removeEventFilter(this);
      _top = top;
      if (top != _widget) top->installEventFilter(this);
    }
    QWindow* handle = top->windowHandle();
    if (handle != _handle) {
      if (_handle) _handle->removeEventFilter(this);
      _handle = handle;
      if (handle) handle->installEventFilter(this);
    }
    evaluate();
  }
  void evaluate() {
    const bool exposed =
        _handle && _handle->isExposed() && _top && !(_top->windowState() & Qt::WindowMinimized);
    if (exposed == _exposed) return;
    _exposed = exposed;
    if (_changed) _changed();
  }

  QWidget* _widget;
  std::function<void()> _changed;
  QPointer<QWidget> _top;
  QPointer<QWindow> _handle;
  bool _exposed = false;
};

namespace {

// What a sample repaints: the plot and the grid's lines on its edges.
QRect liveArea(const QRectF& plot) { return plot.toAlignedRect().adjusted(-1, -1, 1, 2); }

// Where the level and time labels go for one size, font and language.
struct ChartLabels {
  QList<QRectF> levels;
  QList<int> timeIndex;  // the time labels drawn (narrow plots thin them out)
  QList<QRectF> times;
  // Whether a repaint of `region` touches any label.
  bool reaches(const QRegion& region) const {
    for (const QList<QRectF>* rects : {&levels, &times})
      for (const QRectF& r : *rects)
        if (region.intersects(r.toAlignedRect())) return true;
    return false;
  }
};

ChartLabels layoutLabels(const QRectF& plot, const QFont& font, const QStringList& timeLabels) {
  ChartLabels out;
  const QFontMetricsF fm(font);
  const QStringList& levels = chartLevelLabels();
  for (int i = 0; i < levels.size(); ++i) {
    const double w = fm.horizontalAdvance(levels[i]);
    const double top = chartLevelY(plot, i) - fm.height() / 2;
    out.levels << QRectF(plot.left() - 8 - w, top, w, fm.height());
  }
  QList<double> widths;
  for (const QString& label : timeLabels) widths.append(fm.horizontalAdvance(label));
  const int step = chartTimeLabelStep(plot, widths);
  for (int i = 0; i < timeLabels.size(); i += step) {
    const double w = widths[i];
    const double x = chartTimeLabelX(plot, i, static_cast<int>(timeLabels.size()), w);
    out.timeIndex << i;
    out.times << QRectF(x, plot.bottom() + 6, w, fm.height());
  }
  return out;
}

void drawGrid(QPainter& p, const QRectF& plot, ThemeMode mode) {
  p.setPen(QPen(Theme::colorsOf(mode).deviceBorder, 1));
  for (int i = 0; i < kChartLevelLines; ++i) {
    const double y = chartLevelY(plot, i);
    p.drawLine(QPointF(plot.left(), y), QPointF(plot.right(), y));
  }
  for (int i = 0; i < kChartTimeLines; ++i) {
    const double x = chartTimeX(plot, i);
    p.drawLine(QPointF(x, plot.top()), QPointF(x, plot.bottom()));
  }
}

// Where the chart's logical pixels land among the device pixels it paints: scaled by the ratio,
// from an origin that at a ratio like 1.5 may lie between two device pixels (a widget at an odd
// place). The cached pictures are kept in whole device pixels counted from the one that holds the
// origin, the origin's fraction drawn into them, so that they land where a fresh paint draws.
struct DeviceGrid {
  double dpr = 0;
  QPointF fraction;  // of the origin, each in [0, 1)
  QTransform toDevice() const { return QTransform(dpr, 0, 0, dpr, fraction.x(), fraction.y()); }
  double x(double logical) const { return fraction.x() + dpr * logical; }
  double y(double logical) const { return fraction.y() + dpr * logical; }
  // The device pixels a widget of this size touches.
  QRect pixels(QSize size) const {
    return QRect(0, 0, qCeil(x(size.width())), qCeil(y(size.height())));
  }
  bool operator==(const DeviceGrid&) const = default;
};

// The device pixel that holds a painter's origin, and where in it the origin lies.
DeviceGrid deviceGridOf(const QPainter& p) {
  const QPointF origin = p.deviceTransform().map(QPointF(0, 0));
  return {p.deviceTransform().m11(), origin - QPointF(qFloor(origin.x()), qFloor(origin.y()))};
}

// The grid lines as device pixel rectangles. The lines are opaque and drawn without antialiasing,
// so filling the pixels they cover gives exactly the lines, and costs a fraction of drawing them.
QList<QRect> traceGrid(const QRectF& plot, QSize size, const DeviceGrid& device, ThemeMode mode) {
  QImage lines(device.pixels(size).size(), QImage::Format_ARGB32_Premultiplied);
  lines.fill(Qt::transparent);
  {
    QPainter p(&lines);
    p.setTransform(device.toDevice());
    drawGrid(p, plot, mode);
  }
  // Row by row, runs of covered pixels; a run that repeats the one above extends its rectangle.
  QList<QRect> grid;
  QHash<quint64, int> open;  // run (x0, x1) -> rectangle
  for (int y = 0; y < lines.height(); ++y) {
    const auto* row = reinterpret_cast<const QRgb*>(lines.constScanLine(y));
    QHash<quint64, int> next;
    for (int x = 0; x < lines.width();) {
      if (!qAlpha(row[x])) {
        ++x;
        continue;
      }
      const int x0 = x;
      while (x < lines.width() && qAlpha(row[x])) ++x;
      const quint64 key = (quint64(x0) << 32) | quint64(x);
      const auto above = open.constFind(key);
      if (above != open.constEnd() && grid[*above].bottom() == y - 1) {
        grid[*above].setBottom(y);
        next.insert(key, *above);
      } else {
        grid << QRect(x0, y, x - x0, 1);
        next.insert(key, static_cast<int>(grid.size()) - 1);
      }
    }
    open.swap(next);
  }
  return grid;
}

void fillGrid(QPainter& p, const QList<QRect>& grid, ThemeMode mode) {
  const QColor colour = Theme::colorsOf(mode).deviceBorder;
  for (const QRect& r : grid) p.fillRect(r, colour);
}

void drawLabels(QPainter& p, const ChartLabels& labels, const QFont& font,
                const QStringList& timeLabels, ThemeMode mode) {
  p.setFont(font);
  p.setPen(Theme::colorsOf(mode).cardLabelMuted);
  const QStringList& levels = chartLevelLabels();
  for (int i = 0; i < levels.size(); ++i)
    p.drawText(labels.levels[i], Qt::AlignLeft | Qt::AlignVCenter, levels[i]);
  for (int k = 0; k < labels.times.size(); ++k)
    p.drawText(labels.times[k], Qt::AlignLeft | Qt::AlignTop, timeLabels[labels.timeIndex[k]]);
}

QPen seriesPen(const QColor& colour) {
  return QPen(colour, 2.5, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
}

// The curves, fills and pens, as a picture of their own on transparency, in which sample a lies at
// x = a * step (logical) less `shift` device pixels. A new sample moves the curves by one step, so
// the picture is laid down one whole pixel off where it was, and only the pieces that change are
// drawn again: the newest slots (with the old end of each curve) and, once the rings are full, the
// oldest. Each piece is drawn from the same elements as the whole curve, so the picture is the
// same whether grown sample by sample or drawn whole; on screen its curves lie at most half a
// pixel from where a fresh drawing puts them.
class CurvesPicture {
 public:
  bool valid() const { return _valid; }
  qint64 serial() const { return _serial; }
  void invalidate() { _valid = false; }

  // Draws the whole window of `history` for a plot of this size, look and device pixels.
  void build(const TelemetryHistory& history, QSize size, const DeviceGrid& device,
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

  // The samples since the last time: slide on, then draw again what changed.
  void catchUp(const TelemetryHistory& history) {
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

  // Brings the picture up to `history`, from the samples since the last time; far behind (after
  // a stretch off screen), drawing the whole picture is as quick.
  void follow(const TelemetryHistory& history, QSize size, const DeviceGrid& device,
              ThemeMode mode) {
    constexpr qint64 kMostSteps = 24;
    const qint64 behind = history.serial() - _serial;
    if (!_valid || behind < 0 || behind > kMostSteps)
      build(history, size, device, mode);
    else if (behind > 0)
      catchUp(history);
  }

  // Lays the picture over the plot; `p` paints in the widget's device pixels.
  void draw(QPainter& p) const {
    const qint64 at = offset();
    p.drawImage(QPoint(_left, _top), _image,
                QRect(static_cast<int>(_left - at), 0, _right - _left, _image.height()));
  }

  // What was drawn since the last time asked, in the picture's columns as they are now.
  struct Changes {
    bool all = true;  // drawn whole
    int slid = 0;     // columns every pixel moved left
    std::vector<std::pair<int, int>> columns;  // [c0, c1) drawn again
  };
  Changes takeChanges() { return std::exchange(_changes, Changes{false, 0, {}}); }

  const QImage& image() const { return _image; }
  // Where the picture's column 0 goes in the widget (device pixels): the newest sample at the
  // plot's right edge, to the nearest pixel.
  qint64 offset() const {
    return _shift +
           qRound64(_device.x(_plot.right() - static_cast<double>(_serial - 1) * _step));
  }
  // The plot's device columns [left, right) and its first device row.
  int left() const { return _left; }
  int right() const { return _right; }
  int top() const { return _top; }

 private:
  // Logical x of sample a in the picture's frame.
  double x(qint64 a) const { return static_cast<double>(a) * _step; }
  int column(double logicalX) const {
    return static_cast<int>(std::floor(_dpr * logicalX - static_cast<double>(_shift)));
  }
  // Puts the plot's left edge a few columns into the picture.
  void place() {
    _shift = 0;
    _shift = _left - 8 - offset();
  }
  // Moves the picture left so that the plot starts near its left edge again.
  void slide() {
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

  // One run's curve over a span of slots, with what is needed to draw it in bands.
  struct Piece {
    QPainterPath fill;
    QPainterPath stroke;
    QColor colour;
    int top;  // picture rows the curve and its pen touch in the columns drawn
    int curveEnd;
    double left;  // picture columns of the fill's straight sides
    double right;
  };

  // Clears columns [c0, c1) of the picture and draws the curves there.
  void drawStrip(const TelemetryHistory& history, int c0, int c1) {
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

  // Qt shares a fill out to its thread pool once it has 96 spans or more in the rows it fills,
  // counted across the whole width of the picture painted into; for the few pixels of a strip
  // the hand-off costs far more than the fill. So the curves are drawn a chunk of columns at a
  // time, in bands of rows, each band a picture of its own (its rows of the chunk's columns):
  // a band's spans stay below that (a row through the curves holds a few spans, a row below
  // them at most three: the fill's straight sides and what lies between, a rectangle one), and
  // the rasterizer works on the band's pixels alone.
  static constexpr int kChunkColumns = 32;
  static constexpr int kBandRows = 16;
  static constexpr int kSideRows = 31;
  static constexpr int kRectRows = 95;

  void drawChunk(const TelemetryHistory& history, int c0, int c1) {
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
    auto inBands = [&](int from, int to, int rows,
                       const std::function<void(QPainter&, int)>& paint) {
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

  // The runs' curves over columns [c0, c1), each from a few slots before to a few after, so that
  // their own ends (caps, straight sides) fall well outside: inside, they are the whole curve.
  std::vector<Piece> piecesFor(const TelemetryHistory& history, int c0, int c1) const {
    std::vector<Piece> pieces;
    const int n = history.length();
    if (n < 2) return pieces;
    const qint64 oldest = _serial - n;
    const int margin = static_cast<int>(std::ceil(4.0 / _step)) + 2;
    const qint64 lo = std::max<qint64>(
        oldest, static_cast<qint64>(std::floor((c0 + _shift) / _dpr / _step)) - margin);
    const qint64 hi = std::min<qint64>(
        _serial - 1, static_cast<qint64>(std::ceil((c1 + _shift) / _dpr / _step)) + margin);
    const double reach = 2.5 / 2 + 1 / _dpr;  // the pen's half width and the antialiasing
    // The columns drawn, in logical x of the picture's frame.
    const double nearLeft = (c0 + static_cast<double>(_shift)) / _dpr - reach;
    const double nearRight = (c1 + static_cast<double>(_shift)) / _dpr + reach;
    for (TelemetryAxis axis : kAxes) {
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

  QImage _image;  // the plot's device rows
  QImage _chunk;  // scratch for drawing a chunk of columns
  Changes _changes;
  bool _valid = false;
  QRectF _plot;
  DeviceGrid _device;
  double _dpr = 1;
  ThemeMode _mode = ThemeMode::dark;
  double _step = 1;     // logical px per slot
  qint64 _shift = 0;    // device column of column 0, in the frame of absolute sample positions
  qint64 _serial = 0;   // samples drawn
  int _top = 0;         // the plot's device rows and columns
  int _left = 0;
  int _right = 0;
};

// The plot as the screen shows it between two fresh paints: what lies beneath with the grid over
// it (the still part) and the curves laid over that, composed into one opaque picture in the
// pixel format of the window's picture, so that a sample's repaint is a copy. Its columns are
// the curves picture's: as the curves move, so do the pixels already composed, and only columns
// whose curves were drawn again, or that now lie over another still column than they were
// composed over, are composed again (the still part is mostly alike from column to column; the
// vertical grid lines are not).
class PlotPicture {
 public:
  bool ready() const { return !_still.isNull(); }
  void forget() { _still = QImage(); }

  // The still part over `area` (the widget's device pixels), in the window picture's format.
  void setStill(QImage still, const QRect& area) {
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

  // Brings the picture up to date with `curves` and copies it over the area; `p` paints in the
  // widget's device pixels.
  void draw(QPainter& p, CurvesPicture& curves) {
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

 private:
  static constexpr int kNone = std::numeric_limits<int>::min();

  // Columns [c0, c1) anew: the still part beneath them, the curves laid over it as ever.
  void compose(int c0, int c1, int at, const QImage& curves, int curvesTop,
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

  QImage _still;
  QRect _area;
  std::vector<int> _runs;      // of the still part's columns
  QImage _picture;             // in the curves picture's columns, the area's rows
  std::vector<int> _composed;  // the widget column each picture column was composed over
};

}  // namespace

struct TelemetryChart::Cache {
  // What the labels, the grid and the curves were laid out for.
  QSize size;
  DeviceGrid device;
  ThemeMode mode = ThemeMode::dark;
  QFont font;
  QStringList timeLabels;
  const TelemetryHistory* history = nullptr;
  quint64 epoch = 0;

  ChartLabels labels;
  QList<QRect> grid;  // empty until first needed
  CurvesPicture curves;
  PlotPicture shown;  // over what `beneath` holds

  // The next paint draws everything afresh; or the last did, for this history state.
  bool afresh = true;
  quint64 afreshEpoch = 0;
  qint64 afreshSerial = -1;

  // What the widgets beneath painted under the chart, copied from the window's backing store.
  QImage beneath;

  void invalidate() {
    afresh = true;
    curves.invalidate();
    shown.forget();
  }
};

TelemetryChart::TelemetryChart(const TelemetryHistory* history, QWidget* parent)
    : QWidget(parent), _cache(std::make_unique<Cache>()) {
  setObjectName(QStringLiteral("telemetryChart"));
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
  installControlAccessibility();
  _timeLabels = chartTimeLabels();
  connect(&Theme::instance(), &Theme::changed, this, [this] {
    _cache->invalidate();
    forgetBeneath();
    update();
  });
  _exposure = new Exposure(this, [this] { exposureChanged(); });
  setHistory(history);
}

TelemetryChart::~TelemetryChart() = default;

void TelemetryChart::setHistory(const TelemetryHistory* history) {
  if (history == _history) return;
  disconnect(_changed);
  _history = history;
  if (history)
    _changed = connect(history, &TelemetryHistory::changed, this, &TelemetryChart::historyChanged);
  update();
}

bool TelemetryChart::isExposed() const { return _exposure->exposed(); }

void TelemetryChart::historyChanged() {
  if (!isExposed()) {
    _missed = true;
    return;
  }
  const std::optional<QRectF> plot = chartPlotRect(size());
  if (!plot) return;
  // The card beneath need not paint again for this: the chart lays down its copy (for this one
  // repaint only, so that a picture taken of the window meanwhile is painted as ever).
  if (!_cache->beneath.isNull()) setAttribute(Qt::WA_OpaquePaintEvent, true);
  // Only the plot changes: the labels stay as they are on screen.
  update(liveArea(*plot));
}

void TelemetryChart::exposureChanged() {
  const bool exposed = isExposed();
  if (exposed && _missed) {
    _missed = false;
    update();
  }
  emit exposedChanged(exposed);
}

void TelemetryChart::forgetBeneath() {
  _cache->beneath = QImage();
  _cache->shown.forget();
  setAttribute(Qt::WA_OpaquePaintEvent, false);
}

bool TelemetryChart::event(QEvent* e) {
  switch (e->type()) {
    case QEvent::ParentChange:
    case QEvent::ScreenChangeInternal:
    case QEvent::Show:
      forgetBeneath();
      break;
    default: break;
  }
  return QWidget::event(e);
}

void TelemetryChart::resizeEvent(QResizeEvent* e) {
  forgetBeneath();
  QWidget::resizeEvent(e);
}

void TelemetryChart::moveEvent(QMoveEvent* e) {
  forgetBeneath();
  QWidget::moveEvent(e);
}

QString TelemetryChart::accessibleDefaultName() const {
  const AppLocalizations* l = catalogue(this);
  return l ? l->homeTelemetryTitle() : QString();
}

QString TelemetryChart::accessibleValueText() const {
  const AppLocalizations* l = catalogue(this);
  if (!l || !_history) return {};
  QStringList parts;
  for (TelemetryAxis axis : kAxes) {
    const float v = _history->newest(axis);
    if (std::isnan(v)) continue;
    parts << QStringLiteral("%1 %2%")
                 .arg(axisLabel(*l, axis))
                 .arg(std::lround(std::clamp(v, 0.0f, 1.0f) * 100));
  }
  return parts.join(QStringLiteral(", "));
}

void TelemetryChart::changeEvent(QEvent* e) {
  if (e->type() == QEvent::PaletteChange || e->type() == QEvent::StyleChange) forgetBeneath();
  if (e->type() == QEvent::LanguageChange) {
    const QStringList labels = chartTimeLabels();
    if (labels != _timeLabels) {
      _timeLabels = labels;
      update();
    }
  }
  QWidget::changeEvent(e);
}

// A sample's repaint of the live area over a copy of what lies beneath: the curves brought up to
// date and the plot's opaque picture copied out. False when this repaint is not one of those.
bool TelemetryChart::paintSample(QPainter& p, const QRegion& region, const QRectF& plot) {
  const DeviceGrid device = deviceGridOf(p);
  Cache& c = *_cache;
  const TelemetryHistory* history = _history;
  if (!history || history->length() < 2 || c.afresh || !c.curves.valid() || c.beneath.depth() != 32)
    return false;
  const QRect pixels = device.pixels(size());
  const QRect area = device.toDevice().mapRect(QRectF(liveArea(plot))).toAlignedRect() & pixels;
  const QRect asked = device.toDevice().mapRect(QRectF(region.boundingRect())).toAlignedRect();
  if (!area.contains(asked & pixels) || c.labels.reaches(region)) return false;

  c.curves.follow(*history, size(), device, c.mode);
  const int rows = c.curves.image().height();
  if (c.curves.left() < area.left() || c.curves.right() > area.right() + 1 ||
      c.curves.top() < area.top() || c.curves.top() + rows > area.bottom() + 1)
    return false;
  if (!c.shown.ready()) {
    QImage still = c.beneath.copy(area);
    if (c.grid.isEmpty()) c.grid = traceGrid(plot, size(), device, c.mode);
    {
      QPainter q(&still);
      q.translate(-area.topLeft());
      fillGrid(q, c.grid, c.mode);
    }
    c.shown.setStill(std::move(still), area);
  }
  p.setWorldTransform(device.toDevice().inverted());
  c.shown.draw(p, c.curves);
  return true;
}

void TelemetryChart::paintEvent(QPaintEvent* e) {
  ++_paints;
  const std::optional<QRectF> plotRect = chartPlotRect(size());
  if (!plotRect) return;
  const QRectF plot = *plotRect;
  const ThemeMode mode = Theme::instance().mode();
  const QFont font = Theme::instance().font(11);
  QPainter p(this);
  const QPointF origin = p.deviceTransform().map(QPointF(0, 0));
  const QPoint base(qFloor(origin.x()), qFloor(origin.y()));
  const DeviceGrid device = deviceGridOf(p);
  // World transforms for painting in those device pixels.
  const QTransform toDevice = device.toDevice();
  const QTransform fromDevice = toDevice.inverted();

  Cache& c = *_cache;
  const TelemetryHistory* history = _history;
  if (c.size != size() || c.device != device || c.mode != mode || c.font != font ||
      c.timeLabels != _timeLabels || c.history != history ||
      (history && history->epoch() != c.epoch)) {
    c.invalidate();
    c.size = size();
    c.device = device;
    c.mode = mode;
    c.font = font;
    c.timeLabels = _timeLabels;
    c.history = history;
    c.epoch = history ? history->epoch() : 0;
    c.labels = layoutLabels(plot, font, _timeLabels);
    c.grid.clear();
  }

  // What lies beneath: painted by the widgets beneath, which is then copied from the window's
  // backing store, or (when a sample's repaint skipped them) laid down from that copy.
  const QRect pixels = device.pixels(size());
  if (testAttribute(Qt::WA_OpaquePaintEvent)) {
    setAttribute(Qt::WA_OpaquePaintEvent, false);
    if (paintSample(p, e->region(), plot)) return;
    p.save();
    p.setWorldTransform(fromDevice);
    p.setCompositionMode(QPainter::CompositionMode_Source);
    const QRect under =
        toDevice.mapRect(QRectF(e->region().boundingRect())).toAlignedRect() & pixels;
    p.drawImage(under.topLeft(), c.beneath, under);
    p.restore();
  } else if (e->region().contains(rect())) {
    // The window's picture (the backing store's image: the chart at its place in a picture of the
    // window's size), with everything beneath the chart just painted.
    const QPaintDevice* target = p.paintEngine()->paintDevice();
    const QPointF place = QPointF(mapTo(window(), QPoint())) * device.dpr;
    if (target->devType() == QInternal::Image && qFuzzyCompare(place.x() + 1, origin.x() + 1) &&
        qFuzzyCompare(place.y() + 1, origin.y() + 1)) {
      const auto* picture = static_cast<const QImage*>(target);
      const QRect area = pixels.translated(base);
      if (picture->rect().contains(area)) {
        c.beneath = picture->copy(area);
        c.shown.forget();
        // Device pixels, laid down one for one: a copy of a scaled window's picture keeps its
        // ratio, which would draw it at a fraction of its size.
        c.beneath.setDevicePixelRatio(1);
      }
    }
  }

  // Drawn afresh once after a change of size, look, language or history, and again while nothing
  // has moved since; from the next sample on, from the cache.
  const bool afresh = !history || history->length() < 2 || c.afresh ||
                      (!c.curves.valid() && c.afreshEpoch == history->epoch() &&
                       c.afreshSerial == history->serial());
  if (afresh) {
    drawGrid(p, plot, mode);
  } else {
    if (c.grid.isEmpty()) c.grid = traceGrid(plot, size(), device, mode);
    p.save();
    p.setWorldTransform(fromDevice);
    fillGrid(p, c.grid, mode);
    p.restore();
  }
  if (c.labels.reaches(e->region())) drawLabels(p, c.labels, font, _timeLabels, mode);
  if (!history || history->length() < 2) return;

  if (afresh) {
    c.afresh = false;
    c.afreshEpoch = history->epoch();
    c.afreshSerial = history->serial();
    p.setRenderHint(QPainter::Antialiasing);
    p.setClipRect(plot);
    for (TelemetryAxis axis : kAxes) {
      const QColor colour = telemetryAxisColor(axis, mode);
      for (const ChartSeriesPath& series : chartSeries(plot, *history, axis)) {
        p.fillPath(series.fill, withAlpha(colour, 0.12));
        p.strokePath(series.stroke, seriesPen(colour));
      }
    }
    return;
  }

  c.curves.follow(*history, size(), device, mode);
  p.setWorldTransform(fromDevice);
  c.curves.draw(p);
}

// ---- LegendChip ----

namespace {
constexpr int kLegendDot = 10;
constexpr int kLegendGap = 6;
constexpr int kPillPadX = 12;
constexpr int kPillPadY = 5;
constexpr int kPillDot = 8;
constexpr int kPillGap = 7;

QFont legendFont() { return Theme::instance().font(13, QFont::Medium); }
QFont pillFont() {
  QFont f = Theme::instance().font(12, QFont::Bold);
  f.setLetterSpacing(QFont::AbsoluteSpacing, 0.5);
  return f;
}
QString liveText(const QWidget* w) {
  const AppLocalizations* l = catalogue(w);
  return l ? l->homeTelemetryLive() : QStringLiteral("LIVE");
}
}  // namespace

LegendChip::LegendChip(TelemetryAxis axis, QWidget* parent) : QWidget(parent), _axis(axis) {
  setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
  connect(&Theme::instance(), &Theme::changed, this, [this] {
    updateGeometry();
    update();
  });
  retranslate();
}

QColor LegendChip::color() const { return telemetryAxisColor(_axis, Theme::instance().mode()); }

void LegendChip::setPresent(bool present) {
  if (present == _present) return;
  _present = present;
  update();
}

void LegendChip::retranslate() {
  const AppLocalizations* l = catalogue(this);
  _label = l ? axisLabel(*l, _axis) : QString();
  setAccessibleName(_label);
  updateGeometry();
  update();
}

void LegendChip::changeEvent(QEvent* e) {
  if (e->type() == QEvent::LanguageChange) retranslate();
  QWidget::changeEvent(e);
}

QSize LegendChip::sizeHint() const {
  const QFontMetrics fm(legendFont());
  return {kLegendDot + kLegendGap + fm.horizontalAdvance(_label),
          std::max(kLegendDot, fm.height())};
}

void LegendChip::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  p.setOpacity(_present ? 1.0 : 0.35);
  p.setPen(Qt::NoPen);
  p.setBrush(color());
  p.drawEllipse(QRectF(0, (height() - kLegendDot) / 2.0, kLegendDot, kLegendDot));
  p.setFont(legendFont());
  p.setPen(Theme::current().cardLabel);
  p.drawText(QRectF(kLegendDot + kLegendGap, 0, width() - kLegendDot - kLegendGap, height()),
             Qt::AlignLeft | Qt::AlignVCenter, _label);
}

// ---- LivePill ----

LivePill::LivePill(QWidget* parent) : QWidget(parent) {
  setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
  setAccessibleName(liveText(this));
  connect(&Theme::instance(), &Theme::changed, this, [this] {
    updateGeometry();
    update();
  });
}

QColor LivePill::color() const {
  return _live ? QColor::fromRgba(kAccentColor) : Theme::current().cardLabelMuted;
}

void LivePill::setLive(bool live) {
  if (live == _live) return;
  _live = live;
  update();
}

void LivePill::changeEvent(QEvent* e) {
  if (e->type() == QEvent::LanguageChange) {
    setAccessibleName(liveText(this));
    updateGeometry();
    update();
  }
  QWidget::changeEvent(e);
}

QSize LivePill::sizeHint() const {
  const QFontMetrics fm(pillFont());
  return {kPillPadX + kPillDot + kPillGap + fm.horizontalAdvance(liveText(this)) + kPillPadX,
          kPillPadY + std::max(kPillDot, fm.height()) + kPillPadY};
}

void LivePill::paintEvent(QPaintEvent*) {
  const QColor c = color();
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(QPen(withAlpha(c, _live ? 0.8 : 0.4), 1));
  p.setBrush(Qt::NoBrush);
  p.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 8, 8);
  p.setPen(Qt::NoPen);
  p.setBrush(c);
  p.drawEllipse(QRectF(kPillPadX, (height() - kPillDot) / 2.0, kPillDot, kPillDot));
  p.setPen(c);
  p.setFont(pillFont());
  const int x = kPillPadX + kPillDot + kPillGap;
  p.drawText(QRect(x, 0, width() - x, height()), Qt::AlignLeft | Qt::AlignVCenter, liveText(this));
}

// ---- TelemetryCard ----

TelemetryCard::TelemetryCard(TelemetryController* controller, QWidget* parent) : QWidget(parent) {
  setObjectName(QStringLiteral("telemetryCard"));
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  auto* content = new QWidget;
  auto* col = new QVBoxLayout(content);
  col->setContentsMargins(20, 16, 20, 12);
  col->setSpacing(0);
  outer->addWidget(new DeviceCard(content, 0, this));

  auto* header = new QHBoxLayout;
  header->setSpacing(0);
  auto* texts = new QVBoxLayout;
  texts->setSpacing(2);
  _title = new CardTitle(QString(), content);
  _subtitle = new QLabel(content);
  _subtitle->setTextFormat(Qt::PlainText);
  _subtitle->setFont(Theme::instance().font(13));
  // Long translations wrap instead of widening the card past a narrow column.
  _title->setWordWrap(true);
  _subtitle->setWordWrap(true);
  texts->addWidget(_title);
  texts->addWidget(_subtitle);
  texts->addStretch(1);
  header->addLayout(texts, 1);
  header->addSpacing(16);
  auto* legend = new QHBoxLayout;
  legend->setSpacing(16);
  for (TelemetryAxis axis : kAxes) {
    auto* chip = new LegendChip(axis, content);
    chip->setObjectName(QStringLiteral("legend%1").arg(static_cast<int>(axis)));
    _legend[static_cast<size_t>(axis)] = chip;
    legend->addWidget(chip, 0, Qt::AlignTop);
  }
  header->addLayout(legend);
  header->addSpacing(16);
  _pill = new LivePill(content);
  _pill->setObjectName(QStringLiteral("livePill"));
  header->addWidget(_pill, 0, Qt::AlignTop);
  col->addLayout(header);
  col->addSpacing(12);
  _chart = new TelemetryChart(nullptr, content);
  col->addWidget(_chart, 1);
  // Off screen nothing of the chart is seen: the sampler's timer rests, its items still count.
  connect(_chart, &TelemetryChart::exposedChanged, this, [this](bool exposed) {
    if (_controller) _controller->setPaused(!exposed);
  });

  connect(&Theme::instance(), &Theme::changed, this, &TelemetryCard::restyle);
  restyle();
  retranslate();
  setController(controller);
}

void TelemetryCard::setController(TelemetryController* controller) {
  disconnect(_presentConn);
  disconnect(_liveConn);
  _controller = controller;
  _chart->setHistory(controller ? controller->history() : nullptr);
  if (controller) {
    controller->setPaused(!_chart->isExposed());
    _presentConn = connect(controller, &TelemetryController::presentChanged, this,
                           &TelemetryCard::showPresent);
    _liveConn = connect(controller, &TelemetryController::liveChanged, _pill, &LivePill::setLive);
  }
  showPresent(controller ? controller->present() : TelemetryPresent{});
  _pill->setLive(controller && controller->live());
}

void TelemetryCard::showPresent(const TelemetryPresent& present) {
  legend(TelemetryAxis::throttle)->setPresent(present.throttle);
  legend(TelemetryAxis::brake)->setPresent(present.brake);
  legend(TelemetryAxis::clutch)->setPresent(present.clutch);
  legend(TelemetryAxis::handbrake)->setPresent(present.handbrake);
}

void TelemetryCard::restyle() {
  QPalette pal = _subtitle->palette();
  pal.setColor(QPalette::WindowText, Theme::current().cardLabelMuted);
  _subtitle->setPalette(pal);
}

void TelemetryCard::retranslate() {
  const AppLocalizations* l = catalogue(this);
  if (!l) return;
  _title->setText(l->homeTelemetryTitle());
  _subtitle->setText(l->homeTelemetrySubtitle(kWindowSeconds));
}

void TelemetryCard::changeEvent(QEvent* e) {
  if (e->type() == QEvent::LanguageChange) retranslate();
  QWidget::changeEvent(e);
}

}  // namespace tessard::app
