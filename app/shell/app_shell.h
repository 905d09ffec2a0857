#pragma once
// The shell below the title bar: the sidebar, a 1 px divider, and the stack of the eight pages,
// all kept once made; only the selected one is shown and marked visible.
//
// The first page shown (0, the start screen) is made with the shell. The others wait until the
// first frame is drawn and the start screen has settled: the root then calls makeRemainingPages(),
// which makes one per turn of the event loop, and a page asked for before its turn (page(), the
// sidebar) is made at once. Once all are made and the start has had time to connect, each page
// not on screen is laid out at the stack's size, one every 100 ms, so that its first showing finds
// its layout done (and the pictures that wait for their size can be built ahead).

#include <QTimer>
#include <QWidget>

#include <array>
#include <functional>

class QStackedWidget;

namespace tessard::app {

class PageVisibility;
class Sidebar;
struct PageContext;

class AppShell : public QWidget {
  Q_OBJECT

 public:
  using PageMaker = std::function<QWidget*(int index, QWidget* parent)>;
  // makePage builds the page of each index with the given parent (its PageVisibility).
  AppShell(std::function<QSet<QString>()> connectedGroups, PageMaker makePage,
           QWidget* parent = nullptr);

  int selectedIndex() const { return _selected; }
  void setSelectedIndex(int index);  // no-op outside 0..7

  Sidebar* sidebar() const { return _sidebar; }
  QStackedWidget* stack() const { return _stack; }
  PageVisibility* pageVisibility(int index) const;
  // The page of an index, made now if its turn has not come yet.
  QWidget* page(int index);
  // Replaces the page of an index (pages that come later, tests).
  void setPage(int index, QWidget* page);

  // Makes the pages not made yet, one per turn of the event loop, then lays out ahead those not
  // on screen, with the fonts their texts use loaded. The shell also starts this by itself a
  // second after it was made, for a window that is not drawn.
  void makeRemainingPages();
  bool allPagesMade() const;

 signals:
  void selectedIndexChanged(int index);

 protected:
  void changeEvent(QEvent* e) override;

 private:
  void makePageAt(int index);
  void makeNextPage();
  void layOutNextPage();

  Sidebar* _sidebar;
  QWidget* _divider;
  QStackedWidget* _stack;
  QList<PageVisibility*> _pages;
  PageMaker _makePage;
  std::array<bool, 8> _made{};
  QTimer _nextPage;
  QTimer _nextLayout;
  int _laidOut = 0;  // pages up to this one have been laid out ahead
  int _selected = 0;
};

}  // namespace tessard::app
