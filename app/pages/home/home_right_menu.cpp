/*
 * Maps the home links to preference keys and default addresses, and builds the narrow column of
 * icon buttons that open them. A click resolves its address at that moment through homeLinkUrl, so
 * a changed setting takes effect without rebuilding the menu. prepareIcons and the buttons both
 * describe their pictures through iconPicture, which keeps a picture made ahead of time identical
 * to the one a button later asks for. A theme change makes a button reload its picture, while a
 * language change hands new labels to the action buttons by position.
 */
#include "app/pages/home/home_right_menu.h"

#include "app/core/asset_image.h"
#include "app/core/preferences.h"
#include "app/core/theme.h"
#include "app/core/theme_styles.h"
#include "app/core/url_opener.h"
#include "app/pages/home/news_updates.h"
#include "app/widgets/device_card.h"
#include "l10n/app_localizations.h"

#include <QCursor>
#include <QEvent>
#include <QHBoxLayout>
#include <QPainter>
#include <QScrollArea>
#include <QScrollBar>
#include <QTimer>
#include <QToolTip>
#include <QVBoxLayout>

namespace tessard::app {

namespace {
constexpr int kIconPad = 4;
constexpr int kTooltipDelayMs = 400;
constexpr int kActionIconSize = 50;
constexpr int kSocialIconSize = 30;

// A link's icon as a button of this size shows it, in the theme now.
AssetPicture iconPicture(const QString& icon, int size, std::optional<QColor> tint, qreal dpr) {
  // The size is in device pixels and rounded: 50 at a ratio of 1.25 is 62.5, so the picture asked
  // for is 63 by 63.
  return {assetPath(homeIconAsset(icon, !Theme::instance().isDark())),
          (QSizeF(size, size) * dpr).toSize(), tint};
}

struct LinkDefault {
  HomeLinkId id;
  // The key is part of the name a user's own address is saved under, so renaming one here leaves
  // the saved address unread.
  const char* key;
  const char* address;
};

// Defaults under the reserved example domain; the real addresses are settings.
constexpr LinkDefault kLinks[] = {
    {HomeLinkId::website, "website", "https://www.example.com/"},
    {HomeLinkId::shop, "shop", "https://www.example.com/shop/all-products"},
    {HomeLinkId::downloads, "downloads", "https://www.example.com/downloads"},
    {HomeLinkId::knowledgeBase, "knowledge_base", "https://support.example.com/knowledge-base"},
    {HomeLinkId::support, "support", "https://support.example.com/help"},
    {HomeLinkId::announcements, "announcements", "https://support.example.com/announcements"},
    {HomeLinkId::news, "news", "https://www.example.com/news-and-updates"},
    {HomeLinkId::instagram, "instagram", "https://social.example.com/instagram"},
    {HomeLinkId::x, "x", "https://social.example.com/x"},
    {HomeLinkId::youtube, "youtube", "https://social.example.com/youtube"},
    {HomeLinkId::tiktok, "tiktok", "https://social.example.com/tiktok"},
    {HomeLinkId::reddit, "reddit", "https://social.example.com/reddit"},
    {HomeLinkId::discord, "discord", "https://social.example.com/discord"},
};

// Searches the table in order. An id without an entry gets the first one, website, so callers need
// no null check, but a new id must be added to kLinks to get its own key and address.
const LinkDefault& linkOf(HomeLinkId id) {
  for (const LinkDefault& l : kLinks)
    if (l.id == id) return l;
  return kLinks[0];
}
}  // namespace

QString homeLinkKey(HomeLinkId id) {
  return QStringLiteral("links/") + QLatin1String(linkOf(id).key);
}
QString homeLinkDefault(HomeLinkId id) { return QString::fromLatin1(linkOf(id).address); }

QUrl homeLinkUrl(HomeLinkId id) {
  // A missing setting and one holding only spaces both read as empty here, and both give the
  // default.
  const QString value = readPreference(homeLinkKey(id)).toString().trimmed();
  // Strict parsing doesn't repair a malformed address: the result is then an invalid QUrl, not the
  // default.
  return QUrl(value.isEmpty() ? homeLinkDefault(id) : value, QUrl::StrictMode);
}

// Built anew on each call because the labels depend on the language. The order is the order on
// screen and must not vary with the language, since retranslate pairs links and buttons by index.
QList<HomeLink> homeActionLinks(const AppLocalizations& l) {
  return {
      {HomeLinkId::website, l.linkWebsite(), QStringLiteral("website")},
      {HomeLinkId::shop, l.linkShop(), QStringLiteral("shop")},
      {HomeLinkId::downloads, l.linkDownloads(), QStringLiteral("download")},
      {HomeLinkId::knowledgeBase, l.linkKnowledgeBase(), QStringLiteral("knowlegde")},
      {HomeLinkId::support, l.linkSupport(), QStringLiteral("support")},
      {HomeLinkId::announcements, l.linkAnnouncements(), QStringLiteral("announcement")},
  };
}

// Built once and shared by reference. The menu's constructor reads entries 0 to 5 by index, so the
// list must keep at least six.
const QList<HomeLink>& homeSocialLinks() {
  static const QList<HomeLink> links = {
      {HomeLinkId::instagram, QStringLiteral("Instagram"), QStringLiteral("instagram")},
      {HomeLinkId::x, QStringLiteral("X"), QStringLiteral("X")},
      {HomeLinkId::youtube, QStringLiteral("YouTube"), QStringLiteral("youtube")},
      {HomeLinkId::tiktok, QStringLiteral("TikTok"), QStringLiteral("tiktok")},
      {HomeLinkId::reddit, QStringLiteral("Reddit"), QStringLiteral("reddit")},
      {HomeLinkId::discord, QStringLiteral("Discord"), QStringLiteral("discord")},
  };
  return links;
}

QString homeIconAsset(const QString& icon, bool lightTheme) {
  // Tested before the loop, which would also match X but knows nothing of its light variant.
  if (icon == QLatin1String("X")) {
    return lightTheme ? QStringLiteral("home_page/social_icons/X_light.png")
                      : QStringLiteral("home_page/social_icons/X.png");
  }
  // Compares icon names, not labels: "youtube" is found here, "YouTube" is not.
  for (const HomeLink& l : homeSocialLinks())
    if (l.icon == icon) return QStringLiteral("home_page/social_icons/%1.png").arg(icon);
  return QStringLiteral("home_page/icons/%1.png").arg(icon);
}

// ---- HomeIconButton ----

HomeIconButton::HomeIconButton(HomeLink link, int size, std::optional<QColor> tint, QWidget* parent)
    : QToolButton(parent), _link(std::move(link)), _size(size), _tint(tint),
      _tipTimer(new QTimer(this)) {
  setCursor(Qt::PointingHandCursor);
  setFocusPolicy(Qt::TabFocus);
  setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
  setAutoRaise(true);
  _tipTimer->setSingleShot(true);
  _tipTimer->setInterval(kTooltipDelayMs);
  connect(_tipTimer, &QTimer::timeout, this, [this] {
    // The pointer is checked again when the timer fires, so a label doesn't pop up over a button
    // the pointer has already left.
    if (underMouse()) QToolTip::showText(QCursor::pos(), _link.label, this);
  });
  connect(this, &QToolButton::clicked, this, [this] { openLink(homeLinkUrl(_link.id)); });
  followTheme(this, [this] { reload(); });
  // Finishes the set-up with the names, the tooltip and the first picture. The argument is the
  // member itself, so the assignment inside setLink leaves it as it was.
  setLink(_link);
}

void HomeIconButton::setLink(const HomeLink& link) {
  _link = link;
  // Taken from the icon and not the label, so the object name stays the same in each language.
  setObjectName(QStringLiteral("link_") + link.icon);
  setAccessibleName(link.label);
  setToolTip(link.label);
  reload();
}

QString HomeIconButton::assetName() const {
  return homeIconAsset(_link.icon, !Theme::instance().isDark());
}

void HomeIconButton::reload() {
  const qreal dpr = devicePixelRatioF();
  const QImage image = assetPicture(iconPicture(_link.icon, _size, _tint, dpr));
  _pixmap = QPixmap::fromImage(image);
  // The image holds device pixels, and the ratio tells Qt its logical size: 100 pixels at a ratio
  // of 2 are drawn 50 wide.
  _pixmap.setDevicePixelRatio(dpr);
  update();
}

// Icon plus padding on both sides: an action button is 50 + 8 = 58 wide, a social one 30 + 8 = 38.
// The fixed size policy makes this the real size in a layout.
QSize HomeIconButton::sizeHint() const { return {_size + 2 * kIconPad, _size + 2 * kIconPad}; }

bool HomeIconButton::event(QEvent* e) {
  switch (e->type()) {
    case QEvent::ToolTip:
      return true;  // shown by our own, shorter delay
    case QEvent::Enter:
      // Entering again restarts the delay from zero.
      _tipTimer->start();
      break;
    case QEvent::Leave:
    case QEvent::MouseButtonPress:
      // Both steps are needed: one cancels a label still waiting, the other removes one already
      // shown.
      _tipTimer->stop();
      QToolTip::hideText();
      break;
    default:
      break;
  }
  // The hover and press events still go on to the base class, which needs them for its down state
  // and for clicked.
  return QToolButton::event(e);
}

// Draws everything itself and doesn't call the base class, so no style frame or text appears. A
// press gives the stronger highlight, also when the button has the focus.
void HomeIconButton::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  if (isDown() || hasFocus()) {
    QColor hl = Theme::current().cardLabel;
    hl.setAlphaF(isDown() ? 0.12 : 0.06);
    p.setPen(Qt::NoPen);
    p.setBrush(hl);
    p.drawRoundedRect(QRectF(rect()), 6, 6);
  }
  if (!_pixmap.isNull()) {
    const QSizeF s = _pixmap.deviceIndependentSize();
    // Centred by logical size: a 50 px icon in a 58 px button starts at 4.
    p.drawPixmap(QPointF((width() - s.width()) / 2, (height() - s.height()) / 2), _pixmap);
  }
}

