#pragma once
// The home page's link menu: six action icons to the maker's pages spread over the free height,
// then three rows of two social icons. Link addresses are settings with defaults of our own.

#include <QList>
#include <QString>
#include <QToolButton>
#include <QUrl>
#include <QWidget>

#include <optional>

class QScrollArea;
class QVBoxLayout;

namespace tessard::app {

class AppLocalizations;

enum class HomeLinkId {
  website, shop, downloads, knowledgeBase, support, announcements, news,
  instagram, x, youtube, tiktok, reddit, discord,
};

// The preference key of a link's address ("links/website") and its default.
QString homeLinkKey(HomeLinkId id);
QString homeLinkDefault(HomeLinkId id);
// The address now: the setting, else the default.
QUrl homeLinkUrl(HomeLinkId id);

struct HomeLink {
  HomeLinkId id;
  QString label;  // the tooltip
  QString icon;   // also the image's file name
};

// The six action links in the current language; the six social links (brand names).
QList<HomeLink> homeActionLinks(const AppLocalizations& l);
const QList<HomeLink>& homeSocialLinks();

// "home_page/social_icons/X_light.png" for X in the light theme; social icons under
// social_icons/, every other name under icons/.
QString homeIconAsset(const QString& icon, bool lightTheme);

// An icon that opens its link on a tap; the tooltip shows after 400 ms.
class HomeIconButton : public QToolButton {
  Q_OBJECT

 public:
  HomeIconButton(HomeLink link, int size, std::optional<QColor> tint, QWidget* parent = nullptr);
  const HomeLink& link() const { return _link; }
  void setLink(const HomeLink& link);
  QString assetName() const;
  QSize sizeHint() const override;

 protected:
  bool event(QEvent* e) override;
  void paintEvent(QPaintEvent*) override;

 private:
  void reload();
  HomeLink _link;
  int _size;
  std::optional<QColor> _tint;
  QPixmap _pixmap;
  class QTimer* _tipTimer;
};

class HomeRightMenu : public QWidget {
  Q_OBJECT

 public:
  explicit HomeRightMenu(QWidget* parent = nullptr);
  // Starts making its icons for this ratio on a thread of their own (prepareAssetPictures), in the
  // language and theme now, for a menu made soon after.
  static void prepareIcons(qreal dpr);
  QList<HomeIconButton*> buttons() const { return _actions + _social; }

 protected:
  void changeEvent(QEvent* e) override;

 private:
  void retranslate();
  QList<HomeIconButton*> _actions;
  QList<HomeIconButton*> _social;
  QScrollArea* _scroll;
};

}  // namespace tessard::app
