#pragma once
// The home page's telemetry card: the last ten seconds of throttle, brake, clutch and handbrake as
// four smoothed, filled curves on a percentage grid, a legend that dims the axes without a source
// and a LIVE pill. The card only presents the page's TelemetryController; it owns nothing.
//
//   auto* card = new TelemetryCard(controller, parent);
//   card->setController(other);   // a new hub's controller

#include "app/core/telemetry_controller.h"
#include "app/core/telemetry_history.h"
#include "app/core/theme.h"
#include "app/pages/home/telemetry_legend.h"
#include "app/pages/home/telemetry_pill.h"
#include "app/widgets/control_accessibility.h"

#include <QColor>
#include <QPainterPath>
#include <QPointer>
#include <QRectF>
#include <QStringList>
#include <QWidget>

#include <array>
#include <memory>
#include <optional>
#include <vector>

class QLabel;
class QPainter;

namespace tessard::app {

class WindowExposure;

// ---- chart geometry (logical pixels) ----

inline constexpr double kChartLeft = 44;
inline constexpr double kChartTop = 6;
inline constexpr double kChartBottomMargin = 22;
inline constexpr int kChartLevelLines = 5;
inline constexpr int kChartTimeLines = 11;

// The plot rectangle of a chart of this size; none when it leaves no room (nothing is drawn).
std::optional<QRectF> chartPlotRect(QSizeF size);
// Level line i (0 = top, 100%) and time line i (0 = oldest label).
double chartLevelY(const QRectF& plot, int i);
double chartTimeX(const QRectF& plot, int i);
// Left edge of time label i of `count` (first left-aligned, last right-aligned, others centred).
double chartTimeLabelX(const QRectF& plot, int i, int count, double textWidth);
// Every how many time labels one is drawn: 1, or 2, 5 or 10 when the labels' widths (in order)
// would otherwise run into each other on a narrow plot; the first and the last are always drawn.
int chartTimeLabelStep(const QRectF& plot, const QList<double>& widths);

// Slot i of n filled slots (0 = oldest): the newest sits at the right edge.
double chartSlotX(const QRectF& plot, int capacity, int n, int i);
double chartValueY(const QRectF& plot, float value);

// Consecutive valued slots [begin, end] with at least two slots.
struct ChartRun {
  int begin;
  int end;
  bool operator==(const ChartRun&) const = default;
};
std::vector<ChartRun> chartRuns(const TelemetryHistory& history, TelemetryAxis axis);

struct ChartSeriesPath {
  QPainterPath stroke;  // through the midpoints with quadratic curves, a straight end
  QPainterPath fill;    // the stroke closed down to the plot's bottom
};
std::vector<ChartSeriesPath> chartSeries(const QRectF& plot, const TelemetryHistory& history,
                                         TelemetryAxis axis);

// The eleven time labels, oldest first, in the current language.
QStringList chartTimeLabels();
const QStringList& chartLevelLabels();

// ---- views ----

// Paints the grid, the labels and the curves of one history. A chart made anew, resized, restyled
// or retranslated paints everything afresh, exactly as painted directly; from the next sample on
// the curves come from a cached picture that a sample moves by whole pixels, drawing only the
// newest and the oldest slots again, so a live chart costs little more than a blit per sample.
// On screen a sample's repaint is one copy of an opaque picture of the plot over what lies
// beneath (the card does not paint again for it), whose pixels move with the curves, and only of
// the pixels the sample can change: above a curve and deep in its even fill nothing does. While
// its window is off screen (minimised or unmapped) the chart does not repaint; isExposed() and
// exposedChanged() tell the card, which pauses the sampler meanwhile.
class TelemetryChart : public QWidget, public AccessibleValueControl {
  Q_OBJECT

 public:
  explicit TelemetryChart(const TelemetryHistory* history = nullptr, QWidget* parent = nullptr);
  ~TelemetryChart() override;
  void setHistory(const TelemetryHistory* history);
  const TelemetryHistory* history() const { return _history; }
  // Times painted (tests: what makes it repaint).
  int paintCount() const { return _paints; }
  // Whether the chart's window is on screen.
  bool isExposed() const;

  QAccessible::Role accessibleRole() const override { return QAccessible::Chart; }
  QString accessibleDefaultName() const override;
  QString accessibleValueText() const override;
  double accessibleValue() const override { return 0; }
  double accessibleMinimum() const override { return 0; }
  double accessibleMaximum() const override { return 100; }
  void accessibleSetValue(double) override {}
  bool accessibleAdjustable() const override { return false; }  // it only shows

 signals:
  void exposedChanged(bool exposed);

 protected:
  bool event(QEvent* e) override;
  void paintEvent(QPaintEvent* e) override;
  void changeEvent(QEvent* e) override;
  void resizeEvent(QResizeEvent* e) override;
  void moveEvent(QMoveEvent* e) override;

 private:
  struct Cache;
  void historyChanged();
  void exposureChanged();
  void forgetBeneath();
  bool paintSample(QPainter& p, const QRegion& region, const QRectF& plot);

  QPointer<const TelemetryHistory> _history;
  QMetaObject::Connection _changed;
  QStringList _timeLabels;
  int _paints = 0;
  bool _missed = false;  // samples came while off screen
  std::unique_ptr<Cache> _cache;
  WindowExposure* _exposure = nullptr;
};

class TelemetryCard : public QWidget {
  Q_OBJECT

 public:
  explicit TelemetryCard(TelemetryController* controller, QWidget* parent = nullptr);
  void setController(TelemetryController* controller);
  TelemetryController* controller() const { return _controller; }
  TelemetryChart* chart() const { return _chart; }
  LegendChip* legend(TelemetryAxis axis) const { return _legend[static_cast<size_t>(axis)]; }
  LivePill* pill() const { return _pill; }

 protected:
  void changeEvent(QEvent* e) override;

 private:
  void retranslate();
  void restyle();
  void showPresent(const TelemetryPresent& present);

  QPointer<TelemetryController> _controller;
  QMetaObject::Connection _presentConn;
  QMetaObject::Connection _liveConn;
  QLabel* _title = nullptr;
  QLabel* _subtitle = nullptr;
  std::array<LegendChip*, kTelemetryAxes> _legend{};
  LivePill* _pill = nullptr;
  TelemetryChart* _chart = nullptr;
};

}  // namespace tessard::app
