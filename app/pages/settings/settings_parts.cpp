/*
 * Builds and paints the small widgets that the settings cards are made of. Icons and frames read
 * Theme::current() inside their paint events, so a repaint is enough for them to follow a theme
 * change. Labels store their font and palette instead, so they restyle themselves when the
 * application's palette or font changes. A card puts icon, texts and an optional control in one
 * row with the control last, which lets it be replaced without touching the rest.
 */
#include "app/pages/settings/settings_parts.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QIcon>
#include <QPainter>
#include <QPainterPath>
#include <QPixmap>
#include <QVBoxLayout>

#include <cmath>

namespace tessard::app {

IconView::IconView(SettingsIcon icon, int size, double alpha, QWidget* parent)
    : QWidget(parent), _icon(icon), _size(size), _alpha(alpha) {
  setFixedSize(size, size);
  // Mouse events pass through the icon to the widget beneath, so it doesn't block a press there.
  setAttribute(Qt::WA_TransparentForMouseEvents);
}

void IconView::setIcon(SettingsIcon icon) {
  _icon = icon;
  update();
}

void IconView::paintEvent(QPaintEvent*) {
  QPainter p(this);
  // A default QColor is invalid, so the theme's text colour applies until setFixedColor() gives a
  // valid one.
  paintSettingsIcon(p, _icon, _size,
                    _fixed.isValid() ? _fixed : withAlpha(Theme::current().text, _alpha));
}

// --- Labels ---

ThemedLabel::ThemedLabel(TextStyle style, QFont::Weight weight, double alpha, QWidget* parent,
                         Tone tone)
    : CachedHeightLabel(parent), _style(style), _weight(weight), _alpha(alpha), _tone(tone) {
  // Markup characters in a text are shown as they stand; Qt's automatic detection could render
  // them as rich text.
  setTextFormat(Qt::PlainText);
  restyle();
}

void ThemedLabel::restyle() {
  // setFont() and setPalette() send change events back to this label; while the flag is set,
  // changeEvent() passes them on without restyling.
  _restyling = true;
  QFont f = Theme::instance().font(_style);
  // Set after the theme's font is fetched, so the label's own weight replaces the one of the
  // style.
  f.setWeight(_weight);
  setFont(f);
  const ThemeColors& t = Theme::current();
  QPalette pal = palette();
  pal.setColor(QPalette::WindowText,
               withAlpha(_tone == Tone::primary ? t.primary : t.text, _alpha));
  setPalette(pal);
  _restyling = false;
}

void ThemedLabel::changeEvent(QEvent* e) {
  // The application palette and font change with the theme and the language's fonts.
  if (!_restyling &&
      (e->type() == QEvent::ApplicationPaletteChange || e->type() == QEvent::ApplicationFontChange))
    restyle();
  CachedHeightLabel::changeEvent(e);
}

ThemedLabel* makeSectionHeader(QWidget* parent) {
  auto* label =
      new ThemedLabel(TextStyle::titleMedium, QFont::Bold, 1.0, parent, ThemedLabel::Tone::primary);
  label->setContentsMargins(0, 0, 0, 12);
  return label;
}

// --- SettingCard ---

SettingCard::SettingCard(SettingsIcon icon, QWidget* parent) : QFrame(parent) {
  _row = new QHBoxLayout(this);
  _row->setContentsMargins(16, 16, 16, 16);
  _row->setSpacing(0);
  _icon = new IconView(icon, 22, 0.8, this);
  _row->addWidget(_icon, 0, Qt::AlignVCenter);
  _row->addSpacing(14);
  auto* texts = new QVBoxLayout;
  texts->setContentsMargins(0, 0, 0, 0);
  texts->setSpacing(3);
  _title = new ThemedLabel(TextStyle::titleSmall, QFont::DemiBold, 1.0, this);
  _title->setObjectName(QStringLiteral("cardTitle"));
  _description = new ThemedLabel(TextStyle::bodySmall, QFont::Normal, 0.6, this);
  _description->setObjectName(QStringLiteral("cardDescription"));
  _description->setWordWrap(true);
  texts->addStretch(1);  // the texts stay together, centred beside a taller control
  texts->addWidget(_title);
  texts->addWidget(_description);
  texts->addStretch(1);
  _row->addLayout(texts, 1);
  _row->addSpacing(16);
}

void SettingCard::setTexts(const QString& title, const QString& description) {
  _title->setText(title);
  _description->setText(description);
}

void SettingCard::setControl(QWidget* control) {
  // Deleting a widget also takes it out of the layout. The card becomes the new control's parent
  // through addWidget(), and null leaves the card without one.
  if (_control) delete _control;
  _control = control;
  if (control) _row->addWidget(control, 0, Qt::AlignVCenter);
}

void SettingCard::paintEvent(QPaintEvent*) {
  const ThemeColors& t = Theme::current();
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(QPen(t.cardBorder, 1));
  p.setBrush(t.cardFill);
  // A 1 px pen is centred on its path, so the half-pixel inset keeps the whole stroke inside: a
  // 100 px wide card has its path from 0.5 to 99.5 and its border from 0 to 100.
  p.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 10, 10);
}

// --- ControlBox ---

ControlBox::ControlBox(QWidget* child, QWidget* parent) : QWidget(parent) {
  setFixedHeight(36);
  auto* l = new QHBoxLayout(this);
  l->setContentsMargins(10, 0, 10, 0);
  l->addWidget(child, 0, Qt::AlignCenter);
}

void ControlBox::paintEvent(QPaintEvent*) {
  const ThemeColors& t = Theme::current();
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(QPen(t.controlBorder, 1));
  p.setBrush(t.controlFill);
  p.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 6, 6);
}

}  // namespace tessard::app

#include "moc_settings_parts.cpp"
