/*
 * Builds the news card and the self-drawn link below its list. The panel's constructor creates the
 * rows once from the items it is given; afterwards only colours, card texts and the version badge
 * change, through restyle, retranslate and setVersion. The link turns mouse, keyboard and
 * accessibility presses into one clicked signal, and that signal alone opens the news address.
 * Theme changes reach the panel through followTheme, language changes through changeEvent in both
 * widgets.
 */
#include "app/pages/home/news_updates.h"

#include "app/core/theme.h"
#include "app/core/theme_styles.h"
#include "app/core/url_opener.h"
#include "app/pages/home/home_card.h"
#include "app/pages/home/home_right_menu.h"
#include "app/widgets/cached_height_label.h"
#include "app/widgets/device_card.h"
#include "l10n/app_localizations.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QScrollArea>
#include <QScrollBar>
#include <QVBoxLayout>

namespace tessard::app {

namespace {

constexpr int kCheckPadX = 4;
constexpr int kCheckPadY = 2;
constexpr int kArrow = 14;

// Shared by sizeHint and paintEvent, so the text is measured and drawn in the same font. A font
// changed in only one of them would cut the text or misplace the arrow.
QFont checkFont() {
  QFont f = Theme::instance().font(12, QFont::DemiBold);
  f.setUnderline(true);
  return f;
}

// A filled circle in the accent colour.
class Dot : public QWidget {
 public:
  explicit Dot(QWidget* parent) : QWidget(parent) { setFixedSize(8, 8); }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(QColor::fromRgba(kAccentColor));
    p.drawEllipse(QRectF(rect()));
  }
};

// 16 px tall, a 1 px line in the middle.
class Divider : public QWidget {
 public:
  explicit Divider(QWidget* parent) : QWidget(parent) { setFixedHeight(16); }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    // The colour is read at paint time, so after a theme change a repaint is enough.
    p.fillRect(QRect(0, height() / 2, width(), 1), Theme::current().deviceBorder);
  }
};

}  // namespace


// ---- CheckNewsLink ----

CheckNewsLink::CheckNewsLink(QWidget* parent) : QWidget(parent) {
  installControlAccessibility();
  setObjectName(QStringLiteral("checkNewsLink"));
  setCursor(Qt::PointingHandCursor);
  setFocusPolicy(Qt::TabFocus);
  setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
  _text = AppLocalizations::of(this).homeNewsCheck();
  setAccessibleName(_text);
  // The address is looked up at the click, so it follows the setting as it is then.
  connect(this, &CheckNewsLink::clicked, this, [] { openLink(homeLinkUrl(HomeLinkId::news)); });
}

QSize CheckNewsLink::sizeHint() const {
  const QFontMetrics fm(checkFont());
  // With a text 100 wide and 16 high this gives 4 + 100 + 4 + 14 + 4 = 126 by 2 + 16 + 2 = 20.
  // paintEvent lays out text and arrow with the same numbers, so change both together.
  return {kCheckPadX + fm.horizontalAdvance(_text) + 4 + kArrow + kCheckPadX,
          kCheckPadY + std::max(fm.height(), kArrow) + kCheckPadY};
}

