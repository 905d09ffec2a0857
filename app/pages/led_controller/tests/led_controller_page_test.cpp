// The LED controller page as a person sees it: the summary, a disabled port's dimmed settings
// and buttons, the running test's filled button, the port and direction switches by click, Space
// and an assistive Toggle, profile loads and Reset that move them without acting, a test whose
// call fails, and screenshots in both themes.
#include "app/pages/led_controller/led_controller_page.h"

#include "app/core/theme.h"
#include "app/tests/support/checkable_ways.h"
#include "app/tests/support/device_page_rig.h"
#include "app/tests/support/language.h"
#include "app/tests/support/replies.h"
#include "app/tests/support/theme_shots.h"
#include "app/tests/support/wait.h"
#include "app/widgets/device_gate.h"
#include "app/widgets/device_toolbar.h"
#include "app/widgets/message_bar.h"
#include "app/widgets/profile_toolbar.h"

#include <QCheckBox>
#include <QPushButton>
#include <QTest>
#include <QVBoxLayout>

#include <gtest/gtest.h>

namespace tessard::app {
namespace {

// Covers the plain division, the upper cap and a width smaller than the three 16 px gaps.
TEST(LedGrid, CardWidth) {
  EXPECT_DOUBLE_EQ(ledPortCardWidth(1048, 4), 250);
  EXPECT_DOUBLE_EQ(ledPortCardWidth(4000, 4), 420);
  EXPECT_DOUBLE_EQ(ledPortCardWidth(20, 4), 0);
}

// Walks one page from connection through a disabled port to a test that runs out, taking the
// screenshots while the button is filled.
TEST(LedPage, DisabledPortRunningTestAndScreenshots) {
  test::useEnglish();
  // Locals are destroyed in reverse order: host and its page go first, then the hub, the fake
  // service and the clock they use.
  ManualClock clock;
  FakeConnection fake;
  const v1::CommandReply ok = test::command(true);
  fake.setReply(TessardMethod::ApplyConfig, ok);
  fake.setReply(TessardMethod::TestLeds, ok);
  // An empty reply carries no port settings, so the page stays on its defaults.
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
  test::pump();
  ASSERT_TRUE(page->gate()->connected());
  // Four default ports of 40 LEDs.
  EXPECT_EQ(page->summaryText(), "SimHub LED Strip: 160");
  host.resize(test::pageSizeIn(test::kShotWindowSizes[0]));
  host.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&host));

  page->card(1)->enabledSwitch()->click();
  // The disabled port's 40 no longer count: 160 − 40.
  EXPECT_EQ(page->summaryText(), "SimHub LED Strip: 120");
  EXPECT_DOUBLE_EQ(page->card(1)->settingsOpacity(), 0.45);
  EXPECT_FALSE(page->card(1)->settings()->isEnabled());
  EXPECT_FALSE(page->card(1)->patternButton(3)->isEnabled());
  // Cards count from 0 and patterns from 1, which is also how the request carries them.
  page->card(0)->patternButton(3)->click();
  test::pump();
  EXPECT_TRUE(page->card(0)->patternButton(3)->property("marked").toBool());
  const auto& req = fake.lastRequest<v1::TestLedsRequest>(TessardMethod::TestLeds);
  EXPECT_EQ(req.port(), 0u);
  EXPECT_EQ(req.pattern(), 3u);
  EXPECT_EQ(req.duration_ms(), 10000u);

  test::shootThemes(&host, QStringLiteral("led_controller"));
  // The mark's time starts with the reply, so the pump() after the click has to come before the
  // clock is moved.
  clock.advance(std::chrono::milliseconds(10000));
  test::pump();
  EXPECT_FALSE(page->card(0)->patternButton(3)->property("marked").toBool());
}

// Port 3 unused and port 2 reversed; the rest as the factory sets them.
v1::LedControllerConfig loadedPorts() {
  // The total is 40 + 12 + 0 + 40 = 92, and both kinds of switch occur on and off, so that tests
  // can flip each either way.
  v1::LedControllerConfig c = defaultLedControllerConfig();
  c.mutable_ports(2)->set_enabled(false);
  c.mutable_ports(1)->set_reversed(true);
  c.mutable_ports(1)->set_led_count(12);
  return c;
}

