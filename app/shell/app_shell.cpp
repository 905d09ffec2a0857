#include "app/shell/app_shell.h"

#include "app/core/page_visibility.h"
#include "app/core/theme.h"
#include "app/shell/sidebar.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QStackedWidget>

#include <algorithm>

namespace tessard::app {

namespace {

// For a window that is never drawn (started hidden), the pages still come soon.
constexpr int kLatestPagesMs = 1000;

}  // namespace

AppShell::AppShell(std::function<QSet<QString>()> connectedGroups, PageMaker makePage,
                   QWidget* parent)
    : QWidget(parent), _makePage(std::move(makePage)) {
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
  static_assert(std::tuple_size_v<decltype(_made)> == kPageCount);
  for (int i = 0; i < kPageCount; ++i) {
    auto* marker = new PageVisibility(i == 0, _stack);
    marker->setObjectName(QStringLiteral("page%1").arg(i));
    _stack->addWidget(marker);
    _pages.append(marker);
  }
  // The start screen starts the service: it comes first, with the shell.
  makePageAt(0);
  _stack->setCurrentIndex(0);
  _nextPage.setSingleShot(true);
  _nextPage.setInterval(0);
  connect(&_nextPage, &QTimer::timeout, this, &AppShell::makeNextPage);
  QTimer::singleShot(kLatestPagesMs, this, &AppShell::makeRemainingPages);
  connect(_sidebar, &Sidebar::selected, this, &AppShell::setSelectedIndex);

  paintAsDivider(_divider);
}

PageVisibility* AppShell::pageVisibility(int index) const { return _pages.value(index); }

QWidget* AppShell::page(int index) {
  PageVisibility* marker = pageVisibility(index);
  if (!marker) return nullptr;
  makePageAt(index);
  return marker->page();
}

void AppShell::setPage(int index, QWidget* page) {
  PageVisibility* marker = pageVisibility(index);
  if (!marker) return;
  _made[index] = true;
  marker->setPage(page);
}

void AppShell::makePageAt(int index) {
  if (_made[index]) return;
  _made[index] = true;
  PageVisibility* marker = _pages[index];
  if (_makePage) marker->setPage(_makePage(index, marker));
}

bool AppShell::allPagesMade() const {
  return std::all_of(_made.begin(), _made.end(), [](bool made) { return made; });
}

void AppShell::makeRemainingPages() {
  if (!allPagesMade()) _nextPage.start();
}

// One page per turn: what came in meanwhile (the service's ready line, input, a frame) is
// handled between two pages.
void AppShell::makeNextPage() {
  const auto next = std::find(_made.begin(), _made.end(), false);
  if (next == _made.end()) return;
  makePageAt(int(next - _made.begin()));
  if (!allPagesMade()) _nextPage.start();
}

void AppShell::setSelectedIndex(int index) {
  if (index < 0 || index >= kPageCount) return;
  _sidebar->setSelectedIndex(index);
  if (index == _selected) return;
  makePageAt(index);
  // The old page learns it is hidden before the new one learns it is shown.
  _pages[_selected]->setPageVisible(false);
  _selected = index;
  _stack->setCurrentIndex(index);
  _pages[index]->setPageVisible(true);
  emit selectedIndexChanged(index);
}

void AppShell::changeEvent(QEvent* e) { QWidget::changeEvent(e); }

}  // namespace tessard::app