void CheckNewsLink::paintEvent(QPaintEvent*) {
  const QColor accent = QColor::fromRgba(kAccentColor);
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  if (_pressed || hasFocus()) {
    p.setPen(Qt::NoPen);
    p.setBrush(withAlpha(accent, _pressed ? 0.16 : 0.08));
    p.drawRoundedRect(QRectF(rect()), 4, 4);
  }
  const QFont f = checkFont();
  const QFontMetrics fm(f);
  p.setFont(f);
  p.setPen(accent);
  const int textW = fm.horizontalAdvance(_text);
  p.drawText(QRect(kCheckPadX, 0, textW, height()), Qt::AlignLeft | Qt::AlignVCenter, _text);
  // Forward arrow.
  const QRectF a(kCheckPadX + textW + 4, (height() - kArrow) / 2.0, kArrow, kArrow);
  p.setPen(QPen(accent, 1.6, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
  const double cy = a.center().y();
  // The shaft runs from 2 to 12 within the 14 px box, and the two strokes of the head meet it at
  // 12, starting 4 px back and 4 px above and below.
  p.drawLine(QPointF(a.left() + 2, cy), QPointF(a.right() - 2, cy));
  p.drawLine(QPointF(a.right() - 6, cy - 4), QPointF(a.right() - 2, cy));
  p.drawLine(QPointF(a.right() - 6, cy + 4), QPointF(a.right() - 2, cy));
}

void CheckNewsLink::mousePressEvent(QMouseEvent* e) {
  // Other buttons go to the base class, which ignores them and so lets the parent have them. A
  // left press stays accepted here, which brings the matching release here too.
  if (e->button() != Qt::LeftButton) return QWidget::mousePressEvent(e);
  _pressed = true;
  update();
}

void CheckNewsLink::mouseReleaseEvent(QMouseEvent* e) {
  // A release counts only after a left press that began on this widget.
  if (e->button() != Qt::LeftButton || !_pressed) return QWidget::mouseReleaseEvent(e);
  _pressed = false;
  update();
  // Dragging off the link before letting go cancels the click, though the pressed look is cleared
  // either way.
  if (rect().contains(e->position().toPoint())) emit clicked();
}

void CheckNewsLink::keyPressEvent(QKeyEvent* e) {
  // Return is the main key and Enter the one on the keypad; Qt reports them separately.
  if (e->key() == Qt::Key_Return || e->key() == Qt::Key_Enter || e->key() == Qt::Key_Space) {
    emit clicked();
    return;
  }
  QWidget::keyPressEvent(e);
}

void CheckNewsLink::changeEvent(QEvent* e) {
  if (e->type() == QEvent::LanguageChange) {
    _text = AppLocalizations::of(this).homeNewsCheck();
    setAccessibleName(_text);
    // The new text may have another width, so the layout has to ask sizeHint again.
    updateGeometry();
    update();
  }
  QWidget::changeEvent(e);
}

// ---- NewsUpdatesPanel ----

NewsUpdatesPanel::NewsUpdatesPanel(const QList<NewsItem>& items, std::optional<QString> version,
                                   QWidget* parent)
    : QWidget(parent) {
  setObjectName(QStringLiteral("newsPanel"));
  const HomeCardFrame frame = makeHomeCardFrame(this);
  QWidget* content = frame.content;
  QVBoxLayout* col = frame.column;
  _title = frame.title;
  _subtitle = frame.subtitle;
  _badge = new QLabel(content);
  _badge->setObjectName(QStringLiteral("versionBadge"));
  _badge->setTextFormat(Qt::PlainText);
  _badge->setFont(Theme::instance().font(13, QFont::Bold));
  frame.header->addSpacing(12);
  frame.header->addWidget(_badge, 0, Qt::AlignTop);

  _scroll = new QScrollArea(content);
  _scroll->setObjectName(QStringLiteral("newsList"));
  // A Tab stop, so the keys scroll it: named after the card (retranslate).
  _scroll->setFrameShape(QFrame::NoFrame);
  _scroll->setWidgetResizable(true);
  _scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  // With the bar always present the viewport keeps its width, so the wrapping of the lines doesn't
  // depend on whether the list overflows.
  _scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  _scroll->viewport()->setAutoFillBackground(false);
  auto* list = new QWidget;
  auto* rows = new QVBoxLayout(list);
  // Placed before its rows: placed after, the scroll area measures every wrapped line of them at
  // once, long before the first layout measures them again at their real width.
  _scroll->setWidget(list);
  list->setAutoFillBackground(false);  // setWidget switched it on
  rows->setContentsMargins(0, 0, 12, 0);
  rows->setSpacing(0);
  for (int i = 0; i < items.size(); ++i) {
    // Dividers go between rows only: six items get five.
    if (i > 0) {
      auto* d = new Divider(list);
      _dividers << d;
      rows->addWidget(d);
    }
    auto* row = new QHBoxLayout;
    row->setSpacing(12);
    auto* dotBox = new QVBoxLayout;
    // The dot starts 5 px down and the stretch below holds it there, beside the title's first
    // line, however tall the row grows.
    dotBox->setContentsMargins(0, 5, 0, 0);
    auto* dot = new Dot(list);
    _dots << dot;
    dotBox->addWidget(dot);
    dotBox->addStretch(1);
    row->addLayout(dotBox);
    auto* lines = new QVBoxLayout;
    lines->setSpacing(2);
    auto* title = new CachedHeightLabel(items[i].title, list);
    title->setTextFormat(Qt::PlainText);
    title->setWordWrap(true);
    title->setFont(Theme::instance().font(13, QFont::Bold));
    _titles << title;
    lines->addWidget(title);
    QLabel* body = nullptr;
    if (!items[i].body.isEmpty()) {
      body = new CachedHeightLabel(items[i].body, list);
      body->setTextFormat(Qt::PlainText);
      body->setWordWrap(true);
      body->setFont(Theme::instance().font(12));
      lines->addWidget(body);
    }
    // Appended even when null, so that index i means the same row in _titles and _bodies.
    _bodies << body;
    row->addLayout(lines, 1);
    rows->addLayout(row);
  }
  // Takes up spare height, so a short list stays at the top instead of spreading out.
  rows->addStretch(1);
  col->addWidget(_scroll, 1);
  col->addSpacing(6);
  _check = new CheckNewsLink(content);
  col->addWidget(_check, 0, Qt::AlignRight);

  followTheme(this, [this] { restyle(); });
  // Styling comes after the loop because restyle walks the labels and dividers collected there.
  restyle();
  retranslate();
  setVersion(std::move(version));
}

// No value hides the badge, and versionBadge then returns null. An empty string is still a value
// and leaves the badge showing without text.
void NewsUpdatesPanel::setVersion(std::optional<QString> version) {
  _badge->setText(version.value_or(QString()));
  _badge->setVisible(version.has_value());
}

void NewsUpdatesPanel::restyle() {
  const QColor muted = Theme::current().cardLabelMuted;
  auto colour = [](QLabel* l, const QColor& c) {
    // Works on a copy of the label's palette, so only the text colour changes and the other roles
    // stay.
    QPalette pal = l->palette();
    pal.setColor(QPalette::WindowText, c);
    l->setPalette(pal);
  };
  colour(_subtitle, muted);
  for (QLabel* t : _titles) colour(t, Theme::current().cardLabel);
  // Items without body text left a null entry here.
  for (QLabel* b : _bodies)
    if (b) colour(b, muted);
  const QColor accent = QColor::fromRgba(kAccentColor);
  _badge->setStyleSheet(
      QStringLiteral("QLabel { color: %1; border: 1px solid %2; border-radius: 8px;"
                     " padding: 5px 12px; background: transparent; }")
          .arg(accent.name(QColor::HexArgb), withAlpha(accent, 0.8).name(QColor::HexArgb)));
  _scroll->verticalScrollBar()->setStyleSheet(homeScrollBarStyle(8));
  for (QWidget* w : _dividers) w->update();
}

// Touches the card's own texts only: the news items stay as they were given, and the link below
// updates itself.
void NewsUpdatesPanel::retranslate() {
  const AppLocalizations& l = AppLocalizations::of(this);
  _title->setText(l.homeNewsTitle());
  _subtitle->setText(l.homeNewsSubtitle());
  _scroll->setAccessibleName(l.homeNewsTitle());
}

void NewsUpdatesPanel::changeEvent(QEvent* e) {
  if (e->type() == QEvent::LanguageChange) retranslate();
  QWidget::changeEvent(e);
}

}  // namespace tessard::app

#include "moc_news_updates.cpp"
