#include "app/pages/home/telemetry_chart.h"

#include "app/core/window_exposure.h"
#include "app/pages/home/home_card.h"
#include "app/pages/home/telemetry_curves_picture.h"
#include "app/widgets/device_card.h"
#include "l10n/app_localizations.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QHash>
#include <QLabel>
#include <QPaintEngine>
#include <QPaintEvent>
#include <QPainter>
#include <QVBoxLayout>
#include <QtMath>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>

namespace tessard::app {

namespace {

constexpr int kWindowSeconds = TelemetryHistory::kWindowMs / 1000;

const AppLocalizations* catalogue(const QWidget* w) {
  return w ? &AppLocalizations::of(w) : AppLocalizations::current();
}

}  // namespace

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

namespace {

// `area` of `source` as `target`, written into the pixels `target` already has when they are of
// that size and format: a fresh picture of the chart is megabytes at scale 2, and on this path
// each of its pages is a fault, at every whole repaint of the chart.
void copyInto(QImage& target, const QImage& source, const QRect& area) {
  if (target.size() != area.size() || target.format() != source.format() ||
      !source.rect().contains(area)) {
    target = source.copy(area);
    return;
  }
  target.setDevicePixelRatio(source.devicePixelRatio());
  const int bytes = source.depth() / 8;
  const size_t row = static_cast<size_t>(area.width()) * bytes;
  for (int y = 0; y < area.height(); ++y)
    std::memcpy(target.scanLine(y), source.constScanLine(area.top() + y) + area.left() * bytes,
                row);
}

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

// The grid's lines: the level lines across, then the time lines down.
template <typename Line> void forEachGridLine(const QRectF& plot, Line&& line) {
  for (int i = 0; i < kChartLevelLines; ++i) {
    const double y = chartLevelY(plot, i);
    line(QLineF(plot.left(), y, plot.right(), y));
  }
  for (int i = 0; i < kChartTimeLines; ++i) {
    const double x = chartTimeX(plot, i);
    line(QLineF(x, plot.top(), x, plot.bottom()));
  }
}

QPen gridPen(ThemeMode mode) { return QPen(Theme::colorsOf(mode).deviceBorder, 1); }

void drawGrid(QPainter& p, const QRectF& plot, ThemeMode mode) {
  p.setPen(gridPen(mode));
  forEachGridLine(plot, [&p](const QLineF& line) { p.drawLine(line); });
}

// The grid lines as device pixel rectangles. The lines are opaque and drawn without antialiasing,
// so filling the pixels they cover gives exactly the lines (twice where two cross), and costs a
// fraction of drawing them.
// Each line is drawn alone into a picture just around it, moved by whole device pixels, which
// rasterizes it as in place: a picture of the whole chart is megabytes of fresh memory at scale 2.
QList<QRect> traceGrid(const QRectF& plot, QSize size, const DeviceGrid& device, ThemeMode mode) {
  const QRect bounds = device.pixels(size);
  const QPen pen = gridPen(mode);
  // The pen's half width and its square caps, and a pixel of rounding either side.
  const int margin = qCeil(device.dpr) + 2;
  QList<QRect> grid;
  QImage lines;
  auto trace = [&](const QLineF& line) {
    const QLineF at = device.toDevice().map(line);
    const QRect box = QRectF(at.p1(), at.p2())
                          .normalized()
                          .toAlignedRect()
                          .adjusted(-margin, -margin, margin, margin) &
                      bounds;
    if (box.isEmpty()) return;
    if (lines.size() != box.size()) lines = QImage(box.size(), QImage::Format_ARGB32_Premultiplied);
    lines.fill(Qt::transparent);
    {
      QPainter p(&lines);
      p.setTransform(device.toDevice() * QTransform::fromTranslate(-box.x(), -box.y()));
      p.setPen(pen);
      p.drawLine(line);
    }
    // Row by row, runs of covered pixels; a run that repeats the one above extends its rectangle.
    QHash<quint64, qsizetype> open;  // run (x0, x1) -> rectangle
    for (int y = 0; y < lines.height(); ++y) {
      const auto* row = reinterpret_cast<const QRgb*>(lines.constScanLine(y));
      QHash<quint64, qsizetype> next;
      for (int x = 0; x < lines.width();) {
        if (!qAlpha(row[x])) {
          ++x;
          continue;
        }
        const int x0 = x;
        while (x < lines.width() && qAlpha(row[x])) ++x;
        const quint64 key = (quint64(x0) << 32) | quint64(x);
        const auto above = open.constFind(key);
        if (above != open.constEnd() && grid[*above].bottom() == box.y() + y - 1) {
          grid[*above].setBottom(box.y() + y);
          next.insert(key, *above);
        } else {
          grid << QRect(box.x() + x0, box.y() + y, x - x0, 1);
          next.insert(key, grid.size() - 1);
        }
      }
      open.swap(next);
    }
  };
  forEachGridLine(plot, trace);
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

  // What the widgets beneath painted under the chart, copied from the window's backing store;
  // a forgotten one's pixels, kept for the next copy.
  QImage beneath;
  QImage spareBeneath;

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
  _exposure = new WindowExposure(this, [this] { exposureChanged(); });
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
  // Only the plot changes: the labels stay as they are on screen. Of the plot, only the pixels
  // the sample moves, when the cached pictures are what the screen shows.
  Cache& c = *_cache;
  const TelemetryHistory* history = _history;
  if (history && history->length() >= 2 && !c.afresh && c.curves.valid() && c.shown.ready() &&
      c.size == size() && c.history == history && c.epoch == history->epoch()) {
    c.curves.follow(*history, size(), c.device, c.mode);
    update(c.shown.changed(c.curves, c.device) & liveArea(*plot));
    return;
  }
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
  if (!_cache->beneath.isNull()) _cache->spareBeneath = std::move(_cache->beneath);
  _cache->shown.forget();
  setAttribute(Qt::WA_OpaquePaintEvent, false);
}

bool TelemetryChart::event(QEvent* e) {
  switch (e->type()) {
    case QEvent::ParentChange:
    case QEvent::ScreenChangeInternal:
    case QEvent::Show: forgetBeneath(); break;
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
  for (TelemetryAxis axis : kTelemetryAxisOrder) {
    const float v = _history->newest(axis);
    if (std::isnan(v)) continue;
    parts << QStringLiteral("%1 %2%")
                 .arg(telemetryAxisLabel(*l, axis))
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
    QImage still = c.shown.takeSpare();
    copyInto(still, c.beneath, area);
    if (c.grid.isEmpty()) c.grid = traceGrid(plot, size(), device, c.mode);
    {
      QPainter q(&still);
      q.translate(-area.topLeft());
      fillGrid(q, c.grid, c.mode);
    }
    c.shown.setStill(std::move(still), area);
  }
  // Into the window's picture where the repaint goes, when that is what is painted.
  QPaintEngine* engine = p.paintEngine();
  QPaintDevice* target = engine->paintDevice();
  const QRegion clip = engine->systemClip();
  const QPointF origin = p.deviceTransform().map(QPointF(0, 0));
  if (target->devType() == QInternal::Image && !clip.isEmpty()) {
    auto* picture = static_cast<QImage*>(target);
    const QPoint base(qFloor(origin.x()), qFloor(origin.y()));
    if (picture->format() == c.beneath.format() &&
        picture->rect().contains(area.translated(base)) && !p.hasClipping()) {
      c.shown.draw(c.curves, *picture, base, clip);
      return true;
    }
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
  } else if ((QRegion(rect()) - e->region()).isEmpty()) {
    // The window's picture (the backing store's image: the chart at its place in a picture of the
    // window's size), with everything beneath the chart just painted. Only when the paint covers
    // the whole chart: outside a smaller one, the picture still holds the chart's last frame.
    const QPaintDevice* target = p.paintEngine()->paintDevice();
    const QPointF place = QPointF(mapTo(window(), QPoint())) * device.dpr;
    if (target->devType() == QInternal::Image && qFuzzyCompare(place.x() + 1, origin.x() + 1) &&
        qFuzzyCompare(place.y() + 1, origin.y() + 1)) {
      const auto* picture = static_cast<const QImage*>(target);
      const QRect area = pixels.translated(base);
      if (picture->rect().contains(area)) {
        // Device pixels, laid down one for one: a copy of a scaled window's picture keeps its
        // ratio, which would draw it at a fraction of its size.
        if (c.beneath.isNull()) c.beneath = std::move(c.spareBeneath);
        copyInto(c.beneath, *picture, area);
        c.beneath.setDevicePixelRatio(1);
        c.shown.forget();
      }
    }
  }

  // Painted here, not from the plot's picture: the next sample's repaint takes the whole plot.
  c.shown.unshow();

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
    for (TelemetryAxis axis : kTelemetryAxisOrder) {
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

// ---- TelemetryCard ----

TelemetryCard::TelemetryCard(TelemetryController* controller, QWidget* parent) : QWidget(parent) {
  setObjectName(QStringLiteral("telemetryCard"));
  const HomeCardFrame frame = makeHomeCardFrame(this);
  QWidget* content = frame.content;
  QHBoxLayout* header = frame.header;
  _title = frame.title;
  _subtitle = frame.subtitle;
  // Long translations wrap instead of widening the card past a narrow column.
  _title->setWordWrap(true);
  _subtitle->setWordWrap(true);
  frame.texts->addStretch(1);
  header->addSpacing(16);
  auto* legend = new QHBoxLayout;
  legend->setSpacing(16);
  for (TelemetryAxis axis : kTelemetryAxisOrder) {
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
  _chart = new TelemetryChart(nullptr, content);
  frame.column->addWidget(_chart, 1);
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

#include "moc_telemetry_chart.cpp"
