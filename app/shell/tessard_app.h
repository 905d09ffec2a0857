#pragma once
// The root view: the app's own title bar, the panels that drop from it, and the shell (sidebar
// and pages) below. It owns the app-wide objects and the window's close handling.

#include "app/core/app_shutdown.h"
#include "app/core/tessard_connection.h"

#include <QPointer>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>

class QVBoxLayout;

namespace tessard::host {
class WindowManager;
}

namespace tessard::app {

class AppShell;
class ConnectionBringUp;
class DeviceHub;
class LocaleController;
class OverlayFrame;
class FirmwareController;
class PanelController;
class UpdateController;
class TessardTitleBar;
class WindowExposure;
enum class ThemeMode;

class TessardApp : public QWidget {
  Q_OBJECT

 public:
  // How the close sequence waits and ends the process (tests: a virtual clock, no exit).
  struct CloseOptions {
    Delay delay;                          // empty: real timers
    std::function<void(int)> endProcess;  // empty: tessard::app::endProcess
  };

  // wm may be null (tests): then nothing reaches a window and there is no close handling.
  explicit TessardApp(host::WindowManager* wm, QWidget* parent = nullptr, CloseOptions close = {});
  ~TessardApp() override;

  ThemeMode themeMode() const;
  void toggleTheme();                 // dark becomes light, anything else dark
  void setThemeMode(ThemeMode mode);  // for the settings page

  int selectedPage() const;
  void selectPage(int index);
  // The firmware panel's manage link: close the panel, then show the settings page.
  void manageFirmware();
  // The firmware panel's per-device action: the update dialog, then a refresh or a new check.
  void startFirmwareUpdate(const v1::FirmwareInfo& info);

  // Set once by the close sequence: animations and ticking views stop from then on.
  bool isClosing() const { return _closing; }
  void setClosing();

  DeviceHub* hub() const { return _hub; }
  LocaleController* localeController() const { return _locale; }

  host::WindowManager* windowManager() const { return _wm; }
  TessardTitleBar* titleBar() const { return _titleBar; }
  AppShell* shell() const { return _shell; }
  OverlayFrame* updateOverlay() const { return _updateOverlay; }
  OverlayFrame* firmwareOverlay() const { return _firmwareOverlay; }
  UpdateController* updateController() const { return _updateController; }
  FirmwareController* firmwareController() const { return _firmwareController; }
  // The two controllers as the frame sees them (title-bar buttons, overlays).
  PanelController* updates() const { return _updates; }
  PanelController* firmware() const { return _firmware; }

 signals:
  void selectedPageChanged(int index);
  void closingChanged();

 protected:
  void resizeEvent(QResizeEvent* event) override;
  void paintEvent(QPaintEvent* event) override;

 private:
  // The constructor's parts, in the order the constructor makes them.
  void followThemeFades();      // the application's look, and the cross-fade on a mode change
  void makeControllerPanels();  // the update and firmware controllers and their drop-down panels
  void makeShell(QVBoxLayout* column);  // the sidebar and pages, and the way back after an outage
  void layoutOverlays();
  // Off screen, after it has been on screen, the live stream is held (see the constructor).
  void followExposure();

  host::WindowManager* _wm;
  TessardTitleBar* _titleBar = nullptr;
  QWidget* _divider = nullptr;
  AppShell* _shell = nullptr;
  OverlayFrame* _updateOverlay = nullptr;
  OverlayFrame* _firmwareOverlay = nullptr;
  UpdateController* _updateController = nullptr;
  FirmwareController* _firmwareController = nullptr;
  PanelController* _updates = nullptr;
  PanelController* _firmware = nullptr;
  void onLocale();

  DeviceHub* _hub = nullptr;
  // The start screen's bring-up from the constructor's start until the screen takes it.
  std::unique_ptr<ConnectionBringUp> _bringUp;
  LocaleController* _locale = nullptr;
  std::unique_ptr<CloseSequence> _close;
  struct FadeLooks;
  std::unique_ptr<FadeLooks> _fadeLooks;  // made at the first theme fade and kept
  bool _closing = false;
  // The pages not shown first are made once a frame is out in which the start screen has
  // settled (connected, or failed): neither the first frame nor the connected one waits for them.
  bool startSettled() const;
  void makePagesAfterNextFrame();
  QPointer<ConnectionBringUp> _startState;
  bool _drawn = false;                   // the first frame
  bool _pagesStarted = false;            // the pages not shown first are being made
  std::optional<int> _pageBeforeOutage;  // left for the start screen while the service is down
  WindowExposure* _exposure = nullptr;
  bool _exposedOnce = false;  // the window has been on screen
};

}  // namespace tessard::app
