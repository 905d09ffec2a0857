#include "app/core/window_exposure.h"

#include <QEvent>
#include <QWidget>
#include <QWindow>

#include <utility>

namespace tessard::app {

WindowExposure::WindowExposure(QWidget* widget, std::function<void()> changed)
    : QObject(widget), _widget(widget) {
  widget->installEventFilter(this);
  // The state at the start is told to no one: the owner asks for it (and is still being made,
  // when made in a window already on screen).
  follow();
  _changed = std::move(changed);
}

bool WindowExposure::eventFilter(QObject* watched, QEvent* e) {
  switch (e->type()) {
    case QEvent::Show:
    case QEvent::ParentChange:
      if (watched == _widget) follow();
      break;
    case QEvent::Expose:
    case QEvent::WindowStateChange: evaluate(); break;
    default: break;
  }
  return false;
}

void WindowExposure::follow() {
  QWidget* top = _widget->window();
  if (top != _top) {
    if (_top && _top != _widget) _top->removeEventFilter(this);
    _top = top;
    if (top != _widget) top->installEventFilter(this);
  }
  QWindow* handle = top->windowHandle();
  if (handle != _handle) {
    if (_handle) _handle->removeEventFilter(this);
    _handle = handle;
    if (handle) handle->installEventFilter(this);
  }
  evaluate();
}

void WindowExposure::evaluate() {
  const bool exposed =
      _handle && _handle->isExposed() && _top && !(_top->windowState() & Qt::WindowMinimized);
  if (exposed == _exposed) return;
  _exposed = exposed;
  if (_changed) _changed();
}

}  // namespace tessard::app