// One page on its own fake service with loadedPorts() loaded, then shown.
struct LedRig : test::DeviceRig {
  // The replies must be set before the page is built, because its constructor starts the
  // controller.
  LedRig() {
    const v1::CommandReply ok = test::command(true);
    fake.setReply(TessardMethod::ApplyConfig, ok);
    v1::ConfigReply reply;
    reply.set_present(true);
    *reply.mutable_config()->mutable_led_controller() = loadedPorts();
    fake.setReply(TessardMethod::GetConfig, reply);
    fake.setReply(TessardMethod::ListProfiles, v1::ProfileList());
    attach();
    auto* v = new QVBoxLayout(&host);
    v->setContentsMargins(0, 0, 0, 0);
    page = new LedControllerPage(&hub, &host, clock.factory());
    v->addWidget(page);
    host.resize(test::pageSizeIn(test::kShotWindowSizes[0]));
    v1::DeviceUpdate u;
    auto* p = u.add_devices();
    p->set_model_id("led");
    p->set_group("led_controller");
    p->set_display_name("LED Controller");
    p->set_connected(true);
    push(u);
    // Shown once connected: a gated page would first draw its blurred cover.
    host.show();
    test::pump();
    // Drops the calls made while loading, so that tests count only their own.
    fake.clearCalls();
  }
  QCheckBox* control(int port, bool reversed) const {
    return reversed ? page->card(port)->reversedSwitch() : page->card(port)->enabledSwitch();
  }

  // Destroyed before the base rig's hub, service and clock, and takes the page with it.
  QWidget host;  // the shell's window around the page
  LedControllerPage* page = nullptr;
};

// Every switch shows the page's ports.
void expectSwitchesShowThePorts(const LedRig& rig, const std::string& where) {
  // Compares the widgets with the model behind them, so it fails if refresh() missed a change.
  const v1::LedControllerConfig& c = rig.page->state()->model().config;
  for (int i = 0; i < kLedPorts; ++i) {
    EXPECT_EQ(rig.control(i, false)->isChecked(), c.ports(i).enabled())
        << where << ": port " << i + 1;
    EXPECT_EQ(rig.control(i, true)->isChecked(), c.ports(i).reversed())
        << where << ": port " << i + 1;
    // The direction switch is disabled through its parent, the port's settings widget.
    EXPECT_EQ(rig.control(i, true)->isEnabled(), c.ports(i).enabled())
        << where << ": port " << i + 1;
  }
}

class LedSwitchesTest : public ::testing::Test {
 protected:
  // The tests compare English texts, so the language is fixed before the first rig is made.
  static void SetUpTestSuite() { test::useEnglish(); }
};

// Drives each switch in every way of using it and expects one write holding just that change, with
// the widgets and the total following.
TEST_F(LedSwitchesTest, EverySwitchWritesItsPortOnceHoweverItIsUsed) {
  struct Case {
    const char* name;
    int port;
    bool reversed;  // the direction switch, else the port's own
  };
  // Both switches in both directions. From loadedPorts() the totals become 52 and 132; a reversal
  // keeps 92.
  const Case cases[] = {{"port 1 off", 0, false},
                        {"port 3 on", 2, false},
                        {"port 1 reversed", 0, true},
                        {"port 2 forward", 1, true}};
  for (const Case& c : cases)
    for (test::CheckWay way : test::kCheckWays) {
      const std::string where = std::string(c.name) + " by " + test::checkWayName(way);
      // A fresh page for each combination, so that no earlier toggle is left in the config.
      LedRig rig;
      ASSERT_TRUE(rig.page->gate()->connected()) << where;
      v1::LedControllerConfig expected = loadedPorts();
      v1::LedPortConfig* port = expected.mutable_ports(c.port);
      // Flips the one field by hand; comparing the whole config later also catches a write to the
      // wrong port.
      if (c.reversed)
        port->set_reversed(!port->reversed());
      else
        port->set_enabled(!port->enabled());
      test::useCheckable(rig.control(c.port, c.reversed), way);
      const auto writes = rig.writesAfterWindow();
      // A second write could mean that showing the new value was taken for another click.
      ASSERT_EQ(writes.size(), 1u) << where;
      EXPECT_FALSE(writes[0]->save()) << where;
      EXPECT_EQ(writes[0]->config().led_controller().SerializeAsString(),
                expected.SerializeAsString())
          << where;
      EXPECT_EQ(rig.page->state()->model().config.SerializeAsString(), expected.SerializeAsString())
          << where;
      expectSwitchesShowThePorts(rig, where);
      EXPECT_EQ(rig.page->summaryText(),
                QStringLiteral("SimHub LED Strip: %1").arg(ledChainTotal(expected)))
          << where;
      // The baseline is still the loaded config, so there is something to apply.
      EXPECT_TRUE(rig.page->toolbar()->applyButton()->isEnabled())
          << where; // written live, not applied
    }
}

