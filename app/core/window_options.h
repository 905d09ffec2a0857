#pragma once
// The window options the app sets at start through the host's window manager: frameless with the
// app's own title bar, 1380 x 780 centred on the cursor's display, at least 1100 x 680, titled
// "Quendral Tessard", shown and focused.

#include "app/host/app_host.h"

namespace tessard::app {

inline constexpr QSize kWindowSize{1380, 780};
inline constexpr QSize kWindowMinimumSize{1100, 680};

// Top-left corner that centres a window of `window` size in the visible area of the first display
// whose rectangle (visible position, full size) holds `cursor`, else of the primary display.
QPoint centredWindowPosition(QSize window, const host::Display& primary,
                             const QList<host::Display>& displays, QPoint cursor);

// Starts the sequence once the window is ready to be shown; returns at once.
void startWindowOptions(host::WindowManager* windowManager, host::ScreenInfo* screens,
                        qreal devicePixelRatio);

}  // namespace tessard::app
