#pragma once
// The one top-level window of the desktop program and the host services the app reaches it by.

#include "app/host/app_host.h"
#include "runner/page_warmer.h"

#include <QList>
#include <QPair>
#include <QPointer>
#include <QWidget>

#include <functional>
#include <vector>

namespace tessard::runner {

// Frameless, created hidden; shown once its content has been laid out and rendered once.
class RunnerWindow : public QWidget {
  Q_OBJECT
 public:
  RunnerWindow();

  void setContent(QWidget* root);
  // Before the first frame only: the window takes the size it will be shown at, so the first
  // frame is laid out once, and its backing store is made at that size, its memory faulted in on
  // a thread of its own, while the content is built. Later, or once shown, nothing.
  void prepareShowSize(QSize size);

  // Runs `then` once the first frame of the content exists (at once when it already does).
  void whenFirstFrame(std::function<void()> then);
  bool hasFirstFrame() const { return _firstFrame; }

  void setPreventClose(bool on) { _preventClose = on; }
  void setCloseListener(std::function<void()> listener) { _closeListener = std::move(listener); }

  void setVisible(bool visible) override;

 protected:
  void closeEvent(QCloseEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void renderFirstFrame();

  QPointer<QWidget> _content;
  bool _firstFrame = false;
  bool _firstFramePending = false;
  std::vector<std::function<void()>> _firstFrameWaiters;
  bool _preventClose = false;
  std::function<void()> _closeListener;
  bool _edgeCursor = false;
  // Last: joined before the window (and its store) goes.
  PageWarmer _storeWarmer;
};

class RunnerWindowManager : public host::WindowManager {
 public:
  explicit RunnerWindowManager(RunnerWindow* window) : _window(window) {}

  void setContent(QWidget* root) override;
  void waitUntilReadyToShow(std::function<void()> then) override;
  void prepareShowSize(QSize size) override;
  void setTitleBarHidden(bool keepWindowButtons) override;
  bool isFullScreen() const override;
  void setFullScreen(bool on) override;
  bool isMaximized() const override;
  void maximize() override;
  void unmaximize() override;
  bool isMinimized() const override;
  void minimize() override;
  void restore() override;
  QSize size() const override;
  void setSize(QSize size) override;
  void setPosition(QPoint topLeft) override;
  void setMinimumSize(QSize size, qreal devicePixelRatio) override;
  void setTitle(const QString& title) override;
  void show() override;
  void focus() override;
  void startMove() override;
  void startResize(Qt::Edges edges) override;
  void setPreventClose(bool on) override;
  void setCloseListener(std::function<void()> onCloseRequested) override;
  void requestClose() override;
  void destroy() override;

 private:
  QPointer<RunnerWindow> _window;
};

// Qt gives a scaled screen's sizes in logical pixels rounded to the nearest, so a window of a
// screen's logical size can come out a device pixel larger than the screen. The largest logical
// size whose device size fits every screen that rounds to `logical` at this ratio.
QSize fittingLogicalSize(QSize logical, qreal ratio);

class RunnerScreenInfo : public host::ScreenInfo {
 public:
  host::Display primaryDisplay() const override;
  QList<host::Display> displays() const override;
  QPoint cursorScreenPoint() const override;
};

class RunnerUrlOpener : public host::UrlOpener {
 public:
  bool openUrl(const QUrl& url) override;
};

class RunnerHost : public host::Host {
 public:
  void add(const char* name, void* service) { _services.append({QString::fromLatin1(name), service}); }
  QStringList serviceNames() const override;
  void* service(const QString& name) const override;

 private:
  QList<QPair<QString, void*>> _services;
};

}  // namespace tessard::runner
