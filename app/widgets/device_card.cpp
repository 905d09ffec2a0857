#include "app/widgets/device_card.h"

#include "l10n/app_localizations.h"

#include <QEvent>
#include <QPainter>
#include <QVBoxLayout>

namespace tessard::app {
namespace {

bool dark(ThemeMode m) { return m == ThemeMode::dark; }

QString css(const QColor& c) {
  return QStringLiteral("rgba(%1,%2,%3,%4)").arg(c.red()).arg(c.green()).arg(c.blue()).arg(c.alpha());
}

QFont fontOf(int px, QFont::Weight w = QFont::Normal) { return Theme::instance().font(px, w); }

const AppLocalizations& l10n(const QWidget* w) { return AppLocalizations::of(w); }

}  // namespace

// ---- colours ----

QColor deviceBorder(ThemeMode m) { return QColor::fromRgba(dark(m) ? 0xFF3C3C3C : 0xFFDCDCDC); }
QColor deviceCardFill(ThemeMode m) {
  return dark(m) ? withAlpha(Qt::white, 0.045) : withAlpha(Qt::black, 0.025);
}
QColor cardLabel(ThemeMode m) { return QColor::fromRgba(dark(m) ? 0xFFF0F0F0 : 0xFF11110F); }
QColor cardLabelMuted(ThemeMode m) { return withAlpha(cardLabel(m), 0.55); }
QColor deviceSurface(ThemeMode m) { return QColor::fromRgba(dark(m) ? 0xFF202228 : 0xFFFFFFFF); }
QColor controlTrack(ThemeMode m) { return QColor::fromRgba(dark(m) ? 0xFF2E3038 : 0xFFE6E6E6); }
QColor handleOutline(ThemeMode m) { return QColor::fromRgba(dark(m) ? 0xFF00FFFF : kAccentColor); }
QColor gateTint(ThemeMode m) { return QColor::fromRgba(dark(m) ? 0xCC101114 : 0xCCF4F4F4); }

QString outlinedButtonStyle(ThemeMode m) {
  return QStringLiteral(
             "QPushButton{background:transparent;color:%1;border:1px solid %2;border-radius:6px;"
             "padding:6px 14px;font-size:14px;font-weight:600;}"
             "QPushButton:hover{background:%3;}"
             "QPushButton:focus{border-color:%5;}"
             "QPushButton:disabled{color:%4;border-color:%4;}")
      .arg(css(cardLabel(m)), css(deviceBorder(m)), css(withAlpha(cardLabel(m), 0.08)),
           css(withAlpha(cardLabel(m), 0.3)), css(QColor::fromRgba(kAccentColor)));
}

QString filledButtonStyle(ThemeMode m) {
  const QColor accent = QColor::fromRgba(kAccentColor);
  return QStringLiteral(
             "QPushButton{background:%1;color:black;border:1px solid %1;border-radius:6px;"
             "padding:6px 14px;font-size:14px;font-weight:600;}"
             "QPushButton:hover{background:%2;}"
             "QPushButton:focus{border-color:%4;}"
             "QPushButton:disabled{background:%3;border-color:transparent;color:rgba(0,0,0,110);}")
      .arg(css(accent), css(accent.lighter(115)), css(withAlpha(accent, 0.35)),
           css(cardLabel(m)));
}

// ---- DeviceCard ----

DeviceCard::DeviceCard(QWidget* child, int inset, QWidget* parent)
    : QFrame(parent), _layout(new QVBoxLayout(this)), _inset(inset) {
  _layout->setContentsMargins(inset, inset, inset, inset);
  _layout->setSpacing(0);
  connect(&Theme::instance(), &Theme::changed, this, qOverload<>(&QWidget::update));
  if (child) setChild(child);
}

void DeviceCard::setChild(QWidget* child) {
  if (_child == child) return;
  if (_child) delete _child.data();
  _child = child;
  if (child) _layout->addWidget(child);
}

void DeviceCard::setInset(int inset) {
  _inset = inset;
  _layout->setContentsMargins(inset, inset, inset, inset);
}

void DeviceCard::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(QPen(deviceBorder(), 1));
  p.setBrush(deviceCardFill());
  p.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 8, 8);
}

// ---- CardTitle ----

CardTitle::CardTitle(const QString& text, QWidget* parent) : QLabel(text, parent) {
  setTextFormat(Qt::PlainText);
  restyle();
  followTheme(this, [this] { restyle(); });
}

void CardTitle::restyle() {
  setFont(fontOf(20, QFont::Bold));
  QPalette pal = palette();
  pal.setColor(QPalette::WindowText, cardLabel());
  setPalette(pal);
}

// ---- MaxForceLabel ----

MaxForceLabel::MaxForceLabel(QWidget* parent) : QLabel(parent) {
  setTextFormat(Qt::PlainText);
  setFont(fontOf(14, QFont::DemiBold));
  setStyleSheet(QStringLiteral("color:white;background:#B40000;border-radius:4px;padding:5px 10px;"));
  setText(l10n(this).controlMaxForce());
}

void MaxForceLabel::changeEvent(QEvent* e) {
  QLabel::changeEvent(e);
  if (e->type() == QEvent::LanguageChange) setText(l10n(this).controlMaxForce());
}

}  // namespace tessard::app
