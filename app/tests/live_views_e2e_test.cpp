// The whole app's live views against tessardd-sim, offscreen: only the views of the page on
// screen take the live stream, whichever pages were made or shown before.
#include "app/core/device_hub.h"
#include "app/core/page_visibility.h"
#include "app/pages/home/connection_screen.h"
#include "app/pages/home/home_page.h"
#include "app/pages/home/telemetry_chart.h"
#include "app/shell/app_shell.h"
#include "app/shell/sidebar.h"
#include "app/shell/tessard_app.h"
#include "app/tests/support/sim_rig.h"
#include "app/tests/support/wait.h"
#include "app/tests/support/whole_app_e2e.h"

#include <QTest>

#include <gtest/gtest.h>

namespace tessard::app {
namespace {

constexpr int kSettingsPage = kPageCount - 1;

class LiveViewsE2e : public test::WholeAppE2e {};

TEST_F(LiveViewsE2e, OnlyThePageOnScreenTakesTheStream) {
  _app = std::make_unique<TessardApp>(nullptr);
  _screen = qobject_cast<ConnectionScreen*>(_app->shell()->pageVisibility(0)->page());
  ASSERT_NE(_screen, nullptr);
  _app->resize(1380, 780);
  _app->show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(_app.get()));
  ASSERT_TRUE(simWait([&] { return _screen->phase() == DaemonPhase::connected; }))
      << _screen->error().toStdString();
  ASSERT_TRUE(simWait([&] { return _app->shell()->allPagesMade(); }));
  DeviceHub* hub = _app->hub();
  ASSERT_TRUE(simWait([&] { return hub->connectedCount() > 0; }));
  const int home = hub->streamListeners();
  EXPECT_GT(home, 0) << "the home page's chart and gate follow the stream";
  // Its sampler takes the items at its ticks, and they still come.
  EXPECT_TRUE(hub->isStreamHeld());
  const TelemetryHistory* history = _screen->home()->telemetryCard()->chart()->history();
  ASSERT_NE(history, nullptr);
  const qint64 serial = history->serial();
  EXPECT_TRUE(simWait([&] { return history->serial() > serial + 2 && history->valueCount() > 0; }));

  // The settings page shows no live value: whatever listens there listens on every page.
  _app->selectPage(kSettingsPage);
  EXPECT_TRUE(simWait([&] { return hub->streamListeners() == 0; }))
      << hub->streamListeners() << " listening on the settings page";

  // Every page in turn, then home again: what a page started, it ended when it left the screen.
  // Off the home page nothing holds the stream, so the live views there take each item at once.
  for (int i = 1; i < kPageCount; ++i) {
    _app->selectPage(i);
    test::pump();
    EXPECT_FALSE(hub->isStreamHeld()) << "page " << i;
  }
  _app->selectPage(0);
  EXPECT_TRUE(simWait([&] { return hub->streamListeners() == home; }))
      << hub->streamListeners() << " listening back on the home page, " << home << " at first";
  EXPECT_TRUE(hub->isStreamHeld());
}

}  // namespace
}  // namespace tessard::app
