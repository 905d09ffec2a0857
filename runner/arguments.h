#pragma once
// Small pure helpers of the desktop program, kept apart so they are tested without a window.

#include <QByteArray>
#include <QPoint>
#include <QSize>
#include <QStringList>

#include <optional>

namespace tessard::runner {

// Every argument after the program name, as UTF-8 texts; one that is not valid UTF-8 becomes an
// empty text in its place.
QStringList decodeArguments(int argc, const char* const* argv);

// The window edges under `pos` (window coordinates) within `border` pixels: where a frameless
// window is resized from.
Qt::Edges resizeEdgesAt(QSize window, QPoint pos, int border = 6);

// The desktop portal's org.freedesktop.appearance color-scheme as a GTK theme variant:
// 1 "dark", 2 "light"; 0 (no preference) or anything else: nothing to change.
std::optional<QByteArray> themeVariantForColorScheme(quint32 scheme);

}  // namespace tessard::runner
