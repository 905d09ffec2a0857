/*
 * Builds the home page and keeps it in step with the hub, the bring-up phase, the theme and the
 * language. setState stores phase and error, replaces the telemetry controller when the hub
 * differs, and ends in refresh, which derives texts and visibility from the stored state; hub and
 * language changes run refresh too. resync decides whether telemetry runs, and restyle reapplies
 * fonts and colours. HomeCardArea moves the same three cards between two rows and a scrolling
 * column as its width crosses a limit. FooterLink makes a label act as a link.
 */
#include "app/pages/home/home_page.h"

#include "app/core/page_visibility.h"
#include "app/core/theme.h"
#include "app/core/theme_styles.h"
#include "app/core/url_opener.h"
#include "app/pages/home/connection_screen.h"
#include "app/pages/home/home_right_menu.h"
#include "app/pages/home/news_updates.h"
#include "app/pages/home/shifter_gate.h"
#include "app/pages/home/telemetry_chart.h"
#include "app/widgets/device_card.h"
#include "l10n/app_localizations.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QTextDocument>
#include <QVBoxLayout>

namespace tessard::app {

namespace {

constexpr int kGap = 16;

// A widget rather than layout spacing, so that refresh can hide the gap together with the chip or
// button beside it.
QWidget* spacer(int width, QWidget* parent) {
  auto* w = new QWidget(parent);
  w->setFixedSize(width, 1);
  return w;
}

// Undoes setFixedHeight, which sets both limits; with them left in place the wide arrangement
// could not stretch the cards.
void unfix(QWidget* w) {
  w->setMinimumHeight(0);
  w->setMaximumHeight(QWIDGETSIZE_MAX);
}

}  // namespace

// ---- HomeCardArea ----

HomeCardArea::HomeCardArea(TelemetryCard* telemetry, ShifterCard* shifter, NewsUpdatesPanel* news,
                           QWidget* parent)
    : QWidget(parent), _telemetry(telemetry), _shifter(shifter), _news(news) {
  setObjectName(QStringLiteral("homeCards"));
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
  setMinimumSize(0, 0);
  _rows = new QWidget(this);
  _rows->setObjectName(QStringLiteral("homeCardRows"));
  _scroll = new QScrollArea(this);
  _scroll->setObjectName(QStringLiteral("homeCardColumn"));
  _scroll->setFrameShape(QFrame::NoFrame);
  // The column follows the viewport's width, so sideways scrolling is not needed, and it scrolls
  // down once the cards' heights exceed the viewport.
  _scroll->setWidgetResizable(true);
  _scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  _scroll->viewport()->setAutoFillBackground(false);
  _column = new QWidget;
  _column->setAutoFillBackground(false);
  _scroll->setWidget(_column);
  _column->setAutoFillBackground(false);  // setWidget switched it on
  auto slim = [this] { _scroll->verticalScrollBar()->setStyleSheet(homeScrollBarStyle(8)); };
  slim();
  followTheme(_scroll, slim);
  // Arranged at the first size the area is given, which comes before its children are shown:
  // arranged here, at a new widget's size, every card would be laid out for the narrow column in
  // vain (at the start, 12 ms before the first frame).
  for (QWidget* w : {static_cast<QWidget*>(_telemetry), static_cast<QWidget*>(_shifter),
                     static_cast<QWidget*>(_news)})
    w->setParent(this);
  retranslate();
}

// The narrow arrangement's scrolling column is a Tab stop (the keys scroll it): it is the page's
// content, named after the page.
void HomeCardArea::retranslate() {
  _scroll->setAccessibleName(AppLocalizations::of(this).homeTitle());
}

void HomeCardArea::changeEvent(QEvent* e) {
  if (e->type() == QEvent::LanguageChange) retranslate();
  QWidget::changeEvent(e);
}

void HomeCardArea::resizeEvent(QResizeEvent* e) {
  // Both containers get the full area, the hidden one too, so the one that arrange shows already
  // has its final size.
  _rows->setGeometry(rect());
  _scroll->setGeometry(rect());
  // A width of 900 gives the two rows, 899 the column.
  arrange(width() >= kHomeWideCardArea);
  QWidget::resizeEvent(e);
}

void HomeCardArea::arrange(bool wide) {
  // Resizing within one arrangement leaves the layouts alone. _arranged lets the first call
  // through: at a first width of 800 `wide` is false, which already equals the initial _wide, and
  // the cards would otherwise never be placed.
  if (_arranged && wide == _wide) return;
  _arranged = true;
  _wide = wide;
  // A widget holds one layout at a time, so the old one must go before a new one is set. Deleting
  // a layout leaves its widgets alive, and on the first call both pointers are null, which delete
  // accepts.
  delete _rows->layout();
  delete _column->layout();
  for (QWidget* w : {static_cast<QWidget*>(_telemetry), static_cast<QWidget*>(_shifter),
                     static_cast<QWidget*>(_news)})
    unfix(w);
  if (wide) {
    auto* col = new QVBoxLayout(_rows);
    col->setContentsMargins(0, 0, 0, 0);
    col->setSpacing(kGap);
    _telemetry->setParent(_rows);
    // Heights are shared 9 to 10 as far as the cards' minimum sizes allow: in an area 600 high,
    // 584 remain after the gap, about 277 for telemetry and 307 for the lower row.
    col->addWidget(_telemetry, 9);
    auto* row = new QHBoxLayout;
    row->setSpacing(kGap);
    _shifter->setParent(_rows);
    _news->setParent(_rows);
    // Widths are shared 11 to 10: at 900 wide, 884 remain after the gap, about 463 and 421.
    row->addWidget(_shifter, 11);
    row->addWidget(_news, 10);
    col->addLayout(row, 10);
  } else {
    auto* col = new QVBoxLayout(_column);
    col->setContentsMargins(0, 0, 0, 0);
    col->setSpacing(kGap);
    _telemetry->setParent(_column);
    _shifter->setParent(_column);
    _news->setParent(_column);
    // The fixed heights and two gaps add up to 300 + 240 + 360 + 2 * 16 = 932, so an area lower
    // than that scrolls.
    _telemetry->setFixedHeight(kHomeNarrowTelemetryHeight);
    _shifter->setFixedHeight(kHomeNarrowShifterHeight);
    _news->setFixedHeight(kHomeNarrowNewsHeight);
    col->addWidget(_telemetry);
    col->addWidget(_shifter);
    col->addWidget(_news);
    // In a higher area the spare space collects below the cards instead of between them.
    col->addStretch(1);
  }
  // The cards went into an arrangement not shown yet, so they show with it, each laid out once at
  // the place its layout gives it (shown on their own first, each would be laid out at the size
  // it had).
  _rows->setVisible(wide);
  _scroll->setVisible(!wide);
}

// ---- FooterLink ----

FooterLink::FooterLink(QWidget* parent) : QLabel(parent) {
  installControlAccessibility();
  setTextFormat(Qt::PlainText);
  setCursor(Qt::PointingHandCursor);
  // A mouse click does not take the focus, so the focus tint in paintEvent comes from moving there
  // by Tab, not from clicking.
  setFocusPolicy(Qt::TabFocus);
  setContentsMargins(2, 0, 2, 0);
  // Mouse, keys and accessiblePress just emit clicked, so this is the one place that opens the
  // link. The terms and the privacy link share it and lead to the same address.
  connect(this, &FooterLink::clicked, this, [] { openLink(homeLinkUrl(HomeLinkId::website)); });
}

void FooterLink::paintEvent(QPaintEvent* e) {
  if (_pressed || hasFocus()) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    QColor c = Theme::current().cardLabel;
    // A press wins over focus and gets the stronger tint.
    c.setAlphaF(_pressed ? 0.12 : 0.06);
    p.setPen(Qt::NoPen);
    p.setBrush(c);
    p.drawRoundedRect(QRectF(rect()), 4, 4);
  }
  // Drawn last, so that the text lies on top of the tint.
  QLabel::paintEvent(e);
}