// ---- HomeRightMenu ----

void HomeRightMenu::prepareIcons(qreal dpr) {
  const AppLocalizations* l = AppLocalizations::current();
  // The action list can't be built without a language, so nothing is prepared. The buttons still
  // load their own pictures when they are made.
  if (!l) return;
  std::vector<AssetPicture> icons;
  // Size and tint must match what the constructor gives the buttons, here the accent colour and
  // below no tint, or the prepared pictures are not the ones requested.
  for (const HomeLink& link : homeActionLinks(*l))
    icons.push_back(iconPicture(link.icon, kActionIconSize, QColor::fromRgba(kAccentColor), dpr));
  for (const HomeLink& link : homeSocialLinks())
    icons.push_back(iconPicture(link.icon, kSocialIconSize, std::nullopt, dpr));
  prepareAssetPictures(std::move(icons));
}

HomeRightMenu::HomeRightMenu(QWidget* parent) : QWidget(parent) {
  setObjectName(QStringLiteral("homeRightMenu"));
  setFixedWidth(120);
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  auto* scroll = new QScrollArea;
  _scroll = scroll;
  scroll->setObjectName(QStringLiteral("homeRightMenuScroll"));
  scroll->setFrameShape(QFrame::NoFrame);
  // Lets the content grow to the viewport's height, which gives the stretches below free space to
  // share out. In a low window the content keeps its minimum height and scrolls.
  scroll->setWidgetResizable(true);
  scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  scroll->viewport()->setAutoFillBackground(false);
  outer->addWidget(new DeviceCard(scroll, 12, this));

  auto* content = new QWidget;
  content->setAutoFillBackground(false);
  auto* col = new QVBoxLayout(content);
  col->setContentsMargins(0, 0, 0, 0);
  col->setSpacing(0);
  const QColor accent = QColor::fromRgba(kAccentColor);
  for (const HomeLink& link : homeActionLinks(AppLocalizations::of(this))) {
    auto* b = new HomeIconButton(link, kActionIconSize, accent, content);
    _actions << b;
    // One equal stretch before each button and one after the last spread the icons evenly over the
    // height.
    col->addStretch(1);
    col->addWidget(b, 0, Qt::AlignHCenter);
  }
  col->addStretch(1);
  col->addSpacing(12);
  const QList<HomeLink>& social = homeSocialLinks();
  for (int row = 0; row < 3; ++row) {
    auto* line = new QHBoxLayout;
    line->setSpacing(15);
    line->addStretch(1);
    for (int i = 0; i < 2; ++i) {
      // Row 2, column 1 reads entry 2 * 2 + 1 = 5, the last one. Two buttons of 38 and the gap of
      // 15 make the row 91 wide.
      auto* b = new HomeIconButton(social[row * 2 + i], kSocialIconSize, std::nullopt, content);
      _social << b;
      line->addWidget(b);
    }
    line->addStretch(1);
    col->addLayout(line);
    col->addSpacing(15);
  }
  scroll->setWidget(content);
  content->setAutoFillBackground(false);  // setWidget switched it on
  // Thin enough to leave the social rows their 91 px.
  auto slim = [scroll] { scroll->verticalScrollBar()->setStyleSheet(homeScrollBarStyle(4)); };
  slim();
  followTheme(scroll, slim);
  _scroll->setAccessibleName(AppLocalizations::of(this).homeLinks());
}

void HomeRightMenu::retranslate() {
  const QList<HomeLink> actions = homeActionLinks(AppLocalizations::of(this));
  // Pairs by position and stops at the shorter list. The social labels are brand names and need no
  // update.
  for (int i = 0; i < _actions.size() && i < actions.size(); ++i) _actions[i]->setLink(actions[i]);
  // A Tab stop, so the keys scroll it when the window is low.
  _scroll->setAccessibleName(AppLocalizations::of(this).homeLinks());
}

void HomeRightMenu::changeEvent(QEvent* e) {
  if (e->type() == QEvent::LanguageChange) retranslate();
  QWidget::changeEvent(e);
}

}  // namespace tessard::app

#include "moc_home_right_menu.cpp"
