/*
 * Turns a telemetry axis into its theme colour and translated name, and paints the two as a chip.
 * The label is cached and renewed by retranslate(), while the colour and font are looked up at
 * each paint, so a theme change needs no stored state refreshed. Whatever alters the text or font
 * also asks for a new layout, because sizeHint() is measured from them.
 */
#include "app/pages/home/telemetry_legend.h"

#include "l10n/app_localizations.h"

#include <QEvent>
#include <QPainter>

#include <algorithm>

namespace tessard::app {

QColor telemetryAxisColor(TelemetryAxis axis, ThemeMode mode) {
  const ThemeColors& t = Theme::colorsOf(mode);
  switch (axis) {
    case TelemetryAxis::throttle: return t.throttleLine;
    case TelemetryAxis::brake: return t.brakeLine;
    case TelemetryAxis::clutch: return t.clutchLine;
    case TelemetryAxis::handbrake: return t.handbrakeLine;
  }
  // Reached only by a value outside the four cases; the result is then an invalid QColor.
  return {};
}

QString telemetryAxisLabel(const AppLocalizations& l, TelemetryAxis axis) {
  switch (axis) {
    case TelemetryAxis::throttle: return l.axisThrottle();
    case TelemetryAxis::brake: return l.axisBrake();
    case TelemetryAxis::clutch: return l.axisClutch();
    case TelemetryAxis::handbrake: return l.axisHandbrake();
  }
  return {};
}

// ---- LegendChip ----

namespace {
constexpr int kLegendDot = 10;
constexpr int kLegendGap = 6;

QFont legendFont() { return Theme::instance().font(13, QFont::Medium); }
}  // namespace

LegendChip::LegendChip(TelemetryAxis axis, QWidget* parent) : QWidget(parent), _axis(axis) {
  setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
  // The font comes from the theme too, so the size may change along with the colours.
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
  const AppLocalizations* l = &AppLocalizations::of(this);
  _label = l ? telemetryAxisLabel(*l, _axis) : QString();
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
  // A label 50 px wide gives 10 + 6 + 50 = 66 px.
  return {kLegendDot + kLegendGap + fm.horizontalAdvance(_label),
          std::max(kLegendDot, fm.height())};
}

void LegendChip::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  // Set before any drawing, so it fades the dot and the label alike.
  p.setOpacity(_present ? 1.0 : 0.35);
  p.setPen(Qt::NoPen);
  p.setBrush(color());
  // Centred in fractions: a height of 17 puts the dot's top at 3.5.
  p.drawEllipse(QRectF(0, (height() - kLegendDot) / 2.0, kLegendDot, kLegendDot));
  p.setFont(legendFont());
  p.setPen(Theme::current().cardLabel);
  p.drawText(QRectF(kLegendDot + kLegendGap, 0, width() - kLegendDot - kLegendGap, height()),
             Qt::AlignLeft | Qt::AlignVCenter, _label);
}

}  // namespace tessard::app

#include "moc_telemetry_legend.cpp"
