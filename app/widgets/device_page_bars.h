#pragma once
// The frame of a device page around its content: the gate, the toolbar, the profile bar, wired to
// the page's DevicePageController.

#include "app/core/device_page_controller.h"

#include <QObject>

#include <functional>

class QWidget;

namespace tessard::app {

class DeviceGate;
class DeviceToolbar;
class ProfileToolbar;

// The frame of a device page and its bars, built and wired in one place: inside the gate, with
// 20 px side and 16 px top and bottom margins, the toolbar, its divider, the page's content, a gap
// and the profile bar. The bars' actions go to the controller unless the page gives its own; the
// controller's messages go to the window's message bar. While the hub reports an outage of the
// service, the gate covers the page with the service's state and Retry, and the toolbar's status
// names that state.
//
//   _bars = new DevicePageBars(this, _controller, {.content = grid});
//   ... in the page's redraw:  _bars->sync();
struct DevicePageBarsOptions {
  // The page's content; in a CenteredPageBody unless `scrolls` is false (then it fills the height).
  QWidget* content = nullptr;
  bool scrolls = true;
  // Between the content and the profile bar.
  int profileGap = 16;
  // The toolbar's Apply condition; by default the controller's dirty test.
  std::function<bool()> dirty;
  // Calibrate is there when given; Analog Settings when given and while `analogAvailable` holds.
  std::function<void()> calibrate;
  std::function<void()> analogSettings;
  std::function<bool()> analogAvailable;
  // The page's own steps in place of the controller's.
  std::function<void()> reset;
  std::function<void()> apply;
  std::function<void(const QString&)> selectProfile;
  std::function<void(const QString&)> saveProfile;
  std::function<void()> deleteProfile;
};

class DevicePageBars : public QObject {
  Q_OBJECT

 public:
  // Lays the frame out on `page` (which it fills) and wires the bars.
  DevicePageBars(QWidget* page, DevicePageController* controller, DevicePageBarsOptions options);

  DeviceGate* gate() const { return _gate; }
  // The page's name (its navigation text): the gate's device name, and the name assistive tools
  // read for the page's scrolling body, a Tab stop of its own.
  void setPageName(const QString& name);
  DeviceToolbar* toolbar() const { return _toolbar; }
  ProfileToolbar* profiles() const { return _profiles; }

  // The toolbar from the controller: connected, device name, Apply condition, Analog Settings.
  void syncToolbar();
  // The gate's connected state and the profile bar from the controller.
  void syncFrame();
  void sync() {
    syncFrame();
    syncToolbar();
  }

 private:
  std::optional<ServiceOutage> outage() const;

  DevicePageController* _controller;
  DevicePageBarsOptions _options;
  DeviceGate* _gate;
  QWidget* _body = nullptr;
  DeviceToolbar* _toolbar;
  ProfileToolbar* _profiles;
};

}  // namespace tessard::app
