// main() of every app test program: offscreen Qt, a private configuration folder per run (so
// preference tests never touch the user's), the dark theme on the application as the shell puts it
// at its start, then GoogleTest; under the address sanitizer, freed memory filled.
#include "app/core/theme.h"

#include <QApplication>
#include <QDir>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#if defined(__SANITIZE_ADDRESS__)
#define TESSARD_ADDRESS_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TESSARD_ADDRESS_SANITIZER 1
#endif
#endif

#ifdef TESSARD_ADDRESS_SANITIZER
// Under the address sanitizer, freed memory is filled: a read of it inside a library built
// without the sanitizer (Qt reading a string whose list was freed) then fails too, where it would
// otherwise find the old bytes and pass.
extern "C" const char* __asan_default_options() { return "max_free_fill_size=4096"; }
#endif

int main(int argc, char** argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QTemporaryDir config;
  qputenv("XDG_CONFIG_HOME", QDir(config.path()).absolutePath().toUtf8());
  ::testing::InitGoogleTest(&argc, argv);
  QApplication app(argc, argv);
  tessard::app::Theme::instance().applyToApplication();
  return RUN_ALL_TESTS();
}
