#include "app/shell/app_shell.h"

#include "app/core/page_visibility.h"
#include "app/core/theme.h"
#include "app/shell/sidebar.h"

#include <QAbstractButton>
#include <QAbstractScrollArea>
#include <QCoreApplication>
#include <QEvent>
#include <QFontMetrics>
#include <QHBoxLayout>
#include <QLabel>
#include <QLayout>
#include <QMoveEvent>
#include <QPointer>
#include <QResizeEvent>
#include <QStackedWidget>

#include <algorithm>

namespace tessard::app {

namespace {

// For a window that is never drawn (started hidden), the pages still come soon.
constexpr int kLatestPagesMs = 1000;
// Pages not on screen are laid out ahead soon after they are made (which is after the connected
// start's frame), one every so often, so that a page's first showing finds its layout done.
constexpr int kLayOutAheadAfterMs = 200;
constexpr int kLayOutAheadMs = 50;

// What showing a widget does before its first frame, for one not on screen: its widgets polished,
// the resizes Qt holds back for hidden widgets delivered, its layouts done, from the top down.
// (render() does this too, but over the whole window, and views that render in their resize
// would be entered again.) Whether it delivered any resize.
bool layOutHiddenOnce(QWidget* w) {
  bool delivered = false;
  if (w->testAttribute(Qt::WA_PendingMoveEvent)) {
    w->setAttribute(Qt::WA_PendingMoveEvent, false);
    QMoveEvent move(w->pos(), QPoint());
    QCoreApplication::sendEvent(w, &move);
  }
  if (w->testAttribute(Qt::WA_PendingResizeEvent)) {
    w->setAttribute(Qt::WA_PendingResizeEvent, false);
    QResizeEvent resize(w->size(), QSize());
    QCoreApplication::sendEvent(w, &resize);  // an activated layout follows it
    delivered = true;
  }
  if (QLayout* layout = w->layout()) layout->activate();
  // A resize may add or remove widgets: the children as they are now, those that stay.
  QList<QPointer<QWidget>> children;
  for (QObject* o : w->children())
    if (auto* child = qobject_cast<QWidget*>(o)) children.append(child);
  for (const QPointer<QWidget>& child : children)
    if (child && !child->isWindow()) delivered |= layOutHiddenOnce(child);
  return delivered;
}

// A queued call may hold back another resize: a scroll area whose content's size changed shows
// or hides its bars in a queued call, narrowing or widening its viewport, whose content would
// then be laid out anew at the page's first showing. Those calls taken in before each pass, and
// passes until one finds nothing held back (a few at most).
void layOutHidden(QWidget* w) {
  for (int pass = 0; pass < 4; ++pass) {
    for (QAbstractScrollArea* area : w->findChildren<QAbstractScrollArea*>())
      QCoreApplication::sendPostedEvents(area, QEvent::MetaCall);
    if (!layOutHiddenOnce(w)) break;
  }
}

// The fonts a page's texts use, loaded ahead with the fallbacks their characters need: a font's
// first use loads its file and, for a character it lacks, searches for one that has it.
void loadFontsOf(QWidget* page) {
  for (QWidget* w : page->findChildren<QWidget*>()) {
    QString text;
    if (auto* b = qobject_cast<QAbstractButton*>(w)) text = b->text();
    else if (auto* l = qobject_cast<QLabel*>(w)) text = l->text();
    if (!text.isEmpty()) (void)QFontMetrics(w->font()).horizontalAdvance(text);
  }
}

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
  _nextLayout.setSingleShot(true);
  connect(&_nextLayout, &QTimer::timeout, this, &AppShell::layOutNextPage);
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

void AppShell::makeRemainingPages() { _nextPage.start(); }

// One page per turn: what came in meanwhile (the service's ready line, input, a frame) is
// handled between two pages.
void AppShell::makeNextPage() {
  const auto next = std::find(_made.begin(), _made.end(), false);
  if (next != _made.end()) makePageAt(int(next - _made.begin()));
  if (!allPagesMade()) {
    _nextPage.start();
  } else if (!_nextLayout.isActive() && _laidOut == 0) {
    _nextLayout.start(kLayOutAheadAfterMs);
  }
}

void AppShell::layOutNextPage() {
  while (_laidOut < kPageCount && _pages[_laidOut]->isVisible()) ++_laidOut;
  if (_laidOut >= kPageCount) return;
  PageVisibility* marker = _pages[_laidOut++];
  marker->setGeometry(_stack->contentsRect());
  marker->ensurePolished();
  for (QWidget* w : marker->findChildren<QWidget*>()) w->ensurePolished();
  layOutHidden(marker);
  loadFontsOf(marker);
  _nextLayout.start(kLayOutAheadMs);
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

#include "moc_app_shell.cpp"
