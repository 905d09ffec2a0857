#pragma once
// The window options the app sets at start through the host's window manager: frameless with the
// app's own title bar, 1380 x 780 centred on the cursor's display, at least 1100 x 680, titled
// "Quendral Tessard", shown and focused. On a display whose visible area is smaller (a small
// screen, or a large scale factor), the window and its minimum shrink to that area, so the window
// opens wholly on screen with its title bar and buttons in reach.

#include "app/host/app_host.h"

namespace tessard::app {

inline constexpr QSize kWindowSize{1380, 780};
inline constexpr QSize kWindowMinimumSize{1100, 680};

// The first display whose rectangle (visible position, full size) holds `cursor`, else the
// primary display.
const host::Display& windowDisplay(const host::Display& primary,
                                   const QList<host::Display>& displays, QPoint cursor);
// A display's visible area: its visible size, or its full size when none is reported, at its
// visible position, or at (0, 0) when none is reported.
QRect visibleArea(const host::Display& display);

// The window's size and minimum in a visible area of this size: each of the wanted ones, shrunk
// in each axis to the area where it is larger.
struct WindowFit {
  QSize size;
  QSize minimum;
  bool operator==(const WindowFit&) const = default;
};
WindowFit fitWindow(QSize visible, QSize wanted = kWindowSize, QSize minimum = kWindowMinimumSize);

// Top-left corner that centres a window of `window` size in the visible area of windowDisplay().
QPoint centredWindowPosition(QSize window, const host::Display& primary,
                             const QList<host::Display>& displays, QPoint cursor);

// Starts the sequence once the window is ready to be shown; returns at once.
void startWindowOptions(host::WindowManager* windowManager, host::ScreenInfo* screens,
                        qreal devicePixelRatio);

}  // namespace tessard::app
