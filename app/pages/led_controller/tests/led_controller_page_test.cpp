// The LED controller page as a person sees it: the summary, a disabled port's dimmed settings
// and buttons, the running test's filled button, and screenshots in both themes.
#include "app/pages/led_controller/led_controller_page.h"

#include "app/core/fake_connection.h"
#include "app/core/theme.h"
#include "app/tests/support/theme_shots.h"
#include "app/widgets/device_controls.h"
#include "l10n/app_localizations.h"

#include <QCheckBox>
#include <QLocale>
#include <QPushButton>
#include <QTest>
#include <QVBoxLayout>

#include <gtest/gtest.h>

namespace tessard::app {
namespace {

void pump() {
  for (int i = 0; i < 5; ++i) QCoreApplication::processEvents();
}

TEST(LedGrid, CardWidth) {
  EXPECT_DOUBLE_EQ(ledPortCardWidth(1048, 4), 250);
  EXPECT_DOUBLE_EQ(ledPortCardWidth(4000, 4), 420);
  EXPECT_DOUBLE_EQ(ledPortCardWidth(20, 4), 0);
}

TEST(LedPage, DisabledPortRunningTestAndScreenshots) {
  AppLocalizations::setCurrent(std::shared_ptr<const AppLocalizations>(lookupAppLocalizations(QLocale("en"))));
  ManualClock clock;
  FakeConnection fake;
  v1::CommandReply ok;
  ok.set_ok(true);
  fake.setReply(TessardMethod::ApplyConfig, ok);
  fake.setReply(TessardMethod::TestLeds, ok);
  fake.setReply(TessardMethod::GetConfig, v1::ConfigReply());
  fake.setReply(TessardMethod::ListProfiles, v1::ProfileList());
  DeviceHub hub;
  hub.attach(&fake, "test");
  auto sub = fake.heldCall(TessardMethod::Subscribe);
  QWidget host;  // the shell's window around the page
  auto* v = new QVBoxLayout(&host);
  v->setContentsMargins(0, 0, 0, 0);
  auto* page = new LedControllerPage(&hub, &host, clock.factory());
  v->addWidget(page);
  v1::DeviceUpdate u;
  auto* p = u.add_devices();
  p->set_model_id("led");
  p->set_group("led_controller");
  p->set_display_name("LED Controller");
  p->set_connected(true);
  sub->push(u);
  pump();
  ASSERT_TRUE(page->gate()->connected());
  EXPECT_EQ(page->summaryText(), "SimHub LED Strip: 160");
  host.resize(test::pageSizeIn(test::kShotWindowSizes[0]));
  host.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&host));

  page->card(1)->enabledSwitch()->click();
  EXPECT_EQ(page->summaryText(), "SimHub LED Strip: 120");
  EXPECT_DOUBLE_EQ(page->card(1)->settingsOpacity(), 0.45);
  EXPECT_FALSE(page->card(1)->settings()->isEnabled());
  EXPECT_FALSE(page->card(1)->patternButton(3)->isEnabled());
  page->card(0)->patternButton(3)->click();
  pump();
  EXPECT_TRUE(page->card(0)->patternButton(3)->property("marked").toBool());
  const auto& req = fake.lastRequest<v1::TestLedsRequest>(TessardMethod::TestLeds);
  EXPECT_EQ(req.port(), 0u);
  EXPECT_EQ(req.pattern(), 3u);
  EXPECT_EQ(req.duration_ms(), 10000u);

  test::shootThemes(&host, QStringLiteral("led_controller"));
  clock.advance(std::chrono::milliseconds(10000));
  pump();
  EXPECT_FALSE(page->card(0)->patternButton(3)->property("marked").toBool());
}

}  // namespace
}  // namespace tessard::app
