#include "app/core/page_visibility.h"

#include <QVBoxLayout>

namespace tessard::app {

PageVisibility::PageVisibility(bool visible, QWidget* parent) : QWidget(parent), _visible(visible) {
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
}

void PageVisibility::setPageVisible(bool visible) {
  if (visible == _visible) return;
  _visible = visible;
  emit pageVisibleChanged(visible);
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
