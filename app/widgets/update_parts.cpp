/*
 * Supplies the painted pieces and styling helpers from which a drop-down panel is built, and the
 * panel frame itself. The make functions create a widget and pass it to a matching style function,
 * which can be called again later to recolour the same widget. The progress line and spinner each
 * run a 16 ms timer that only advances a counter and asks for a repaint; painting derives the
 * position from that counter. The panel stacks a header, a scrolling body and an optional footer,
 * and its owner calls fit() after the content changes so that the height follows.
 */
#include "app/widgets/update_parts.h"

#include "app/core/theme.h"

#include <QEnterEvent>
#include <QFocusEvent>
#include <QGraphicsDropShadowEffect>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QScrollArea>
#include <QTimer>
#include <QVBoxLayout>

#include <cmath>

namespace tessard::app {

namespace {

bool animationsOn() { return Theme::instance().animationsEnabled(); }

}  // namespace

// The pixmap is rendered for the parent's pixel ratio, or 1.0 without a parent, so it stays sharp
// on a scaled display.
QLabel* makeIconLabel(UpdateIcon icon, int size, const QColor& color, QWidget* parent) {
  auto* label = new QLabel(parent);
  label->setFixedSize(size, size);
  label->setPixmap(updateIconPixmap(icon, size, color, parent ? parent->devicePixelRatioF() : 1.0));
  return label;
}

// Takes the icon size from the label's width, which makeIconLabel() fixed, so a recoloured icon
// keeps its size.
void setIconLabel(QLabel* label, UpdateIcon icon, const QColor& color) {
  QWidget* parent = label->parentWidget();
  label->setPixmap(updateIconPixmap(icon, label->width(), color,
                                    parent ? parent->devicePixelRatioF() : 1.0));
}

// Null is ignored. Deletion waits for the event loop, so a widget can be retired from a slot that
// its own signal called.
void retireWidget(QWidget* widget) {
  if (!widget) return;
  widget->hide();
  widget->setParent(nullptr);  // out of its layout and the window's focus chain at once
  widget->deleteLater();
}

// Layouts keep their computed size hints until invalidated, so a hint read straight after a change
// could be the old one. This clears every layout below root, then root's own; telling root's
// parent is left to the caller.
void dropLayoutCaches(QWidget* root) {
  for (QWidget* w : root->findChildren<QWidget*>()) {
    if (w->layout()) w->layout()->invalidate();
    w->updateGeometry();
  }
  if (root->layout()) root->layout()->invalidate();
}

// Null entries are skipped without breaking the chain: {a, null, b} makes Tab go from a to b.
void chainTabOrder(const std::vector<QWidget*>& widgets) {
  QWidget* previous = nullptr;
  for (QWidget* w : widgets) {
    if (!w) continue;
    if (previous) QWidget::setTabOrder(previous, w);
    previous = w;
  }
}

PanelCard::PanelCard(QWidget* parent) : QWidget(parent) {
  auto* shadow = new QGraphicsDropShadowEffect(this);
  shadow->setBlurRadius(24);
  shadow->setOffset(0, 6);
  shadow->setColor(Theme::current().shadow);
  // The widget takes ownership of the effect.
  setGraphicsEffect(shadow);
}

void PanelCard::paintEvent(QPaintEvent*) {
  const ThemeColors& t = Theme::current();
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(QPen(t.panelBorder, 1));
  p.setBrush(t.panelFill);
  // A 1 px pen is centred on its path, so the half-pixel inset puts the border on whole pixels and
  // inside the widget.
  p.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 12, 12);
}

ProgressLine::ProgressLine(int height, QWidget* parent)
    : QProgressBar(parent), _timer(new QTimer(this)) {
  installControlAccessibility();
  setFixedHeight(height);
  setTextVisible(false);
  // An empty range is QProgressBar's busy state, which matches having no fraction yet.
  setRange(0, 0);
  _timer->setInterval(16);
  connect(_timer, &QTimer::timeout, this, [this] {
    _tick = (_tick + 1) % 120;
    update();
  });
}

// Empty while no fraction is known; otherwise a rounded percentage, such as "42%" for 0.42.
QString ProgressLine::accessibleValueText() const {
  return _fraction ? QString::number(std::lround(*_fraction * 100)) + QLatin1Char('%') : QString();
}

void ProgressLine::setFraction(std::optional<double> fraction) {
  // Written as !(x > 0) so that NaN becomes 0 along with the negatives; values above 1 become 1.
  if (fraction) fraction = !(*fraction > 0) ? 0.0 : std::min(*fraction, 1.0);
  _fraction = fraction;
  if (_fraction) {
    // The base bar counts in thousandths, so 0.42 is stored as 420. Painting uses _fraction
    // itself.
    setRange(0, 1000);
    setValue(static_cast<int>(std::lround(*_fraction * 1000)));
  } else {
    setRange(0, 0);
  }
  syncTimer();
  update();
}

