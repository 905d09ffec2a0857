#include "app/core/window_options.h"

namespace tessard::app {

QPoint centredWindowPosition(QSize window, const host::Display& primary,
                             const QList<host::Display>& displays, QPoint cursor) {
  const host::Display* target = &primary;
  for (const auto& d : displays) {
    const QRect rect(d.visiblePosition.value_or(d.frame.topLeft()), d.frame.size());
    if (rect.contains(cursor)) {
      target = &d;
      break;
    }
  }
  const QSize visible = target->visibleSize.value_or(target->frame.size());
  const QPoint origin = target->visiblePosition.value_or(QPoint(0, 0));
  return origin +
         QPoint((visible.width() - window.width()) / 2, (visible.height() - window.height()) / 2);
}

void startWindowOptions(host::WindowManager* wm, host::ScreenInfo* screens,
                        qreal devicePixelRatio) {
  if (!wm) return;
  wm->waitUntilReadyToShow([wm, screens, devicePixelRatio] {
    wm->setTitleBarHidden(true);
    if (wm->isFullScreen()) wm->setFullScreen(false);
    if (wm->isMaximized()) wm->unmaximize();
    if (wm->isMinimized()) wm->restore();
    wm->setSize(kWindowSize);
    if (screens)
      wm->setPosition(centredWindowPosition(wm->size(), screens->primaryDisplay(),
                                            screens->displays(), screens->cursorScreenPoint()));
    wm->setMinimumSize(kWindowMinimumSize, devicePixelRatio);
    wm->setTitle(QStringLiteral("Quendral Tessard"));
    wm->show();
    wm->focus();
  });
}

}  // namespace tessard::app
