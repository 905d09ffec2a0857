#pragma once
// The shell below the title bar: the sidebar, a 1 px divider, and the stack of the eight pages,
// all made once and kept; only the selected one is shown and marked visible.

#include <QWidget>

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
  AppShell(std::function<QSet<QString>()> connectedGroups, PageMaker makePage, QWidget* parent = nullptr);

  int selectedIndex() const { return _selected; }
  void setSelectedIndex(int index);  // no-op outside 0..7

  Sidebar* sidebar() const { return _sidebar; }
  QStackedWidget* stack() const { return _stack; }
  PageVisibility* pageVisibility(int index) const;
  QWidget* page(int index) const;
  // Replaces the page of an index (pages that come later, tests).
  void setPage(int index, QWidget* page);

 signals:
  void selectedIndexChanged(int index);

 protected:
  void changeEvent(QEvent* e) override;

 private:
  Sidebar* _sidebar;
  QWidget* _divider;
  QStackedWidget* _stack;
  QList<PageVisibility*> _pages;
  int _selected = 0;
};

}  // namespace tessard::app
