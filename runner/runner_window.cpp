#include "runner/runner_window.h"

#include "runner/arguments.h"

#include <QApplication>
#include <QBackingStore>
#include <QCloseEvent>
#include <QCursor>
#include <QDesktopServices>
#include <QMouseEvent>
#include <QScreen>
#include <QTimer>
#include <QVBoxLayout>
#include <QWindow>
#include <QtGui/qguiapplication_platform.h>

#include <xcb/xcb.h>

#include <algorithm>
#include <cmath>

namespace tessard::runner {

RunnerWindow::RunnerWindow() {
  setWindowFlag(Qt::FramelessWindowHint);
  setWindowTitle(QStringLiteral("quendral_tessard"));
  setGeometry(10, 10, 1280, 720);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  // The app sets the window's size and minimum itself (smaller than its content's on a small
  // screen): the content does not hold the window to its own minimum.
  layout->setSizeConstraint(QLayout::SetNoConstraint);
  // The content covers the window and paints its own background: a fill of the window's own
  // beneath it would only be painted over (at scale 2, 16 MB at the first frame, and the whole
  // page at each page switch).
  setAttribute(Qt::WA_OpaquePaintEvent);
  // The native window exists from the start (hidden), so the theme property and the resize
  // edges can be set up before the first show.
  create();
  if (windowHandle()) windowHandle()->installEventFilter(this);
}

void RunnerWindow::prepareShowSize(QSize size) {
  if (_firstFrame || isVisible() || size.isEmpty()) return;
  _storeWarmer.finish();
  resize(size);
  // The store made now at the window's size; the first paint finds it in place.
  QBackingStore* store = backingStore();
  if (!store) return;
  store->resize(this->size());
  // Its memory faulted in meanwhile, off this thread: the first paint writes every pixel of it.
  // Between a begin and an end of painting nothing (an empty region), the store tells its
  // picture at every scale: at a scale factor other than 1 that picture is made only then.
  store->beginPaint(QRegion());
  QPaintDevice* device = store->paintDevice();
  if (device && device->devType() == QInternal::Image) {
    const auto* image = static_cast<const QImage*>(device);
    _storeWarmer.start(const_cast<uchar*>(image->constBits()),
                       static_cast<std::size_t>(image->sizeInBytes()));
  }
  store->endPaint();
  // Sent now, so that the display server makes its side of the store (a picture of the window's
  // size it clears) while the content is built, not when the window is shown.
  if (auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>())
    if (xcb_connection_t* c = x11->connection()) xcb_flush(c);
}

void RunnerWindow::setContent(QWidget* root) {
  if (_content) {
    layout()->removeWidget(_content);
    _content->deleteLater();
  }
  _content = root;
  if (!root) return;
  layout()->addWidget(root);
  if (!_firstFrame && !_firstFramePending) {
    _firstFramePending = true;
    QTimer::singleShot(0, this, [this] { renderFirstFrame(); });
  }
}

void RunnerWindow::renderFirstFrame() {
  _firstFramePending = false;
  if (_firstFrame || !_content) return;
  // Rendering polishes, lays out and paints the whole tree even while the window is hidden. Into
  // one pixel: every widget paints once (its text laid out, its glyphs and pictures made), all
  // but that pixel clipped away, and no picture of the window's size is made, whose fresh memory
  // would cost more than the painting; the shown frame paints into the window's own.
  layout()->activate();
  QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
  QImage sink(1, 1, QImage::Format_ARGB32_Premultiplied);
  sink.setDevicePixelRatio(devicePixelRatioF());
  render(&sink, QPoint(), QRegion(rect()));
  _firstFrame = true;
  // The waiters size and show the window.
  _storeWarmer.finish();
  auto waiters = std::move(_firstFrameWaiters);
  _firstFrameWaiters.clear();
  for (auto& w : waiters) w();
  if (!isVisible()) {
    show();
    raise();
    activateWindow();
  }
}

void RunnerWindow::setVisible(bool visible) {
  // Nothing paints into the store while its pages are being faulted in.
  if (visible) _storeWarmer.finish();
  QWidget::setVisible(visible);
  if (!visible) return;
  // Showing a tree invalidates every layout in it and queues a repaint of every widget. Taken in
  // now, both fold into the first exposed paint; left queued, they would lay out and paint the
  // whole window a second time as soon as the first frame is out.
  QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
  QCoreApplication::sendPostedEvents(nullptr, QEvent::UpdateLater);
}

void RunnerWindow::whenFirstFrame(std::function<void()> then) {
  if (_firstFrame) {
    then();
    return;
  }
  _firstFrameWaiters.push_back(std::move(then));
}

void RunnerWindow::closeEvent(QCloseEvent* event) {
  if (!_preventClose) {
    event->accept();
    return;
  }
  event->ignore();
  if (_closeListener) _closeListener();
}

bool RunnerWindow::eventFilter(QObject* watched, QEvent* event) {
  if (watched != windowHandle()) return false;
  const auto type = event->type();
  if (type != QEvent::MouseMove && type != QEvent::MouseButtonPress) return false;
  auto* mouse = static_cast<QMouseEvent*>(event);
  const bool free = !(windowState() & (Qt::WindowMaximized | Qt::WindowFullScreen));
  const Qt::Edges edges = free ? resizeEdgesAt(size(), mouse->position().toPoint()) : Qt::Edges();
  if (type == QEvent::MouseMove && mouse->buttons() == Qt::NoButton) {
    if (edges) {
      const bool diagonalA = edges == (Qt::LeftEdge | Qt::TopEdge) || edges == (Qt::RightEdge | Qt::BottomEdge);
      const bool diagonalB = edges == (Qt::RightEdge | Qt::TopEdge) || edges == (Qt::LeftEdge | Qt::BottomEdge);
      const bool horizontal = edges & (Qt::LeftEdge | Qt::RightEdge);
      setCursor(diagonalA ? Qt::SizeFDiagCursor
                : diagonalB ? Qt::SizeBDiagCursor
                : horizontal ? Qt::SizeHorCursor
                             : Qt::SizeVerCursor);
      _edgeCursor = true;
    } else if (_edgeCursor) {
      unsetCursor();
      _edgeCursor = false;
    }
    return false;
  }
  if (type == QEvent::MouseButtonPress && mouse->button() == Qt::LeftButton && edges) {
    if (windowHandle()->startSystemResize(edges)) return true;
  }
  return false;
}

// --- window management ---

void RunnerWindowManager::setContent(QWidget* root) {
  if (_window) _window->setContent(root);
}

void RunnerWindowManager::waitUntilReadyToShow(std::function<void()> then) {
  if (_window) _window->whenFirstFrame(std::move(then));
}

void RunnerWindowManager::prepareShowSize(QSize size) {
  if (_window) _window->prepareShowSize(size);
}

void RunnerWindowManager::setTitleBarHidden(bool) {
  // The window is frameless from its creation: the app draws its own title bar and buttons.
}

bool RunnerWindowManager::isFullScreen() const { return _window && _window->isFullScreen(); }

void RunnerWindowManager::setFullScreen(bool on) {
  if (!_window) return;
  if (on) _window->showFullScreen();
  else if (_window->isFullScreen()) _window->showNormal();
}

bool RunnerWindowManager::isMaximized() const { return _window && _window->isMaximized(); }

void RunnerWindowManager::maximize() {
  if (_window) _window->showMaximized();
}

void RunnerWindowManager::unmaximize() {
  if (_window && _window->isMaximized()) _window->showNormal();
}

bool RunnerWindowManager::isMinimized() const { return _window && _window->isMinimized(); }

void RunnerWindowManager::minimize() {
  if (_window) _window->showMinimized();
}

void RunnerWindowManager::restore() {
  if (_window && _window->isMinimized()) _window->showNormal();
}

QSize RunnerWindowManager::size() const { return _window ? _window->size() : QSize(); }

void RunnerWindowManager::setSize(QSize size) {
  if (_window) _window->resize(size);
}

void RunnerWindowManager::setPosition(QPoint topLeft) {
  // A Wayland compositor places windows itself.
  if (!_window || QGuiApplication::platformName() == QLatin1String("wayland")) return;
  _window->move(topLeft);
}

void RunnerWindowManager::setMinimumSize(QSize size, qreal) {
  // Sizes here are logical pixels already; Qt converts for the screen.
  if (_window) _window->setMinimumSize(size);
}

void RunnerWindowManager::setTitle(const QString& title) {
  if (_window) _window->setWindowTitle(title);
}

void RunnerWindowManager::show() {
  if (!_window) return;
  _window->show();
  _window->raise();
}

void RunnerWindowManager::focus() {
  if (!_window) return;
  _window->activateWindow();
  _window->raise();
}

void RunnerWindowManager::startMove() {
  if (_window && _window->windowHandle()) _window->windowHandle()->startSystemMove();
}

void RunnerWindowManager::startResize(Qt::Edges edges) {
  if (_window && _window->windowHandle() && edges) _window->windowHandle()->startSystemResize(edges);
}

void RunnerWindowManager::setPreventClose(bool on) {
  if (_window) _window->setPreventClose(on);
}

void RunnerWindowManager::setCloseListener(std::function<void()> onCloseRequested) {
  if (_window) _window->setCloseListener(std::move(onCloseRequested));
}

void RunnerWindowManager::requestClose() {
  if (_window) _window->close();
}

void RunnerWindowManager::destroy() {
  if (!_window) return;
  RunnerWindow* window = _window;
  _window = nullptr;
  window->setPreventClose(false);
  window->setCloseListener({});
  window->hide();
  window->deleteLater();
  QCoreApplication::quit();
}

// --- screens, links, registry ---

QSize fittingLogicalSize(QSize logical, qreal ratio) {
  if (ratio <= 0) return logical;
  // A length L rounds from device lengths of at least (L - 0.5) * ratio; a window of length W
  // takes W * ratio rounded.
  auto fit = [ratio](int length) {
    const int least = static_cast<int>(std::ceil((length - 0.5) * ratio - 1e-9));
    int w = static_cast<int>(std::floor(least / ratio));
    while (w > 0 && qRound(w * ratio) > least) --w;
    return std::max(w, 0);
  };
  return {fit(logical.width()), fit(logical.height())};
}

static host::Display toDisplay(const QScreen* screen) {
  host::Display d;
  if (!screen) return d;
  d.frame = screen->geometry();
  const QRect work = screen->availableGeometry();
  d.visiblePosition = work.topLeft();
  d.visibleSize = fittingLogicalSize(work.size(), screen->devicePixelRatio());
  return d;
}

host::Display RunnerScreenInfo::primaryDisplay() const { return toDisplay(QGuiApplication::primaryScreen()); }

QList<host::Display> RunnerScreenInfo::displays() const {
  QList<host::Display> out;
  for (const QScreen* s : QGuiApplication::screens()) out << toDisplay(s);
  return out;
}

QPoint RunnerScreenInfo::cursorScreenPoint() const { return QCursor::pos(); }

bool RunnerUrlOpener::openUrl(const QUrl& url) { return QDesktopServices::openUrl(url); }

QStringList RunnerHost::serviceNames() const {
  QStringList names;
  for (const auto& s : _services) names << s.first;
  return names;
}

void* RunnerHost::service(const QString& name) const {
  for (const auto& s : _services)
    if (s.first == name) return s.second;
  return nullptr;
}

}  // namespace tessard::runner

#include "moc_runner_window.cpp"
