#pragma once
// The telemetry chart's pictures of its curves in device pixels: the curves alone on transparency,
// moved by whole pixels as samples come, and the plot as the screen shows it, opaque, composed
// over what lies beneath (internal to the chart).

#include "app/core/telemetry_history.h"
#include "app/core/theme.h"

#include <QColor>
#include <QImage>
#include <QPainter>
#include <QPainterPath>
#include <QPen>
#include <QRect>
#include <QRegion>
#include <QTransform>

#include <array>
#include <climits>
#include <limits>
#include <optional>
#include <utility>
#include <vector>

namespace tessard::app {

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
DeviceGrid deviceGridOf(const QPainter& p);

// The curves' pen.
QPen seriesPen(const QColor& colour);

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
  void build(const TelemetryHistory& history, QSize size, const DeviceGrid& device, ThemeMode mode);

  // The samples since the last time: slide on, then draw again what changed.
  void catchUp(const TelemetryHistory& history);

  // Brings the picture up to `history`, from the samples since the last time; far behind (after
  // a stretch off screen), drawing the whole picture is as quick.
  void follow(const TelemetryHistory& history, QSize size, const DeviceGrid& device,
              ThemeMode mode);

  // Lays the picture over the plot; `p` paints in the widget's device pixels.
  void draw(QPainter& p) const;

  // What was drawn since the last time asked, in the picture's columns as they are now.
  struct Changes {
    bool all = true;                          // drawn whole
    int slid = 0;                             // columns every pixel moved left
    std::vector<std::pair<int, int>> columns;  // [c0, c1) drawn again
  };
  Changes takeChanges() { return std::exchange(_changes, Changes{false, 0, {}}); }
  const Changes& changes() const { return _changes; }

  // What a column of the picture holds, so that a move of the picture can tell the pixels it
  // changes: outside a curve's rows [top, bottom] the column holds nothing of that curve above it
  // and only the curve's even fill below it; a column near a run's straight side may differ
  // anywhere (full). Rows as the picture's.
  struct ColumnRows {
    std::array<int, kTelemetryAxes> top;
    std::array<int, kTelemetryAxes> bottom;
    bool full;
  };
  static constexpr ColumnRows kEmptyColumn = {
      {INT_MAX, INT_MAX, INT_MAX, INT_MAX}, {INT_MIN, INT_MIN, INT_MIN, INT_MIN}, false};
  const std::vector<ColumnRows>& columnRows() const { return _columnRows; }

  const QImage& image() const { return _image; }
  // Where the picture's column 0 goes in the widget (device pixels): the newest sample at the
  // plot's right edge, to the nearest pixel.
  qint64 offset() const;
  // The plot's device columns [left, right) and its first device row.
  int left() const { return _left; }
  int right() const { return _right; }
  int top() const { return _top; }

 private:
  // Logical x of sample a in the picture's frame.
  double x(qint64 a) const { return static_cast<double>(a) * _step; }
  int column(double logicalX) const;
  // Puts the plot's left edge a few columns into the picture.
  void place();
  // Moves the picture left so that the plot starts near its left edge again.
  void slide();

  // One run's curve over a span of slots, with what is needed to draw it in parts.
  struct Piece {
    QPainterPath stroke;
    QColor colour;
    int top;  // picture rows the curve and its pen touch in the columns drawn
    int curveEnd;
    double left;  // picture columns of the fill's straight sides
    double right;
    double startX;  // and their logical x
    double endX;
    int axis;
    bool startsRun;  // the sides are the run's own (not cut at the chunk)
    bool endsRun;
    std::vector<QRect> boxes;  // picture columns and rows of each segment and its pen
  };

  // Clears columns [c0, c1) of the picture and draws the curves there.
  void drawStrip(const TelemetryHistory& history, int c0, int c1);

  // Columns [c0, c1) of at most kChunkColumns, drawn in a scratch picture of their own, so that
  // the rasterizer works on those pixels alone. (Fills of many rows are Qt's to share out to its
  // thread pool; the desktop program keeps them on the painting thread, runner/inline_fills.h.)
  static constexpr int kChunkColumns = 32;
  void drawChunk(const TelemetryHistory& history, int c0, int c1);