// The service gone under a test's start: the message bar shows the catalogue's text with the
// call's error, and the button is not left filled.
TEST_F(LedSwitchesTest, AFailedTestShowsItsErrorAndUnmarksItsButton) {
  LedRig rig;
  // Set after the rig has loaded, and for this method only.
  rig.fake.setFailure(TessardMethod::TestLeds, {kStatusUnavailable, "Socket closed"});
  QPushButton* button = rig.page->card(0)->patternButton(3);
  QTest::mouseClick(button, Qt::LeftButton);
  test::pump();
  // Makes sure the click got as far as a call, so the unmarked button below is not just one that
  // never started.
  ASSERT_EQ(rig.fake.callCount(TessardMethod::TestLeds), 1);
  MessageBar* bar = MessageBar::find(rig.page);
  ASSERT_NE(bar, nullptr);
  EXPECT_TRUE(bar->isShowing());
  EXPECT_EQ(bar->text(), "Apply failed: UNAVAILABLE: Socket closed");
  EXPECT_FALSE(button->property("marked").toBool());
  EXPECT_EQ(rig.page->state()->runningTest(), std::nullopt);
}

// Port 3 is unused in loadedPorts(), so its settings widget is disabled and the switch with it. No
// way of use, the assistive one included, may change the model or cause a write.
TEST_F(LedSwitchesTest, TheDirectionOfAnUnusedPortRefuses) {
  for (test::CheckWay way : test::kCheckWays) {
    const std::string where = test::checkWayName(way);
    LedRig rig;
    QCheckBox* reversed = rig.control(2, true);
    EXPECT_TRUE(test::reportsDisabled(reversed)) << where;
    EXPECT_FALSE(test::offersToggle(reversed)) << where;
    test::useCheckable(reversed, way);
    EXPECT_TRUE(rig.writesAfterWindow().empty()) << where;
    EXPECT_EQ(rig.page->state()->model().config.SerializeAsString(),
              loadedPorts().SerializeAsString())
        << where;
    expectSwitchesShowThePorts(rig, where);
  }
}

TEST_F(LedSwitchesTest, ALoadAProfileAndResetMoveTheSwitchesWithoutActing) {
  LedRig rig;
  expectSwitchesShowThePorts(rig, "load");
  EXPECT_FALSE(rig.control(2, false)->isChecked());
  EXPECT_TRUE(rig.control(1, true)->isChecked());
  EXPECT_TRUE(rig.writesAfterWindow().empty());  // a load writes nothing
  // Config and baseline are equal after a load.
  EXPECT_FALSE(rig.page->toolbar()->applyButton()->isEnabled());

  // Differs from loadedPorts() both ways: port 1 goes off and port 3 on, port 2 turns forward and
  // ports 1 and 4 reversed.
  v1::LedControllerConfig profile = defaultLedControllerConfig();
  profile.mutable_ports(0)->set_enabled(false);
  profile.mutable_ports(0)->set_reversed(true);
  profile.mutable_ports(3)->set_reversed(true);
  v1::ConfigReply reply;
  reply.set_present(true);
  *reply.mutable_config()->mutable_led_controller() = profile;
  rig.fake.setReply(TessardMethod::LoadProfile, reply);
  // The rig's profile list is empty, so the choice is signalled directly instead of picked from
  // the bar.
  emit rig.page->profileBar()->selected(QStringLiteral("Night"));
  auto writes = rig.writesAfterWindow();
  ASSERT_EQ(writes.size(), 1u);  // the profile's own live write
  EXPECT_EQ(writes[0]->config().led_controller().SerializeAsString(), profile.SerializeAsString());
  expectSwitchesShowThePorts(rig, "profile");
  EXPECT_FALSE(rig.control(0, false)->isChecked());
  EXPECT_TRUE(rig.control(3, true)->isChecked());

  // Without this the profile's write could be counted with the reset's.
  rig.fake.clearCalls();
  rig.page->toolbar()->resetButton()->click();
  writes = rig.writesAfterWindow();
  ASSERT_EQ(writes.size(), 1u);
  EXPECT_EQ(writes[0]->config().led_controller().SerializeAsString(),
            defaultLedControllerConfig().SerializeAsString());
  expectSwitchesShowThePorts(rig, "reset");
  // Defaults, not the loaded config: port 1 is on again and port 4 forward.
  EXPECT_TRUE(rig.control(0, false)->isChecked());
  EXPECT_FALSE(rig.control(3, true)->isChecked());
}

}  // namespace
}  // namespace tessard::app
