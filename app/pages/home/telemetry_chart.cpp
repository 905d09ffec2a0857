#include "app/pages/home/telemetry_chart.h"

#include "app/widgets/device_controls.h"
#include "l10n/app_localizations.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

namespace tessard::app {

namespace {

constexpr int kWindowSeconds = TelemetryHistory::kWindowMs / 1000;

QColor withAlpha(QColor c, double alpha) {
  c.setAlphaF(alpha);
  return c;
}

const AppLocalizations* catalogue(const QWidget* w) {
  return w ? &AppLocalizations::of(w) : AppLocalizations::current();
}

QString axisLabel(const AppLocalizations& l, TelemetryAxis axis) {
  switch (axis) {
    case TelemetryAxis::Throttle: return l.axisThrottle();
    case TelemetryAxis::Brake: return l.axisBrake();
    case TelemetryAxis::Clutch: return l.axisClutch();
    case TelemetryAxis::Handbrake: return l.axisHandbrake();
  }
  return {};
}

constexpr std::array<TelemetryAxis, kTelemetryAxes> kAxes = {TelemetryAxis::Throttle, TelemetryAxis::Brake,
                                                             TelemetryAxis::Clutch, TelemetryAxis::Handbrake};

}  // namespace

QColor telemetryAxisColor(TelemetryAxis axis, ThemeMode mode) {
  const bool dark = mode == ThemeMode::dark;
  switch (axis) {
    case TelemetryAxis::Throttle: return QColor::fromRgba(dark ? 0xFF25A995 : 0xFF1E8A79);
    case TelemetryAxis::Brake: return QColor::fromRgba(dark ? 0xFFDA566A : 0xFFC63F55);
    case TelemetryAxis::Clutch: return QColor::fromRgba(dark ? 0xFF4F7CFF : 0xFF2F5FE0);
    case TelemetryAxis::Handbrake: return QColor::fromRgba(dark ? 0xFFA667F2 : 0xFF7E3FD1);
  }
  return {};
}

// ---- geometry ----

std::optional<QRectF> chartPlotRect(QSizeF size) {
  if (size.width() - kChartLeft <= 0 || size.height() - kChartTop - kChartBottomMargin <= 0) return std::nullopt;
  return QRectF(QPointF(kChartLeft, kChartTop), QPointF(size.width(), size.height() - kChartBottomMargin));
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

std::vector<ChartSeriesPath> chartSeries(const QRectF& plot, const TelemetryHistory& history, TelemetryAxis axis) {
  std::vector<ChartSeriesPath> out;
  const int n = history.length();
  const int cap = history.capacity();
  auto point = [&](int i) { return QPointF(chartSlotX(plot, cap, n, i), chartValueY(plot, history.at(axis, i))); };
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
  static const QStringList labels = {QStringLiteral("100%"), QStringLiteral("75%"), QStringLiteral("50%"),
                                     QStringLiteral("25%"), QStringLiteral("0%")};
  return labels;
}

// ---- TelemetryChart ----

TelemetryChart::TelemetryChart(const TelemetryHistory* history, QWidget* parent) : QWidget(parent) {
  setObjectName(QStringLiteral("telemetryChart"));
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
  installControlAccessibility();
  _timeLabels = chartTimeLabels();
  connect(&Theme::instance(), &Theme::changed, this, qOverload<>(&QWidget::update));
  setHistory(history);
}

void TelemetryChart::setHistory(const TelemetryHistory* history) {
  if (history == _history) return;
  disconnect(_changed);
  _history = history;
  if (history) _changed = connect(history, &TelemetryHistory::changed, this, qOverload<>(&QWidget::update));
  update();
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
    parts << QStringLiteral("%1 %2%").arg(axisLabel(*l, axis)).arg(std::lround(std::clamp(v, 0.0f, 1.0f) * 100));
  }
  return parts.join(QStringLiteral(", "));
}

void TelemetryChart::changeEvent(QEvent* e) {
  if (e->type() == QEvent::LanguageChange) {
    const QStringList labels = chartTimeLabels();
    if (labels != _timeLabels) {
      _timeLabels = labels;
      update();
    }
  }
  QWidget::changeEvent(e);
}

void TelemetryChart::paintEvent(QPaintEvent*) {
  ++_paints;
  const std::optional<QRectF> plotRect = chartPlotRect(size());
  if (!plotRect) return;
  const QRectF plot = *plotRect;
  const ThemeMode mode = Theme::instance().mode();
  QPainter p(this);

  p.setPen(QPen(deviceBorder(mode), 1));
  for (int i = 0; i < kChartLevelLines; ++i) {
    const double y = chartLevelY(plot, i);
    p.drawLine(QPointF(plot.left(), y), QPointF(plot.right(), y));
  }
  for (int i = 0; i < kChartTimeLines; ++i) {
    const double x = chartTimeX(plot, i);
    p.drawLine(QPointF(x, plot.top()), QPointF(x, plot.bottom()));
  }

  const QFont font = Theme::instance().font(11);
  const QFontMetricsF fm(font);
  p.setFont(font);
  p.setPen(cardLabelMuted(mode));
  const QStringList& levels = chartLevelLabels();
  for (int i = 0; i < levels.size(); ++i) {
    const double w = fm.horizontalAdvance(levels[i]);
    const double top = chartLevelY(plot, i) - fm.height() / 2;
    p.drawText(QRectF(plot.left() - 8 - w, top, w, fm.height()), Qt::AlignLeft | Qt::AlignVCenter, levels[i]);
  }
  QList<double> widths;
  for (const QString& label : _timeLabels) widths.append(fm.horizontalAdvance(label));
  const int step = chartTimeLabelStep(plot, widths);
  for (int i = 0; i < _timeLabels.size(); i += step) {
    const double w = widths[i];
    const double x = chartTimeLabelX(plot, i, static_cast<int>(_timeLabels.size()), w);
    p.drawText(QRectF(x, plot.bottom() + 6, w, fm.height()), Qt::AlignLeft | Qt::AlignTop, _timeLabels[i]);
  }

  if (!_history || _history->length() < 2) return;
  p.setRenderHint(QPainter::Antialiasing);
  p.setClipRect(plot);
  for (TelemetryAxis axis : kAxes) {
    const QColor colour = telemetryAxisColor(axis, mode);
    for (const ChartSeriesPath& series : chartSeries(plot, *_history, axis)) {
      p.fillPath(series.fill, withAlpha(colour, 0.12));
      p.strokePath(series.stroke, QPen(colour, 2.5, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    }
  }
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
  return {kLegendDot + kLegendGap + fm.horizontalAdvance(_label), std::max(kLegendDot, fm.height())};
}

void LegendChip::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  p.setOpacity(_present ? 1.0 : 0.35);
  p.setPen(Qt::NoPen);
  p.setBrush(color());
  p.drawEllipse(QRectF(0, (height() - kLegendDot) / 2.0, kLegendDot, kLegendDot));
  p.setFont(legendFont());
  p.setPen(cardLabel());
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

QColor LivePill::color() const { return _live ? QColor::fromRgba(kAccentColor) : cardLabelMuted(); }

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
    _presentConn = connect(controller, &TelemetryController::presentChanged, this, &TelemetryCard::showPresent);
    _liveConn = connect(controller, &TelemetryController::liveChanged, _pill, &LivePill::setLive);
  }
  showPresent(controller ? controller->present() : TelemetryPresent{});
  _pill->setLive(controller && controller->live());
}

void TelemetryCard::showPresent(const TelemetryPresent& present) {
  legend(TelemetryAxis::Throttle)->setPresent(present.throttle);
  legend(TelemetryAxis::Brake)->setPresent(present.brake);
  legend(TelemetryAxis::Clutch)->setPresent(present.clutch);
  legend(TelemetryAxis::Handbrake)->setPresent(present.handbrake);
}

void TelemetryCard::restyle() {
  QPalette pal = _subtitle->palette();
  pal.setColor(QPalette::WindowText, cardLabelMuted());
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
