// The app's start against tessardd-sim, offscreen: the root starts the service before it builds
// any view, the window shows the start screen while the service comes up and then the connected
// home page, and the pages not shown first are made only after that.
#include "app/core/device_hub.h"
#include "app/core/page_visibility.h"
#include "app/core/theme.h"
#include "app/pages/home/connection_screen.h"
#include "app/pages/home/home_page.h"
#include "app/shell/app_shell.h"
#include "app/shell/sidebar.h"
#include "app/shell/tessard_app.h"
#include "app/tests/support/language.h"
#include "app/tests/support/sim_rig.h"
#include "app/tests/support/whole_app_e2e.h"

#include <QElapsedTimer>
#include <QStackedWidget>
#include <QTest>

#include <gtest/gtest.h>

namespace tessard::app {
namespace {

class StartOrderE2e : public test::WholeAppE2e {
 protected:
  bool chipShown(const char* name) const {
    return _screen->home()->findChild<StatusChip*>(name)->isVisible();
  }
  int pagesMade() const {
    int made = 0;
    for (int i = 0; i < kPageCount; ++i)
      made += _app->shell()->pageVisibility(i)->page() != nullptr;
    return made;
  }
};

TEST_F(StartOrderE2e, TheStartScreenThenTheConnectedHomePageThenThePages) {
  // Started before the shell's own second, so it never reads less than that one.
  QElapsedTimer sinceMade;
  sinceMade.start();
  _app = std::make_unique<TessardApp>(nullptr);
  // No turn of the event loop yet: the service runs, the start screen is the one page made.
  _screen = qobject_cast<ConnectionScreen*>(_app->shell()->pageVisibility(0)->page());
  ASSERT_NE(_screen, nullptr);
  EXPECT_EQ(_screen->phase(), DaemonPhase::starting);
  EXPECT_NE(_screen->state().daemon().processId(), 0);
  EXPECT_EQ(pagesMade(), 1);

  // What each turn of the phase finds made: the pages wait for the connected frame, unless the
  // shell's own second has passed first (a slow service: it makes them then by itself).
  struct Seen {
    DaemonPhase phase;
    int made;
    qint64 ms;
  };
  std::vector<Seen> seen;
  QObject::connect(&_screen->state(), &ConnectionBringUp::changed, _app.get(), [&] {
    seen.push_back({_screen->phase(), pagesMade(), sinceMade.elapsed()});
  });

  _app->resize(1380, 780);
  _app->show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(_app.get()));
  // The first frame is the start screen's, saying the service is on its way.
  EXPECT_EQ(_app->selectedPage(), 0);
  EXPECT_EQ(_app->shell()->stack()->currentWidget(), _app->shell()->pageVisibility(0));
  EXPECT_TRUE(_screen->isVisible());
  if (_screen->phase() == DaemonPhase::starting) {
    EXPECT_TRUE(chipShown("phaseChip"));
    EXPECT_EQ(chip("phaseChip"), "Starting daemon…");
  }

  ASSERT_TRUE(simWait([&] { return _screen->phase() == DaemonPhase::connected; }))
      << _screen->error().toStdString();
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back().phase, DaemonPhase::connected);
  for (const Seen& s : seen) {
    if (s.ms < 1000) {
      EXPECT_EQ(s.made, 1) << "a page made before the connected frame, in phase " << int(s.phase);
    }
  }
  // The connected home page: the rig's devices counted, the phase chip gone.
  ASSERT_TRUE(simWait([&] { return _app->hub()->connectedCount() > 0; }));
  const int devices = _app->hub()->connectedCount();
  EXPECT_TRUE(simWait([&] {
    return chip("devicesChip") == QStringLiteral("%1 devices connected").arg(devices);
  })) << chip("devicesChip").toStdString();
  EXPECT_FALSE(chipShown("phaseChip"));
  EXPECT_FALSE(chipShown("errorChip"));
  EXPECT_EQ(_app->selectedPage(), 0);

  // Then the others, one per turn, without anyone asking for them.
  for (int i = 1; i < kPageCount; ++i)
    EXPECT_TRUE(simWait([&] { return _app->shell()->pageVisibility(i)->page() != nullptr; })) << i;
  EXPECT_TRUE(_app->shell()->allPagesMade());
  EXPECT_EQ(_app->selectedPage(), 0);
}

}  // namespace
}  // namespace tessard::app