void FooterLink::mousePressEvent(QMouseEvent* e) {
  if (e->button() != Qt::LeftButton) return QLabel::mousePressEvent(e);
  // The left press is not passed on: QLabel ignores it for plain text, and the parent would then
  // receive the press and the release in place of this label.
  _pressed = true;
  update();
}

void FooterLink::mouseReleaseEvent(QMouseEvent* e) {
  if (e->button() != Qt::LeftButton || !_pressed) return QLabel::mouseReleaseEvent(e);
  // Cleared before the signal, so the link is at rest whatever a slot does. A release outside the
  // label only removes the tint, which lets the user cancel a press by dragging away.
  _pressed = false;
  update();
  if (rect().contains(e->position().toPoint())) emit clicked();
}

void FooterLink::keyPressEvent(QKeyEvent* e) {
  if (e->key() == Qt::Key_Return || e->key() == Qt::Key_Enter || e->key() == Qt::Key_Space) {
    emit clicked();
    return;
  }
  QLabel::keyPressEvent(e);
}

// ---- HomePage ----

HomePage::HomePage(DeviceHub* hub, QList<NewsItem> news, std::function<void()> onRetry,
                   QWidget* parent)
    : QWidget(parent), _hub(hub), _news(std::move(news)), _onRetry(std::move(onRetry)) {
  setObjectName(QStringLiteral("homePage"));
  auto* page = new QVBoxLayout(this);
  page->setContentsMargins(24, 20, 24, 12);
  page->setSpacing(0);

  _header = new QHBoxLayout;
  _header->setSpacing(0);
  _title = new QLabel(this);
  _title->setObjectName(QStringLiteral("homeTitle"));
  _title->setTextFormat(Qt::PlainText);
  _title->setFont(Theme::instance().font(30, QFont::ExtraBold));
  // The title takes just the width of its text, so the device chip follows it directly.
  _title->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Preferred);
  _devices = new StatusChip(this);
  _devices->setObjectName(QStringLiteral("devicesChip"));
  _phaseGap = spacer(12, this);
  _phaseChip = new StatusChip(this);
  _phaseChip->setObjectName(QStringLiteral("phaseChip"));
  // Pushes the error chip and Retry to the right edge. This and _tail both stretch, so refresh
  // shows one and hides the other; shown together they would share the spare width and leave the
  // chip short of the edge.
  _errorSpace = new QWidget(this);
  _errorSpace->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
  _errorChip = new StatusChip(this);
  _errorChip->setObjectName(QStringLiteral("errorChip"));
  _retryGap = spacer(12, this);
  _retry = new QPushButton(this);
  _retry->setObjectName(QStringLiteral("retryButton"));
  _retry->setCursor(Qt::PointingHandCursor);
  connect(_retry, &QPushButton::clicked, this, [this] {
    // Calling an empty std::function throws, so a page made without a retry ignores the press.
    if (_onRetry) _onRetry();
  });
  _header->addWidget(_title);
  _header->addSpacing(24);
  _header->addWidget(_devices);
  _header->addWidget(_phaseGap);
  _header->addWidget(_phaseChip);
  _header->addWidget(_errorSpace, 1);
  _header->addWidget(_errorChip);
  _header->addWidget(_retryGap);
  _header->addWidget(_retry);
  _tail = new QWidget(this);
  _tail->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
  _header->addWidget(_tail, 1);
  page->addLayout(_header);
  page->addSpacing(16);

  // Order matters: the card needs the controller, and HomeCardArea needs the three finished cards,
  // which it takes over from the page as its own children.
  _telemetry = new TelemetryController(_hub, this);
  _telemetryCard = new TelemetryCard(_telemetry, this);
  _shifterCard = new ShifterCard(_hub, this);
  _newsPanel = new NewsUpdatesPanel(_news, _hub ? _hub->daemonVersion() : std::nullopt, this);
  _cards = new HomeCardArea(_telemetryCard, _shifterCard, _newsPanel, this);
  _menu = new HomeRightMenu(this);
  auto* row = new QHBoxLayout;
  row->setSpacing(kGap);
  row->addWidget(_cards, 1);
  row->addWidget(_menu);
  page->addLayout(row, 1);
  page->addSpacing(10);

  auto* footer = new QHBoxLayout;
  footer->setSpacing(0);
  _terms = new FooterLink(this);
  _terms->setObjectName(QStringLiteral("footerTerms"));
  _sep1 = new QLabel(QStringLiteral("  ·  "), this);
  _privacy = new FooterLink(this);
  _privacy->setObjectName(QStringLiteral("footerPrivacy"));
  _sep2 = new QLabel(QStringLiteral("  ·  "), this);
  _version = new QLabel(this);
  _version->setObjectName(QStringLiteral("footerVersion"));
  _version->setTextFormat(Qt::PlainText);
  for (QLabel* l :
       {static_cast<QLabel*>(_terms), _sep1, static_cast<QLabel*>(_privacy), _sep2, _version}) {
    l->setTextFormat(Qt::PlainText);
    l->setFont(Theme::instance().font(12));
    footer->addWidget(l);
  }
  footer->addStretch(1);
  page->addLayout(footer);

  // The returned value is the starting state; later changes arrive through the callback, which
  // also starts or stops the telemetry.
  _visible = PageVisibility::listen(this, [this](bool visible) {
    _visible = visible;
    resync();
  });
  connect(&Theme::instance(), &Theme::animationsEnabledChanged, this, &HomePage::resync);
  followTheme(this, [this] { restyle(); });
  // The handle is kept so that setState can cut exactly this connection when the hub is replaced.
  if (_hub) _hubChanged = connect(_hub, &DeviceHub::changed, this, &HomePage::refresh);
  restyle();
  refresh();
  resync();
}

