#include "app/shell/overlay_frame.h"

#include "app/shell/panel_controller.h"

#include <QEvent>
#include <QMouseEvent>

namespace tessard::app {

QRect overlayPanelRect(QSize window, QSize panel) {
  const int maxHeight = std::max(0, window.height() - kPanelTop - kPanelRight);
  const int h = std::min(panel.height(), maxHeight);
  const int w = std::min(panel.width(), std::max(0, window.width() - 2 * kPanelRight));
  return QRect(window.width() - kPanelRight - w, kPanelTop, w, h);
}

OverlayFrame::OverlayFrame(PanelController* controller, QWidget* parent)
    : QWidget(parent), _controller(controller) {
  // Transparent: the window shows through; only the panel paints.
  setAttribute(Qt::WA_NoSystemBackground);
  setAutoFillBackground(false);
  connect(controller, &PanelController::changed, this, &OverlayFrame::sync);
  sync();
}

void OverlayFrame::relayout() {
  QWidget* p = parentWidget();
  if (!p) return;
  setGeometry(0, kTitleBarHeight, p->width(), std::max(0, p->height() - kTitleBarHeight));
  if (_panel) {
    QSize want = _panel->sizeHint().expandedTo(_panel->minimumSize());
    if (_panel->maximumHeight() < want.height()) want.setHeight(_panel->maximumHeight());
    _panel->setGeometry(overlayPanelRect(p->size(), want).translated(0, -kTitleBarHeight));
  }
}

void OverlayFrame::sync() {
  const bool open = _controller->panelOpen();
  if (open && !_panel) {
    _panel = _controller->createPanel(this);
    // A panel that grows or shrinks with its content asks for a new layout: follow it.
    _panel->installEventFilter(this);
    _panel->show();
  } else if (!open && _panel) {
    delete _panel.data();
  }
  _pressed = false;
  relayout();
  setVisible(open);
  if (open) raise();
}

bool OverlayFrame::eventFilter(QObject* watched, QEvent* e) {
  if (watched == _panel && e->type() == QEvent::LayoutRequest) relayout();
  return QWidget::eventFilter(watched, e);
}

void OverlayFrame::mousePressEvent(QMouseEvent* e) {
  // Presses on the panel that it does not take itself bubble up here: they are not taps outside.
  const bool onPanel = _panel && _panel->geometry().contains(e->position().toPoint());
  _pressed = e->button() == Qt::LeftButton && !onPanel;
  e->accept();
}

void OverlayFrame::mouseReleaseEvent(QMouseEvent* e) {
  e->accept();
  const bool tap =
      _pressed && e->button() == Qt::LeftButton && rect().contains(e->position().toPoint());
  _pressed = false;
  if (tap) _controller->closePanel();
}

}  // namespace tessard::app

#include "moc_overlay_frame.cpp"
