#pragma once
// One drop-down panel over the window: while its controller's panel is open, a transparent tap
// catcher covers everything below the title bar and closes the panel on a tap; the panel sits
// 44 px from the window's top and 8 px from its right edge.

#include <QPointer>
#include <QRect>
#include <QWidget>

namespace tessard::app {

class PanelController;

// Where the panel goes in a window of the given size (window coordinates), for a panel that
// would like panelSize.
QRect overlayPanelRect(QSize window, QSize panelSize);
inline constexpr int kTitleBarHeight = 40;
inline constexpr int kPanelTop = 44;
inline constexpr int kPanelRight = 8;

class OverlayFrame : public QWidget {
  Q_OBJECT

 public:
  // Covers the parent from y = 40 down; follows the controller.
  OverlayFrame(PanelController* controller, QWidget* parent);

  PanelController* controller() const { return _controller; }
  QWidget* panel() const { return _panel; }
  // Fits itself to the parent's size (the parent calls it on resize).
  void relayout();

 protected:
  void mousePressEvent(QMouseEvent* e) override;
  void mouseReleaseEvent(QMouseEvent* e) override;
  bool eventFilter(QObject* watched, QEvent* e) override;

 private:
  void sync();

  PanelController* _controller;
  QPointer<QWidget> _panel;
  bool _pressed = false;
};

}  // namespace tessard::app