HomePage::~HomePage() {
  // As a child, the controller is deleted only in the base destructor, after the page's own
  // members are gone; it is disposed here while the page is still whole.
  if (_telemetry) _telemetry->dispose();
}

void HomePage::setState(DeviceHub* hub, DaemonPhase phase, const QString& error) {
  // Stored before anything else, since refresh reads phase and error from the members.
  _phase = phase;
  _error = error;
  if (hub != _hub) {
    // A new hub: a new sampler, an empty chart.
    disconnect(_hubChanged);
    _hub = hub;
    if (_telemetry) {
      _telemetry->dispose();
      // The card still refers to the old controller until setController below, so it is disposed
      // now but deleted only when control is back in the event loop.
      _telemetry->deleteLater();
    }
    _telemetry = new TelemetryController(hub, this);
    _telemetryCard->setController(_telemetry);
    _shifterCard->setHub(hub);
    if (hub) _hubChanged = connect(hub, &DeviceHub::changed, this, &HomePage::refresh);
    // The new controller has not yet been told whether to run.
    resync();
  }
  refresh();
}

void HomePage::resync() {
  // Both must hold: a hidden page or switched-off animations stop the sampling.
  if (_telemetry) _telemetry->setRunning(_visible && Theme::instance().animationsEnabled());
}