// The one place that starts or stops the timer: it runs only while the line is visible, has no
// fraction and animations are on. Call it after any of these changes. A running timer is not
// started again, which would restart its interval.
void ProgressLine::syncTimer() {
  const bool run = isVisible() && !_fraction && animationsOn();
  if (run && !_timer->isActive()) _timer->start();
  if (!run) _timer->stop();
}

void ProgressLine::showEvent(QShowEvent* e) {
  QProgressBar::showEvent(e);
  syncTimer();
}

void ProgressLine::hideEvent(QHideEvent* e) {
  QProgressBar::hideEvent(e);
  // When hide() leads here, isVisible() is already false, so this stops the timer.
  syncTimer();
}

void ProgressLine::paintEvent(QPaintEvent*) {
  const ThemeColors& t = Theme::current();
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(Qt::NoPen);
  const QRectF r = rect();
  const qreal radius = r.height() / 2.0;
  QColor track = t.accent;
  track.setAlphaF(0.18);
  p.setBrush(track);
  p.drawRoundedRect(r, radius, radius);
  p.setBrush(t.accent);
  if (_fraction) {
    if (*_fraction <= 0) return;
    // The fill is at least as wide as it is high, so its round ends keep their shape: at 300 by 4,
    // a fraction of 0.005 gives 1.5 px and is drawn 4 px wide.
    p.drawRoundedRect(
        QRectF(r.x(), r.y(), std::max(r.height(), r.width() * *_fraction), r.height()), radius,
        radius);
  } else {
    // A third of the width, gliding across and back.
    const qreal seg = r.width() / 3.0;
    // The cosine slows the segment at both ends and makes the wrap from tick 119 to 0 seamless.
    // Phase is 0 at tick 0, 0.5 at 30 and 1 at 60; on a 300 px line the 100 px segment then starts
    // at 0, 100 and 200.
    const qreal phase = (1 - std::cos(_tick / 120.0 * 2 * M_PI)) / 2;
    p.drawRoundedRect(QRectF(r.x() + (r.width() - seg) * phase, r.y(), seg, r.height()), radius,
                      radius);
  }
}

Spinner::Spinner(int size, QColor color, QWidget* parent)
    : QWidget(parent), _color(std::move(color)), _timer(new QTimer(this)) {
  setFixedSize(size, size);
  setAccessibleName(QStringLiteral("busy"));
  _timer->setInterval(16);
  connect(_timer, &QTimer::timeout, this, [this] {
    // 8 degrees per 16 ms tick is a full turn in 45 ticks, about 0.7 s.
    _angle = (_angle + 8) % 360;
    update();
  });
}

void Spinner::setColor(QColor color) {
  _color = std::move(color);
  update();
}

void Spinner::showEvent(QShowEvent* e) {
  QWidget::showEvent(e);
  // With animations off the arc is still drawn, but stands still.
  if (animationsOn()) _timer->start();
}

void Spinner::hideEvent(QHideEvent* e) {
  QWidget::hideEvent(e);
  _timer->stop();
}

void Spinner::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  // The stroke is an eighth of the width but never under 1.5 px: 2.5 at size 20, 1.5 at size 8.
  // Insetting by the full stroke width keeps the round caps inside the widget.
  const qreal w = std::max(1.5, width() / 8.0);
  p.setPen(QPen(_color, w, Qt::SolidLine, Qt::RoundCap));
  const QRectF r = QRectF(rect()).adjusted(w, w, -w, -w);
  // drawArc counts in sixteenths of a degree, counter-clockwise, so the negated angle turns the
  // arc clockwise. It spans 270 degrees, leaving a quarter open.
  p.drawArc(r, -_angle * 16, 270 * 16);
}

CrossButton::CrossButton(int size, int iconSize, QWidget* parent)
    : QAbstractButton(parent), _iconSize(iconSize) {
  setFixedSize(size, size);
  setCursor(Qt::PointingHandCursor);
  // Reached with Tab only; a click does not take the focus from another widget.
  setFocusPolicy(Qt::TabFocus);
}

void CrossButton::enterEvent(QEnterEvent* e) {
  _hover = true;
  update();
  QAbstractButton::enterEvent(e);
}

void CrossButton::leaveEvent(QEvent* e) {
  _hover = false;
  update();
  QAbstractButton::leaveEvent(e);
}

void CrossButton::focusInEvent(QFocusEvent* e) {
  // The ring marks keyboard focus only, not the focus a newly shown window hands out.
  _keyboardFocus = e->reason() == Qt::TabFocusReason || e->reason() == Qt::BacktabFocusReason;
  QAbstractButton::focusInEvent(e);
}

