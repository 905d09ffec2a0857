// main() of every app test program: offscreen Qt, a private configuration folder per run (so
// preference tests never touch the user's), the dark theme on the application as the shell puts it
// at its start, then GoogleTest.
#include "app/core/theme.h"

#include <QApplication>
#include <QDir>
#include <QTemporaryDir>

#include <gtest/gtest.h>

int main(int argc, char** argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QTemporaryDir config;
  qputenv("XDG_CONFIG_HOME", QDir(config.path()).absolutePath().toUtf8());
  ::testing::InitGoogleTest(&argc, argv);
  QApplication app(argc, argv);
  tessard::app::Theme::instance().applyToApplication();
  return RUN_ALL_TESTS();
}