QStringList HomePage::footerTexts() const {
  QStringList out;
  // isVisibleTo asks whether a label would show if the page did, so the result is right before the
  // page is on screen. Without a version there are three texts, with one there are five.
  for (QLabel* l :
       {static_cast<QLabel*>(_terms), _sep1, static_cast<QLabel*>(_privacy), _sep2, _version})
    if (l->isVisibleTo(this)) out << l->text();
  return out;
}

void HomePage::refresh() {
  const AppLocalizations& l = AppLocalizations::of(this);
  _title->setText(l.homeTitle());
  // No hub counts as no devices: 0 gives the muted dot, 1 or more the accent one.
  const int count = _hub ? _hub->connectedCount() : 0;
  _devices->set(l.homeDevicesConnected(count),
                count < 1 ? StatusChip::Tone::muted : StatusChip::Tone::accent,
                StatusChip::Icon::dot);

  // Outside these two phases the chip is hidden with its gap and simply keeps its last text.
  const bool busy = _phase == DaemonPhase::starting || _phase == DaemonPhase::connecting;
  _phaseGap->setVisible(busy);
  _phaseChip->setVisible(busy);
  if (_phase == DaemonPhase::starting)
    _phaseChip->set(l.homeDaemonStarting(), StatusChip::Tone::muted, StatusChip::Icon::dot);
  else if (_phase == DaemonPhase::connecting)
    _phaseChip->set(l.homeDaemonConnecting(), StatusChip::Tone::muted, StatusChip::Icon::dot);

  const bool failed = _phase == DaemonPhase::error;
  for (QWidget* w :
       {_errorSpace, static_cast<QWidget*>(_errorChip), _retryGap, static_cast<QWidget*>(_retry)})
    w->setVisible(failed);
  // The opposite of _errorSpace above, so one stretching widget fills the row in either case.
  _tail->setVisible(!failed);
  _errorChip->set(l.homeDaemonError(), StatusChip::Tone::error, StatusChip::Icon::warning);
  // Tooltips take markup: the service's text goes in escaped.
  const QString error = failed ? _error : QString();
  // Outside the error phase the tooltip is emptied, even if _error still holds a text.
  _errorChip->setToolTip(error.isEmpty() ? QString()
                                         : Qt::convertFromPlainText(error, Qt::WhiteSpaceNormal));
  _retry->setText(l.actionRetry());

  _terms->setText(l.footerTerms());
  _privacy->setText(l.footerPrivacy());
  const std::optional<QString> version = _hub ? _hub->daemonVersion() : std::nullopt;
  // The separator goes with the version, or the footer would end in a dangling dot.
  _sep2->setVisible(version.has_value());
  _version->setVisible(version.has_value());
  _version->setText(version ? l.footerVersion(*version) : QString());
  _newsPanel->setVersion(version);
}

void HomePage::restyle() {
  const ThemeColors& t = Theme::current();
  // Starts from the label's own palette and replaces one role, so its other colours stay as they
  // are.
  QPalette title = _title->palette();
  title.setColor(QPalette::WindowText, t.text);
  _title->setPalette(title);
  const QColor muted = Theme::current().cardLabelMuted;
  for (QLabel* l :
       {static_cast<QLabel*>(_terms), _sep1, static_cast<QLabel*>(_privacy), _sep2, _version}) {
    QPalette pal = l->palette();
    pal.setColor(QPalette::WindowText, muted);
    l->setPalette(pal);
  }
  _retry->setFont(Theme::instance().font(14, QFont::Medium));
  _retry->setStyleSheet(retryButtonStyle());
  update();
}

void HomePage::changeEvent(QEvent* e) {
  // Texts are set by code, not bound to the language, so they have to be fetched again.
  if (e->type() == QEvent::LanguageChange) refresh();
  QWidget::changeEvent(e);
}

}  // namespace tessard::app

#include "moc_home_page.cpp"