void CrossButton::paintEvent(QPaintEvent*) {
  const ThemeColors& t = Theme::current();
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  if (_hover) {
    p.setPen(Qt::NoPen);
    p.setBrush(t.titleHover);
    p.drawEllipse(QRectF(rect()));
  }
  // _keyboardFocus keeps its value after the focus has left, so hasFocus() has to be checked as
  // well.
  if (hasFocus() && _keyboardFocus) {
    p.setPen(QPen(t.accent, 1.5));
    p.setBrush(Qt::NoBrush);
    p.drawEllipse(QRectF(rect()).adjusted(1, 1, -1, -1));
  }
  const int x = (width() - _iconSize) / 2;
  const int y = (height() - _iconSize) / 2;
  p.drawPixmap(x, y,
               updateIconPixmap(UpdateIcon::close, _iconSize, t.mutedText, devicePixelRatioF()));
}

QPushButton* makeFilledButton(const QString& text, QWidget* parent) {
  auto* b = new QPushButton(text, parent);
  b->setCursor(Qt::PointingHandCursor);
  // Twice the 18 px corner radius of the style sheet, which gives fully round ends at this height.
  b->setMinimumHeight(36);
  styleFilledButton(b);
  return b;
}

// extraSheet is appended after the colours are filled in, so a percent sign in it is left alone,
// and its rules win over equally specific ones here.
void styleFilledButton(QPushButton* b, const QString& extraSheet) {
  const ThemeColors& t = Theme::current();
  b->setFont(Theme::instance().font(TextStyle::labelLarge));
  b->setStyleSheet(
      QStringLiteral("QPushButton { background: %1; color: %2; border: none; border-radius: 18px;"
                     " padding: 0 18px; }"
                     "QPushButton:disabled { background: %3; color: %4; }")
          .arg(t.accent.name(), t.scheme.onPrimary.name(), t.scheme.surfaceContainerHighest.name(),
               t.disabled.name()) +
      extraSheet);
}

QPushButton* makeTextButton(const QString& text, QWidget* parent) {
  auto* b = new QPushButton(text, parent);
  b->setCursor(Qt::PointingHandCursor);
  b->setMinimumHeight(36);
  b->setFlat(true);
  styleTextButton(b);
  return b;
}

void styleTextButton(QPushButton* b) {
  const ThemeColors& t = Theme::current();
  b->setFont(Theme::instance().font(TextStyle::labelLarge));
  b->setStyleSheet(
      QStringLiteral(
          "QPushButton { background: transparent; color: %1; border: none; border-radius: 18px;"
          " padding: 0 12px; }"
          "QPushButton:hover { background: %2; }")
          .arg(t.accent.name(), t.titleHover.name()));
}

QLabel* makePanelLabel(const QString& text, const QFont& font, const QColor& color,
                       QWidget* parent) {
  auto* label = new QLabel(parent);
  // Markup in the text is shown as typed instead of being interpreted.
  label->setTextFormat(Qt::PlainText);
  label->setText(text);
  label->setWordWrap(true);
  stylePanelLabel(label, font, color);
  return label;
}

void stylePanelLabel(QLabel* label, const QFont& font, const QColor& color) {
  label->setFont(font);
  QPalette pal = label->palette();
  pal.setColor(QPalette::WindowText, color);
  label->setPalette(pal);
}

QFont panelFont(TextStyle style, QFont::Weight weight) {
  QFont f = Theme::instance().font(style);
  f.setWeight(weight);
  return f;
}

namespace {

// The body of a panel's scroll area. Its minimum is none: wrapped labels report a tall minimum
// (their height at a narrow width), which would make the area scroll though the text fits.
class ScrollContent : public QWidget {
 public:
  using QWidget::QWidget;
  QSize minimumSizeHint() const override { return QSize(0, 0); }
};

// A 1 px line in the theme's divider colour.
void styleDivider(QWidget* line) {
  QPalette pal = line->palette();
  pal.setColor(QPalette::Window, Theme::current().divider);
  line->setPalette(pal);
}

QWidget* makeDivider(QWidget* parent) {
  auto* line = new QWidget(parent);
  line->setFixedHeight(1);
  // A plain QWidget does not fill itself with its palette's Window colour unless told to; without
  // this the line would not show.
  line->setAutoFillBackground(true);
  styleDivider(line);
  return line;
}

}  // namespace

