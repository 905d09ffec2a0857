/*
 * Works out where the window opens and how large it is, then drives the host's window manager
 * through the start sequence. The geometry helpers depend on their arguments alone.
 * startWindowOptions feeds them from the host twice: once for an early size hint, and again with
 * fresh readings when the window is ready.
 */
#include "app/core/window_options.h"

namespace tessard::app {

// Returns a reference to `primary` or into `displays`, so both must outlive its use.
const host::Display& windowDisplay(const host::Display& primary,
                                   const QList<host::Display>& displays, QPoint cursor) {
  for (const auto& d : displays) {
    const QRect rect(d.visiblePosition.value_or(d.frame.topLeft()), d.frame.size());
    if (rect.contains(cursor)) return d;
  }
  return primary;
}

QRect visibleArea(const host::Display& display) {
  return QRect(display.visiblePosition.value_or(QPoint(0, 0)),
               display.visibleSize.value_or(display.frame.size()));
}

WindowFit fitWindow(QSize visible, QSize wanted, QSize minimum) {
  // A display that reports no usable size leaves the window as wanted.
  if (visible.isEmpty()) return {wanted, minimum};
  // Each axis shrinks alone: a visible 1280 x 720 gives size 1280 x 720 and leaves the minimum at
  // 1100 x 680.
  return {wanted.boundedTo(visible), minimum.boundedTo(visible)};
}

QPoint centredWindowPosition(QSize window, const host::Display& primary,
                             const QList<host::Display>& displays, QPoint cursor) {
  const QRect area = visibleArea(windowDisplay(primary, displays, cursor));
  // For 1380 x 780 in a 1920 x 1040 area at (0, 40), the corner is (270, 170).
  return area.topLeft() + QPoint((area.width() - window.width()) / 2,
                                 (area.height() - window.height()) / 2);
}

namespace {

WindowFit fitOnScreens(host::ScreenInfo* screens) {
  if (!screens) return {kWindowSize, kWindowMinimumSize};
  const host::Display primary = screens->primaryDisplay();
  const QPoint cursor = screens->cursorScreenPoint();
  return fitWindow(visibleArea(windowDisplay(primary, screens->displays(), cursor)).size());
}

}  // namespace

void startWindowOptions(host::WindowManager* wm, host::ScreenInfo* screens,
                        qreal devicePixelRatio) {
  if (!wm) return;
  // The size it will most likely get, while the window is made: the first frame is laid out once.
  wm->prepareShowSize(fitOnScreens(screens).size);
  // The callback keeps the raw pointers, so both host objects must still exist when it runs.
  wm->waitUntilReadyToShow([wm, screens, devicePixelRatio] {
    wm->setTitleBarHidden(true);
    if (wm->isFullScreen()) wm->setFullScreen(false);
    if (wm->isMaximized()) wm->unmaximize();
    if (wm->isMinimized()) wm->restore();
    WindowFit fit{kWindowSize, kWindowMinimumSize};
    if (screens) {
      const host::Display primary = screens->primaryDisplay();
      const QList<host::Display> displays = screens->displays();
      const QPoint cursor = screens->cursorScreenPoint();
      fit = fitWindow(visibleArea(windowDisplay(primary, displays, cursor)).size());
      wm->setSize(fit.size);
      // Centres by the size the manager reports after setSize, not the one asked for.
      wm->setPosition(centredWindowPosition(wm->size(), primary, displays, cursor));
    } else {
      wm->setSize(fit.size);
    }
    wm->setMinimumSize(fit.minimum, devicePixelRatio);
    wm->setTitle(QStringLiteral("Quendral Tessard"));
    wm->show();
    wm->focus();
  });
}

}  // namespace tessard::app
