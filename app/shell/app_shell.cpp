#include "app/shell/app_shell.h"

#include "app/core/page_visibility.h"
#include "app/core/theme.h"
#include "app/shell/sidebar.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QStackedWidget>

namespace tessard::app {

AppShell::AppShell(std::function<QSet<QString>()> connectedGroups, PageMaker makePage, QWidget* parent)
    : QWidget(parent) {
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(0);
  _sidebar = new Sidebar(std::move(connectedGroups), this);
  row->addWidget(_sidebar);
  _divider = new QWidget(this);
  _divider->setObjectName(QStringLiteral("shellDivider"));
  _divider->setFixedWidth(1);
  _divider->setAutoFillBackground(true);
  row->addWidget(_divider);
  _stack = new QStackedWidget(this);
  row->addWidget(_stack, 1);
  for (int i = 0; i < kPageCount; ++i) {
    auto* marker = new PageVisibility(i == 0, _stack);
    marker->setObjectName(QStringLiteral("page%1").arg(i));
    _stack->addWidget(marker);
    _pages.append(marker);
    if (makePage) marker->setPage(makePage(i, marker));
  }
  _stack->setCurrentIndex(0);
  connect(_sidebar, &Sidebar::selected, this, &AppShell::setSelectedIndex);

  auto paintDivider = [this] {
    QPalette pal = _divider->palette();
    pal.setColor(QPalette::Window, Theme::current().divider);
    _divider->setPalette(pal);
  };
  paintDivider();
  connect(&Theme::instance(), &Theme::changed, this, paintDivider);
}

PageVisibility* AppShell::pageVisibility(int index) const { return _pages.value(index); }

QWidget* AppShell::page(int index) const {
  PageVisibility* marker = pageVisibility(index);
  return marker ? marker->page() : nullptr;
}

void AppShell::setPage(int index, QWidget* page) {
  if (PageVisibility* marker = pageVisibility(index)) marker->setPage(page);
}

void AppShell::setSelectedIndex(int index) {
  if (index < 0 || index >= kPageCount) return;
  _sidebar->setSelectedIndex(index);
  if (index == _selected) return;
  // The old page learns it is hidden before the new one learns it is shown.
  _pages[_selected]->setPageVisible(false);
  _selected = index;
  _stack->setCurrentIndex(index);
  _pages[index]->setPageVisible(true);
  emit selectedIndexChanged(index);
}

void AppShell::changeEvent(QEvent* e) { QWidget::changeEvent(e); }

}  // namespace tessard::app