// Builds the frame from top to bottom: header, divider, scroll area. Only the scroll area has a
// stretch factor, so it takes the height that the header and footer leave.
DropDownPanel::DropDownPanel(UpdateIcon icon, QMargins bodyMargins, std::function<void()> onClose,
                             QWidget* parent)
    : PanelCard(parent), _icon(icon) {
  setFixedWidth(kWidth);
  setMaximumHeight(kMaxHeight);
  _outer = new QVBoxLayout(this);
  _outer->setContentsMargins(0, 0, 0, 0);
  _outer->setSpacing(0);

  _header = new QWidget(this);
  auto* row = new QHBoxLayout(_header);
  row->setContentsMargins(20, 12, 12, 12);
  row->setSpacing(10);
  _iconLabel = makeIconLabel(icon, 20, Theme::current().accent, _header);
  row->addWidget(_iconLabel);
  _title = makePanelLabel(QString(), panelFont(TextStyle::titleMedium, QFont::Bold),
                          Theme::current().text, _header);
  // Undoes the wrapping that makePanelLabel() turns on, so the title stays on one line.
  _title->setWordWrap(false);
  _title->setObjectName(QStringLiteral("panelTitle"));
  row->addWidget(_title, 1);
  _close = new CrossButton(32, 18, _header);
  _close->setObjectName(QStringLiteral("closeButton"));
  // With the header as context, the connection ends when the header is destroyed.
  connect(_close, &QAbstractButton::clicked, _header, std::move(onClose));
  row->addWidget(_close);
  _outer->addWidget(_header);
  _dividers.push_back(makeDivider(this));
  _outer->addWidget(_dividers.back());

  // The body shows the panel through; its scroll bar is the theme's (a rule on any grandchild
  // would reach the bar too and leave it a bare track).
  _scroll = new QScrollArea(this);
  _scroll->setFrameShape(QFrame::NoFrame);
  _scroll->setWidgetResizable(true);
  _scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  _scroll->setStyleSheet(QStringLiteral("QScrollArea, QScrollArea > #qt_scrollarea_viewport, "
                                        "QScrollArea > #qt_scrollarea_viewport > QWidget"
                                        " { background: transparent; }"));
  // Created without a parent because setWidget() below takes ownership; its layout is set up
  // before that call.
  _content = new ScrollContent;
  _column = new QVBoxLayout(_content);
  _column->setContentsMargins(bodyMargins);
  _column->setSpacing(6);
  _scroll->setWidget(_content);
  _outer->addWidget(_scroll, 1);
}

// Meant for one footer per panel: the height sums count just the one held in _footer, with its
// divider.
void DropDownPanel::addFooter(QWidget* footer) {
  _dividers.push_back(makeDivider(this));
  _outer->addWidget(_dividers.back());
  _footer = footer;
  _outer->addWidget(footer);
}

void DropDownPanel::setTitle(const QString& title, const QString& closeName) {
  _title->setText(title);
  // The button shows only a painted cross, so this name is what a screen reader has to go by.
  _close->setAccessibleName(closeName);
  _scroll->setAccessibleName(title);  // a Tab stop (the keys scroll it)
}

// Renews the colours that were stored in child widgets. The panel's fill and border and the cross
// read the theme when painted, so a repaint is enough for them. The body and footer are not
// restyled here.
void DropDownPanel::restyleFrame() {
  const ThemeColors& t = Theme::current();
  setIconLabel(_iconLabel, _icon, t.accent);
  stylePanelLabel(_title, panelFont(TextStyle::titleMedium, QFont::Bold), t.text);
  for (QWidget* line : _dividers) styleDivider(line);
  update();
}

QSize DropDownPanel::sizeHint() const {
  // Each 1 is a divider. With a header of 56, a footer of 60 and content of 200 the sum is 2 + 57
  // + 61 + 200 = 320, then capped at kMaxHeight.
  int h = 2 + _header->sizeHint().height() + 1;
  if (_footer) h += _footer->sizeHint().height() + 1;
  // Wrapped text gets taller as it gets narrower, so the content is measured at the panel's fixed
  // width where it supports that.
  h += _content->hasHeightForWidth() ? _content->heightForWidth(kWidth)
                                     : _content->sizeHint().height();
  return QSize(kWidth, std::min(h, kMaxHeight));
}

// Call after the content changes. The caches have to go first, since both the scroll bar choice
// and the final height come from the size hints.
void DropDownPanel::fit() {
  dropLayoutCaches(this);
  updateGeometry();
  const int full = 2 + _header->sizeHint().height() + 1 +
                   (_footer ? _footer->sizeHint().height() + 1 : 0) +
                   _content->heightForWidth(kWidth);
  // Compares the uncapped height, because sizeHint() never exceeds kMaxHeight. A panel of exactly
  // kMaxHeight still fits and gets no bar.
  _scroll->setVerticalScrollBarPolicy(full > kMaxHeight ? Qt::ScrollBarAsNeeded
                                                        : Qt::ScrollBarAlwaysOff);
  resize(kWidth, sizeHint().height());
}

}  // namespace tessard::app

#include "moc_update_parts.cpp"
