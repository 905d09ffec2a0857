#pragma once
// The contract between the desktop program (runner/) and the app library (data/app.so).
// The runner registers three host services by name, then calls the one C entry below with the
// program's arguments. Both sides are built against the same Qt, so Qt types cross freely.

#include <QList>
#include <QPoint>
#include <QRect>
#include <QSize>
#include <QString>
#include <QStringList>
#include <QUrl>

#include <functional>
#include <optional>

class QWidget;

namespace tessard::host {

// Registration names, in the order the runner registers them.
inline constexpr const char kScreenInfo[] = "screen_info";
inline constexpr const char kUrlOpener[] = "url_opener";
inline constexpr const char kWindowManager[] = "window_manager";

struct Display {
  QRect frame;                   // position and full size
  std::optional<QPoint> visiblePosition;
  std::optional<QSize> visibleSize;  // the work area, when the system reports one
};

class ScreenInfo {
 public:
  virtual ~ScreenInfo() = default;
  virtual Display primaryDisplay() const = 0;
  virtual QList<Display> displays() const = 0;
  virtual QPoint cursorScreenPoint() const = 0;
};

class UrlOpener {
 public:
  virtual ~UrlOpener() = default;
  virtual bool openUrl(const QUrl& url) = 0;
};

// The one top-level window. Sizes and positions are logical pixels.
class WindowManager {
 public:
  virtual ~WindowManager() = default;
  // The app's root widget fills the window (which takes ownership); the window is shown once the
  // root has been laid out and rendered once, its first frame.
  virtual void setContent(QWidget* root) = 0;
  // Runs `then` once the first frame exists, just before the runner shows the window.
  virtual void waitUntilReadyToShow(std::function<void()> then) = 0;
  // The size the window will be shown at, told while it is still hidden: the runner may lay the
  // first frame out at that size and get the window's pixels ready for it meanwhile. It changes
  // nothing that is seen; the size is still set before the window is shown.
  virtual void prepareShowSize(QSize size) { (void)size; }
  virtual void setTitleBarHidden(bool keepWindowButtons) = 0;
  virtual bool isFullScreen() const = 0;
  virtual void setFullScreen(bool on) = 0;
  virtual bool isMaximized() const = 0;
  virtual void maximize() = 0;
  virtual void unmaximize() = 0;
  virtual bool isMinimized() const = 0;
  virtual void minimize() = 0;
  virtual void restore() = 0;
  virtual QSize size() const = 0;
  virtual void setSize(QSize size) = 0;
  virtual void setPosition(QPoint topLeft) = 0;
  virtual void setMinimumSize(QSize size, qreal devicePixelRatio) = 0;
  virtual void setTitle(const QString& title) = 0;
  virtual void show() = 0;
  virtual void focus() = 0;
  // Frameless window: the title bar's drag area and the 6 px edges.
  virtual void startMove() = 0;
  virtual void startResize(Qt::Edges edges) = 0;
  // Close prevention: a close request is ignored and reported to the listener instead.
  virtual void setPreventClose(bool on) = 0;
  virtual void setCloseListener(std::function<void()> onCloseRequested) = 0;
  virtual void requestClose() = 0;  // as the system's close command would
  virtual void destroy() = 0;       // the window goes and the runner's event loop ends
};

class Host {
 public:
  virtual ~Host() = default;
  virtual QStringList serviceNames() const = 0;  // in registration order
  virtual void* service(const QString& name) const = 0;  // nullptr when not registered

  template <class T>
  T* get(const char* name) const { return static_cast<T*>(service(QString::fromLatin1(name))); }
};

}  // namespace tessard::host

// The app's entry, exported by data/app.so. Called on the GUI thread once the QApplication
// exists; returns 0 when the app has started (the runner then runs the event loop).
extern "C" int tessard_app_main(tessard::host::Host* host, const QStringList* arguments);
inline constexpr const char kTessardAppEntry[] = "tessard_app_main";