  // The runs' curves over columns [c0, c1), each from a few slots before to a few after, so that
  // their own ends (caps, straight sides) fall well outside: inside, they are the whole curve.
  std::vector<Piece> piecesFor(const TelemetryHistory& history, int c0, int c1) const;

  QImage _image;  // the plot's device rows
  QImage _chunk;  // scratch for drawing a chunk of columns
  std::vector<ColumnRows> _columnRows;  // of each column of _image
  Changes _changes;
  bool _valid = false;
  QRectF _plot;
  DeviceGrid _device;
  double _dpr = 1;
  ThemeMode _mode = ThemeMode::dark;
  double _step = 1;   // logical px per slot
  qint64 _shift = 0;  // device column of column 0, in the frame of absolute sample positions
  qint64 _serial = 0;  // samples drawn
  int _top = 0;       // the plot's device rows and columns
  int _left = 0;
  int _right = 0;
};

// The plot as the screen shows it between two fresh paints: what lies beneath with the grid over
// it (the still part) and the curves laid over that, composed into one opaque picture in the
// pixel format of the window's picture, so that a sample's repaint is a copy. Its columns are
// the curves picture's: as the curves move, so do the pixels already composed, and only columns
// whose curves were drawn again are composed again. The still part is mostly alike from column
// to column: the picture is composed over its commonest column, and the few screen columns
// unlike it (the vertical grid lines) are blended as they are copied out, only in the rows
// copied. (In a pixel format this code cannot blend, each picture column is composed over the
// still column it lies over, and again once it lies over one unlike it.)
// A sample moves the curves, but most of the plot stays as it was: above a curve and deep in its
// even fill a column looks like its neighbours. changed() tells the pixels the move can change,
// so that only those are repainted and copied.
class PlotPicture {
 public:
  bool ready() const { return !_still.isNull(); }
  void forget() {
    if (!_still.isNull()) _spare = std::move(_still);
    _still = QImage();
    _shown = false;
  }
  // A forgotten still part's pixels, for the next one to be written into (null when none).
  QImage takeSpare() { return std::move(_spare); }
  // The screen shows the area painted some other way now.
  void unshow() { _shown = false; }

  // The still part over `area` (the widget's device pixels), in the window picture's format.
  void setStill(QImage still, const QRect& area);

  // The part of the widget (logical pixels) a repaint must cover to bring the screen from what it
  // was last shown to `curves` as they are now: the whole area when it cannot tell. Cells of
  // logical pixels, which land on whole device pixels at the usual ratios; tall ones, as each row
  // of them is a band of rectangles the window system takes one by one.
  static constexpr int kCellWidth = 8;
  static constexpr int kCellHeight = 16;
  QRegion changed(const CurvesPicture& curves, const DeviceGrid& device) const;

  // Brings the picture up to date with `curves` and copies it out: into `target`, the window's
  // picture, whose device pixel `base` is the widget's (0, 0), within `clip` (the target's device
  // pixels); or with `p`, which paints in the widget's device pixels, over the whole area.
  void draw(CurvesPicture& curves, QImage& target, QPoint base, const QRegion& clip);
  void draw(QPainter& p, CurvesPicture& curves);

 private:
  static constexpr int kNone = std::numeric_limits<int>::min();

  void update(CurvesPicture& curves);
  // Columns [c0, c1) anew: the still part beneath them, the curves laid over it as ever.
  void compose(int c0, int c1, int at, const QImage& curves, int curvesTop,
               std::optional<QPainter>& over);

  QImage _still;
  QImage _spare;
  QRect _area;
  std::vector<int> _looks;     // of the still part's columns: alike columns have one look
  // The commonest look, which every picture column is composed over (-1: each over its own), and
  // the runs [x0, x1) of the still part's columns unlike it, blended on the way out.
  int _common = -1;
  std::vector<std::pair<int, int>> _unlike;
  QImage _picture;             // in the curves picture's columns, the area's rows
  std::vector<int> _composed;  // the widget column each picture column was composed over
  mutable std::vector<quint8> _dirty;  // changed()'s cells
  // What the screen shows: the picture with the curves at this offset.
  bool _shown = false;
  qint64 _shownAt = 0;
  int _curvesLeft = 0;
  int _curvesRight = 0;
  int _curvesTop = 0;
};

}  // namespace tessard::app
