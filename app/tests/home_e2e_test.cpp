// The home page against tessardd-sim, offscreen: the scripted pedals fill the chart, the device
// chip counts the demo rig, a gear set through the control pipe moves the gate's marker,
// unplugging the pedals dims their legend, and a missing service shows the error with Retry.
#include "app/core/device_hub.h"
#include "app/core/grpc_transport.h"
#include "app/core/theme.h"
#include "app/pages/home/connection_screen.h"
#include "app/pages/home/home_page.h"
#include "app/pages/home/shifter_gate.h"
#include "app/pages/home/telemetry_chart.h"
#include "app/tests/support/language.h"
#include "app/tests/support/sim_rig.h"
#include "app/tests/support/theme_shots.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QPushButton>

#include <gtest/gtest.h>

namespace tessard::app {
namespace {

class HomeE2e : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { test::useEnglish(); }
  void SetUp() override {
    if (!SimRig::simBuilt())
      GTEST_SKIP() << "tessardd-sim is not built: " << SimRig::simPath().toStdString();
    Theme::instance().setMode(ThemeMode::dark);
    qputenv("TESSARDD_PATH", SimRig::simPath().toUtf8());
  }
  void TearDown() override {
    if (_screen) {
      bool done = false;
      _screen->state().teardown([&] { done = true; });
      simWait([&] { return done; });
      _screen.reset();
    }
  }
  void useScenario() {
    QJsonObject scenario = SimRig::demoScenario();
    ASSERT_FALSE(scenario.isEmpty());
    // The rig this test counts on: the demo's devices without its unscripted analogue handbrake,
    // which would be the first handbrake shown and never moves.
    QJsonArray devices;
    for (const QJsonValue& d : scenario["devices"].toArray())
      if (d.toObject()["model"].toString() != QLatin1String("handbrake_dac")) devices.append(d);
    scenario["devices"] = devices;
    const QString error = _rig.useScenario(scenario);
    ASSERT_TRUE(error.isEmpty()) << error.toStdString();
  }
  void makeScreen() {
    _screen = std::make_unique<ConnectionScreen>(_rig.hub(), nullptr, grpcConnectionFactory());
    _screen->resize(1380 - 79, 780 - 41);
    _screen->show();
  }
  bool control(const QByteArray& line) { return _rig.control(line); }
  HomePage* home() { return _screen->home(); }
  QString chip(const char* name) { return home()->findChild<StatusChip*>(name)->text(); }

  SimRig _rig;
  std::unique_ptr<ConnectionScreen> _screen;
};

TEST_F(HomeE2e, TheSimulatedRigMoves) {
  ASSERT_NO_FATAL_FAILURE(useScenario());
  makeScreen();
  ASSERT_TRUE(simWait([&] { return _screen->phase() == DaemonPhase::connected; }))
      << _screen->error().toStdString();
  EXPECT_TRUE(simWait([&] { return chip("devicesChip") == "7 devices connected"; }))
      << chip("devicesChip").toStdString();
  EXPECT_TRUE(simWait([&] { return home()->footerTexts().value(4) == "App version 3.1.4"; }));

  // The chart fills from the right with the scripted pedals.
  TelemetryCard* card = home()->telemetryCard();
  ASSERT_TRUE(simWait([&] { return home()->telemetry()->history()->length() > 40; }));
  EXPECT_GT(home()->telemetry()->history()->valueCount(), 0);
  EXPECT_TRUE(card->pill()->live());
  EXPECT_TRUE(card->legend(TelemetryAxis::throttle)->present());
  EXPECT_TRUE(card->legend(TelemetryAxis::handbrake)->present());
  EXPECT_FALSE(chartSeries(*chartPlotRect(card->chart()->size()), *home()->telemetry()->history(),
                           TelemetryAxis::throttle)
                   .empty());

  // A gear through the control pipe moves the marker.
  ShifterGateView* gate = home()->shifterCard()->gate();
  ASSERT_TRUE(simWait([&] { return gate->state().live; }));
  ASSERT_TRUE(control(R"(input shifter_h {"shifter": {"gear": 5}})"));
  EXPECT_TRUE(simWait([&] { return gate->shownGear() == GearPosition::g5; }));
  // Uncompared: the chart holds whatever the service's clock sampled.
  test::saveUncomparedShot(_screen->grab(), QStringLiteral("home_sim_dark_1380x780"));

  // Unplugged pedals: their three legend entries dim, the handbrake stays.
  ASSERT_TRUE(control("unplug pedals_dac"));
  EXPECT_TRUE(simWait([&] { return !card->legend(TelemetryAxis::throttle)->present(); }));
  EXPECT_FALSE(card->legend(TelemetryAxis::brake)->present());
  EXPECT_FALSE(card->legend(TelemetryAxis::clutch)->present());
  EXPECT_TRUE(card->legend(TelemetryAxis::handbrake)->present());
  EXPECT_TRUE(simWait([&] { return chip("devicesChip") == "6 devices connected"; }));
}

TEST_F(HomeE2e, AMissingServiceShowsTheErrorAndRetry) {
  qputenv("TESSARDD_PATH", _rig.path("no-such-tessardd").toUtf8());
  makeScreen();
  ASSERT_TRUE(simWait([&] { return _screen->phase() == DaemonPhase::error; }));
  auto* errorChip = home()->findChild<StatusChip*>("errorChip");
  EXPECT_TRUE(errorChip->isVisible());
  EXPECT_TRUE(errorChip->toolTip().contains("no-such-tessardd"));
  auto* retry = home()->findChild<QPushButton*>("retryButton");
  ASSERT_TRUE(retry->isVisible());
  // Retry runs the start again: with the service in place it connects.
  ASSERT_NO_FATAL_FAILURE(useScenario());
  retry->click();
  EXPECT_FALSE(errorChip->isVisible());
  EXPECT_TRUE(simWait([&] { return _screen->phase() == DaemonPhase::connected; }))
      << _screen->error().toStdString();
}

}  // namespace
}  // namespace tessard::app
