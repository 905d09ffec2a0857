#pragma once
// What the frame needs of a controller that owns a drop-down panel (software update, firmware):
// the open flag, the title-bar badge, and the panel widget. The app's UpdateController and
// FirmwareController come in through ControllerPanel.

#include <QObject>
#include <QPointer>
#include <QString>

#include <functional>

class QWidget;

namespace tessard::app {

class PanelController : public QObject {
  Q_OBJECT

 public:
  using QObject::QObject;

  virtual bool panelOpen() const = 0;
  virtual void openPanel() = 0;
  virtual void closePanel() = 0;
  void togglePanel() { panelOpen() ? closePanel() : openPanel(); }
  // The title-bar button's red dot.
  virtual bool badge() const = 0;
  // The panel shown while open, made each time it opens, owned by parent.
  virtual QWidget* createPanel(QWidget* parent) = 0;

 signals:
  void changed();
};

using PanelMaker = std::function<QWidget*(QWidget* parent)>;

// A controller with panelOpen, openPanel, closePanel, badge and changed (UpdateController,
// FirmwareController) as the frame sees it.
template <class Controller>
class ControllerPanel : public PanelController {
 public:
  ControllerPanel(Controller* controller, PanelMaker makePanel, QObject* parent = nullptr)
      : PanelController(parent), _controller(controller), _makePanel(std::move(makePanel)) {
    connect(controller, &Controller::changed, this, &PanelController::changed);
  }

  Controller* controller() const { return _controller; }
  bool panelOpen() const override { return _controller && _controller->panelOpen(); }
  void openPanel() override {
    if (_controller) _controller->openPanel();
  }
  void closePanel() override {
    if (_controller) _controller->closePanel();
  }
  bool badge() const override { return _controller && _controller->badge(); }
  QWidget* createPanel(QWidget* parent) override { return _makePanel(parent); }

 private:
  QPointer<Controller> _controller;
  PanelMaker _makePanel;
};

// A rounded card in the panel colours with a title (a function, so it follows the language):
// stands where a panel goes until it exists.
QWidget* makePlaceholderPanel(std::function<QString()> title, QWidget* parent);

// A controller with a plain open flag and badge and a placeholder panel (tests).
class PlaceholderPanelController : public PanelController {
  Q_OBJECT

 public:
  explicit PlaceholderPanelController(std::function<QString()> title, QObject* parent = nullptr);

  bool panelOpen() const override { return _open; }
  void openPanel() override;
  void closePanel() override;
  bool badge() const override { return _badge; }
  QWidget* createPanel(QWidget* parent) override { return makePlaceholderPanel(_title, parent); }
  void setBadge(bool on);

 private:
  std::function<QString()> _title;
  bool _open = false;
  bool _badge = false;
};

}  // namespace tessard::app
