/*
 * Draws a rounded outline, a dot and a short text, all in the one colour that color() picks from
 * the live flag and the theme. Nothing drawn is cached: text, font and colour are fetched anew for
 * measuring and for painting, so the handlers only have to ask for a layout and a repaint.
 */
#include "app/pages/home/telemetry_pill.h"

#include "app/core/theme.h"
#include "l10n/app_localizations.h"

#include <QEvent>
#include <QPainter>

#include <algorithm>

namespace tessard::app {

namespace {
constexpr int kPillPadX = 12;
constexpr int kPillPadY = 5;
constexpr int kPillDot = 8;
constexpr int kPillGap = 7;

QFont pillFont() {
  QFont f = Theme::instance().font(12, QFont::Bold);
  // Spacing widens the text, so sizeHint() and paintEvent() must both take their font from here or
  // the label would not fit.
  f.setLetterSpacing(QFont::AbsoluteSpacing, 0.5);
  return f;
}
QString liveText(const QWidget* w) {
  const AppLocalizations* l = w ? &AppLocalizations::of(w) : AppLocalizations::current();
  return l ? l->homeTelemetryLive() : QStringLiteral("LIVE");
}
}  // namespace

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
  // The flag changes colours only, so no new layout is needed.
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
  // The fixed parts come to 12 + 8 + 7 + 12 = 39 px beside the text.
  return {kPillPadX + kPillDot + kPillGap + fm.horizontalAdvance(liveText(this)) + kPillPadX,
          kPillPadY + std::max(kPillDot, fm.height()) + kPillPadY};
}

void LivePill::paintEvent(QPaintEvent*) {
  const QColor c = color();
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(QPen(withAlpha(c, _live ? 0.8 : 0.4), 1));
  p.setBrush(Qt::NoBrush);
  // Inset by half the pen's width, so the 1 px outline falls on whole pixels inside the widget
  // instead of being cut at its edge.
  p.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 8, 8);
  p.setPen(Qt::NoPen);
  p.setBrush(c);
  p.drawEllipse(QRectF(kPillPadX, (height() - kPillDot) / 2.0, kPillDot, kPillDot));
  p.setPen(c);
  p.setFont(pillFont());
  const int x = kPillPadX + kPillDot + kPillGap;
  p.drawText(QRect(x, 0, width() - x, height()), Qt::AlignLeft | Qt::AlignVCenter, liveText(this));
}

}  // namespace tessard::app

#include "moc_telemetry_pill.cpp"
