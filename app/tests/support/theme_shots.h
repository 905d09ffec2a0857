#pragma once
// Screenshots of views as the app shows them. The theme goes on the application the way the shell
// puts it there (palette, font, style sheet), then each view is grabbed in each theme and each
// window size into the build's screenshot folder and compared with the committed picture of the
// same name in app/tests/screenshots/ (see app/tests/README.md):
//
//   // pedals_connected_dark_1380x780.png, ..._light_1100x680.png
//   test::shootThemes(page, QStringLiteral("pedals_connected"));
//   test::forEachShot([&](const test::Shot& s) {  // several pictures per shot
//     host.resize(test::pageSizeIn(s.window));
//     test::saveShot(test::grabShown(&host), "button_box_led_" + s.tag);
//   });

#include "app/core/theme.h"

#include <QPixmap>
#include <QSize>
#include <QString>

#include <array>
#include <functional>

class QWidget;

namespace tessard::app::test {

// The window sizes every view is looked at in: the default and the smallest.
inline const std::array<QSize, 2> kShotWindowSizes{QSize(1380, 780), QSize(1100, 680)};

// The part of a window a page gets in the shell: the window less the sidebar, the title bar and
// their dividers.
QSize pageSizeIn(QSize window);

// Sets the mode and puts the theme on the application as the shell does (Theme::setMode alone
// changes nothing when the mode is already the one set).
void useTheme(ThemeMode mode);

// "dark" or "light".
QString themeTag(ThemeMode mode);

struct Shot {
  ThemeMode mode;
  QSize window;
  QString tag;  // "dark_1380x780"
};

// Runs `take` once per theme and window size with that theme applied, dark first; the dark theme is
// applied again afterwards.
void forEachShot(const std::function<void(const Shot&)>& take);
// The same per theme alone, for views shown at one size.
void forEachTheme(const std::function<void(ThemeMode)>& take);

// Runs the pending layout and paint events.
void settle();
// The view as it is on screen once pending layout and paint events are done.
QPixmap grabShown(QWidget* view);

// Writes the picture as <name>.png under the build's screenshot folder (name may hold a subfolder)
// and, where app/tests/screenshots/<name>.png exists, records a failure unless the two are the
// same pixel for pixel; a failure names the differing pixels and leaves <name>.diff.png beside the
// picture. With TESSARD_REDRAW_SHOTS=1 a differing committed picture is overwritten instead.
bool saveShot(const QPixmap& picture, const QString& name);
// Writes the picture only, for views whose picture cannot repeat (live data); say why at the call.
bool saveUncomparedShot(const QPixmap& picture, const QString& name);

// The common case: per shot, `fit` sizes the view for the window (by default it is resized to the
// page size in that window), then the view is grabbed into <name>_<tag>.png.
void shootThemes(QWidget* view, const QString& name,
                 const std::function<void(QSize window)>& fit = {});

}  // namespace tessard::app::test
