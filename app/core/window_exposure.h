#pragma once
// Whether a widget's window is on screen: its platform window exposed and not minimised. Follows
// the widget into another window when it is shown there.
//
//   auto* exposure = new WindowExposure(this, [this] { follow(exposure->exposed()); });

#include <QObject>
#include <QPointer>

#include <functional>

class QWidget;
class QWindow;

namespace tessard::app {

class WindowExposure : public QObject {
 public:
  // A child of `widget`; `changed` runs on every change after this constructor.
  WindowExposure(QWidget* widget, std::function<void()> changed);
  bool exposed() const { return _exposed; }

 protected:
  bool eventFilter(QObject* watched, QEvent* e) override;

 private:
  void follow();
  void evaluate();

  QWidget* _widget;
  std::function<void()> _changed;
  QPointer<QWidget> _top;
  QPointer<QWindow> _handle;
  bool _exposed = false;
};

}  // namespace tessard::app
