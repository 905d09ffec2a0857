#include "app/core/page_visibility.h"

#include "app/core/theme.h"

#include <QApplication>
#include <QEvent>
#include <QVBoxLayout>

#include <utility>

namespace tessard::app {

PageVisibility::PageVisibility(bool visible, QWidget* parent) : QWidget(parent), _visible(visible) {
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  // A page off screen paints nothing, and with its updates off the stack's switch of pages (which
  // turns the updates of all its pages off and on again, widget by widget) passes it by: off from
  // the start here, then on while the stack shows the marker and off while it hides it (event()).
  if (!_visible) setUpdatesEnabled(false);
}

void PageVisibility::setPageVisible(bool visible) {
  if (visible == _visible) return;
  _visible = visible;
  if (visible) takeCurrentLook();
  emit pageVisibleChanged(visible);
}

// Qt hands a new application palette and font to every widget, and each takes its parent's: a
// palette and font set here with every property resolved stop that at the marker, so none of the
// hidden page's widgets restyles or lays itself out again. They are the ones it shows now, so
// nothing changes until the application's do.
void PageVisibility::keepLook() {
  if (std::exchange(_lookHeld, true)) return;
  QPalette palette = this->palette();
  palette.setResolveMask(~QPalette::ResolveMask(0));
  setPalette(palette);
  QFont font = this->font();
  font.setResolveMask(QFont::AllPropertiesResolved);
  setFont(font);
}

void PageVisibility::takeCurrentLook() {
  // Inherited again: the page follows the application's palette and font from here. Untouched
  // when nothing was held: setting them even unchanged sends every widget of the page a palette
  // and a font change, and so lays the page out again.
  if (std::exchange(_lookHeld, false)) {
    setPalette(QPalette());
    setFont(QFont());
    themeScrollBars(this);
  }
  if (std::exchange(_languagePending, false)) {
    QEvent change(QEvent::LanguageChange);
    QCoreApplication::sendEvent(this, &change);
  }
  for (const auto& [context, f] : std::exchange(_beforeShown, {}))
    if (context) f();
}

void PageVisibility::holdHiddenLooks() {
  for (QWidget* w : QApplication::allWidgets())
    if (auto* marker = qobject_cast<PageVisibility*>(w); marker && !marker->_visible)
      marker->keepLook();
}

void PageVisibility::beforeShown(QObject* context, std::function<void()> f) {
  _beforeShown.append({QPointer<QObject>(context), std::move(f)});
}

bool PageVisibility::event(QEvent* e) {
  switch (e->type()) {
    case QEvent::LanguageChange:
      // Held back while hidden (QWidget::event would pass it to every widget of the page), sent
      // on when the page is shown again.
      if (!_visible) {
        _languagePending = true;
        return true;
      }
      break;
    case QEvent::Show: setUpdatesEnabled(true); break;
    case QEvent::Hide: setUpdatesEnabled(false); break;
    default: break;
  }
  return QWidget::event(e);
}

void PageVisibility::setPage(QWidget* page) {
  if (page == _page) return;
  if (_page) {
    layout()->removeWidget(_page);
    delete _page.data();
  }
  _page = page;
  if (page) {
    page->setParent(this);
    layout()->addWidget(page);
  }
}

PageVisibility* PageVisibility::find(const QWidget* w) {
  for (const QWidget* p = w; p; p = p->parentWidget()) {
    if (auto* marker = qobject_cast<PageVisibility*>(const_cast<QWidget*>(p))) return marker;
  }
  return nullptr;
}

bool PageVisibility::of(const QWidget* w) {
  const PageVisibility* marker = find(w);
  return marker ? marker->isPageVisible() : true;
}

bool PageVisibility::listen(QWidget* w, std::function<void(bool visible)> onChange) {
  PageVisibility* marker = find(w);
  if (!marker) return true;
  QObject::connect(marker, &PageVisibility::pageVisibleChanged, w, std::move(onChange));
  return marker->isPageVisible();
}

}  // namespace tessard::app

#include "moc_page_visibility.cpp"
