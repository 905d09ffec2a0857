#include "app/tests/support/theme_shots.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QWidget>

#include <gtest/gtest.h>

namespace tessard::app::test {
namespace {

// Sidebar 78 px and title bar 40 px, each with its 1 px divider.
constexpr QSize kShellFrame(78 + 1, 40 + 1);

void settle() {
  // Layout requests and repaints post further events; a few rounds let them all run.
  for (int i = 0; i < 5; ++i) QCoreApplication::processEvents();
}

}  // namespace

QSize pageSizeIn(QSize window) { return window - kShellFrame; }

void useTheme(ThemeMode mode) {
  Theme& theme = Theme::instance();
  theme.setMode(mode);
  theme.applyToApplication();
}

QString themeTag(ThemeMode mode) {
  return mode == ThemeMode::dark ? QStringLiteral("dark") : QStringLiteral("light");
}

void forEachTheme(const std::function<void(ThemeMode)>& take) {
  for (ThemeMode mode : {ThemeMode::dark, ThemeMode::light}) {
    useTheme(mode);
    settle();
    take(mode);
  }
  useTheme(ThemeMode::dark);
  settle();
}

void forEachShot(const std::function<void(const Shot&)>& take) {
  forEachTheme([&](ThemeMode mode) {
    for (QSize window : kShotWindowSizes)
      take(Shot{mode, window, QStringLiteral("%1_%2x%3").arg(themeTag(mode)).arg(window.width()).arg(window.height())});
  });
}

QPixmap grabShown(QWidget* view) {
  settle();
  return view->grab();
}

bool saveShot(const QPixmap& picture, const QString& name) {
  const QString file = QStringLiteral(TESSARD_SCREENSHOT_DIR "/") + name + QStringLiteral(".png");
  QDir().mkpath(QFileInfo(file).absolutePath());
  const bool saved = picture.save(file);
  EXPECT_TRUE(saved) << file.toStdString();
  return saved;
}

void shootThemes(QWidget* view, const QString& name, const std::function<void(QSize window)>& fit) {
  forEachShot([&](const Shot& shot) {
    if (fit)
      fit(shot.window);
    else
      view->resize(pageSizeIn(shot.window));
    saveShot(grabShown(view), name + QLatin1Char('_') + shot.tag);
  });
}

}  // namespace tessard::app::test
