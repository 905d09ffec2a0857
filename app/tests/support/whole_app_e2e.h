#pragma once
// The whole app (TessardApp, as the desktop program runs it) against tessardd-sim on the demo
// scenario, in English with the app's pictures: the fixture of the end-to-end tests of the whole
// app. A test, or a fixture's own SetUp after this one's, makes _app and points _screen at its
// start screen; TearDown lets the start screen end what it started before the app goes.
//
//   class MyE2e : public test::WholeAppE2e {
//     void SetUp() override {
//       WholeAppE2e::SetUp();
//       if (IsSkipped() || HasFatalFailure()) return;
//       _app = std::make_unique<TessardApp>(nullptr);
//       _screen = qobject_cast<ConnectionScreen*>(_app->shell()->page(0));
//     }
//   };

#include "app/core/theme.h"
#include "app/pages/home/connection_screen.h"
#include "app/pages/home/home_page.h"
#include "app/shell/tessard_app.h"
#include "app/tests/support/language.h"
#include "app/tests/support/sim_rig.h"

#include <gtest/gtest.h>

#include <memory>

namespace tessard::app::test {

// The shell stack's pages the whole-app tests pick by index.
inline constexpr int kHomePage = 0;
inline constexpr int kPedalsPage = 1;
inline constexpr int kHandbrakePage = 2;
inline constexpr int kLastDevicePage = 6;

class WholeAppE2e : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    useEnglish();
    useAssetsFrom(QStringLiteral(TESSARD_SOURCE_DIR "/app/assets"));
  }
  void SetUp() override {
    if (!SimRig::simBuilt())
      GTEST_SKIP() << "tessardd-sim is not built: " << SimRig::simPath().toStdString();
    const QString error = _rig.useScenario(SimRig::demoScenario());
    ASSERT_TRUE(error.isEmpty()) << error.toStdString();
  }
  void TearDown() override {
    if (_screen) {
      bool done = false;
      _screen->state().teardown([&] { done = true; });
      simWait([&] { return done; });
    }
    _app.reset();
  }
  // The text of the home page's status chip of that object name.
  QString chip(const char* name) const {
    return _screen->home()->findChild<StatusChip*>(name)->text();
  }

  SimRig _rig;
  std::unique_ptr<TessardApp> _app;
  ConnectionScreen* _screen = nullptr;
};

}  // namespace tessard::app::test
