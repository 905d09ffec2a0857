#pragma once
// Whether a page is the one on screen. The shell wraps each page in a PageVisibility; views below
// it ask PageVisibility::of(this) and follow changes with PageVisibility::listen. The flag follows
// the sidebar's selection only: a minimised window hides its widgets, but the page it shows is
// still "the page on screen".
//
// A hidden page keeps the look and texts it had: a theme change (palette, font, scroll bar sheet,
// the views' followTheme restyles) or a language change while it is hidden reaches it when it is
// shown again, before its visibility listeners hear of it and before its first frame. Views that
// read Theme::current() while they paint need nothing for this. A page off screen also has its
// updates off (they follow the marker's showing), so that a switch of pages does not walk it.

#include <QPointer>
#include <QWidget>

#include <functional>

namespace tessard::app {

class PageVisibility : public QWidget {
  Q_OBJECT

 public:
  explicit PageVisibility(bool visible = false, QWidget* parent = nullptr);

  bool isPageVisible() const { return _visible; }
  void setPageVisible(bool visible);  // emits pageVisibleChanged when it differs

  // The page inside (the marker's only child widget in its layout); null until set.
  QWidget* page() const { return _page; }
  void setPage(QWidget* page);  // takes ownership; replaces and deletes an earlier page

  // The nearest enclosing marker of w (w itself included), or null.
  static PageVisibility* find(const QWidget* w);
  // Its flag, or true outside any page.
  static bool of(const QWidget* w);
  // Calls onChange(visible) whenever the flag of w's marker changes, as long as w lives. The
  // marker is looked up now, so w must already sit below it: pages are created with their marker
  // as parent, so this works in a page's constructor and in its children's. Returns the flag now
  // (true outside any page).
  static bool listen(QWidget* w, std::function<void(bool visible)> onChange);

  // Runs f when the page is next shown, with the held-back changes and before the listeners;
  // dropped if context goes first (followTheme).
  void beforeShown(QObject* context, std::function<void()> f);

  // Called just before the application's palette or font changes: every hidden page keeps the
  // look it has until it is shown again. Held only then, so that a switch of pages with nothing
  // changed meanwhile restyles none of their widgets.
  static void holdHiddenLooks();

 signals:
  void pageVisibleChanged(bool visible);

 protected:
  bool event(QEvent* e) override;

 private:
  void keepLook();
  void takeCurrentLook();

  bool _visible;
  bool _lookHeld = false;
  bool _languagePending = false;
  QList<QPair<QPointer<QObject>, std::function<void()>>> _beforeShown;
  QPointer<QWidget> _page;
};

}  // namespace tessard::app
