/*
 * Builds the framed cards of the device pages. makeTitledCard() nests a layout on the owner, a
 * card, a body widget and a column that starts with the title row, and returns pointers into that
 * tree, which Qt's parent ownership frees. The card reads its colours while painting, so a theme
 * change needs just a repaint, while the title holds copies of font and colour and has to be
 * restyled.
 */
#include "app/widgets/device_card.h"

#include "app/core/theme_styles.h"
#include "app/widgets/memo_push_button.h"
#include "l10n/app_localizations.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QPainter>
#include <QPushButton>
#include <QVBoxLayout>

namespace tessard::app {

QFont deviceFont(int px, QFont::Weight w) { return Theme::instance().font(px, w); }

QPushButton* makeDeviceButton(QWidget* parent) {
  auto* b = new MemoPushButton(parent);
  b->setCursor(Qt::PointingHandCursor);
  b->setFocusPolicy(Qt::StrongFocus);
  return b;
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
  // The QPointer reads as null if the old child was destroyed elsewhere, so it is not deleted
  // twice.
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
  const ThemeColors& t = Theme::current();
  p.setPen(QPen(t.deviceBorder, 1));
  p.setBrush(t.deviceCardFill);
  // Half a pixel of inset keeps the 1 px stroke sharp and inside the widget: at width 100 it runs
  // from 0.5 to 99.5.
  p.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 8, 8);
}

// ---- CardTitle ----

CardTitle::CardTitle(const QString& text, QWidget* parent) : CachedHeightLabel(text, parent) {
  setTextFormat(Qt::PlainText);
  restyle();
  followTheme(this, [this] { restyle(); });
}

void CardTitle::restyle() {
  setFont(deviceFont(20, QFont::Bold));
  QPalette pal = palette();
  pal.setColor(QPalette::WindowText, Theme::current().cardLabel);
  setPalette(pal);
}

// ---- TitledCard ----

TitledCard makeTitledCard(QWidget* owner, QWidget* headControl) {
  auto* outer = new QVBoxLayout(owner);
  outer->setContentsMargins(0, 0, 0, 0);
  // Card and body start without a parent; addWidget() and setChild() give them one.
  auto* card = new DeviceCard(nullptr, 12);
  outer->addWidget(card);
  auto* body = new QWidget;
  auto* v = new QVBoxLayout(body);
  v->setContentsMargins(0, 0, 0, 0);
  v->setSpacing(0);
  auto* head = new QHBoxLayout;
  auto* title = new CardTitle;
  head->addWidget(title, 1);
  head->addWidget(headControl);
  v->addLayout(head);
  card->setChild(body);
  return {card, v, title};
}

// ---- MaxForceLabel ----

MaxForceLabel::MaxForceLabel(QWidget* parent) : QLabel(parent) {
  setTextFormat(Qt::PlainText);
  setFont(deviceFont(14, QFont::DemiBold));
  setStyleSheet(maxForceBadgeStyle());
  setText(AppLocalizations::of(this).controlMaxForce());
}

void MaxForceLabel::changeEvent(QEvent* e) {
  QLabel::changeEvent(e);
  // The label holds a copy of the text, so a language switch has to fetch it again.
  if (e->type() == QEvent::LanguageChange) setText(AppLocalizations::of(this).controlMaxForce());
}

}  // namespace tessard::app

#include "moc_device_card.cpp"
