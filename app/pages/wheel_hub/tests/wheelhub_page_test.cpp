// The wheel hub page through its controls, on the scripted fake connection and a virtual clock:
// every mode option and the LED switch by click, Space and an assistive Toggle (one write each,
// the same whatever the way), the selected option and the greyed Encoder Mode options that refuse,
// syncs from the device and from a profile that add no write of their own, the linking a side
// keeps while it is an encoder, a save whose call fails, and the gate's name.
#include "app/pages/wheel_hub/wheelhub_page.h"

#include "app/core/page_visibility.h"
#include "app/tests/support/checkable_ways.h"
#include "app/tests/support/device_page_rig.h"
#include "app/tests/support/language.h"
#include "app/tests/support/replies.h"
#include "app/tests/support/theme_shots.h"
#include "app/tests/support/wait.h"
#include "app/widgets/analog_settings_dialog.h"
#include "app/widgets/device_gate.h"
#include "app/widgets/message_bar.h"
#include "app/widgets/profile_toolbar.h"

#include <QTest>
#include <QVariantAnimation>

#include <gtest/gtest.h>

namespace tessard::app {
namespace {

using namespace std::chrono_literals;
using test::CheckWay;

v1::WheelHubConfig hubState(int mode, bool led, int brightness = 4) {
  v1::WheelHubConfig w;
  w.set_mode(mode);
  w.set_led_state(led);
  w.set_led_brightness(brightness);
  return w;
}

v1::ConfigReply hubReply(int mode, bool led) {
  v1::ConfigReply r;
  r.set_present(true);
  *r.mutable_config()->mutable_wheel_hub() = hubState(mode, led);
  return r;
}

v1::DeviceUpdate hubUpdate(std::optional<v1::WheelHubConfig> reported = std::nullopt,
                           bool connected = true) {
  v1::DeviceUpdate u;
  auto* p = u.add_devices();
  p->set_model_id("wheel_hub_q3");
  p->set_group("wheel_hub");
  p->set_display_name("Sim Wheel Hub Q3");
  p->set_connected(connected);
  if (reported) {
    p->mutable_wheel_hub()->set_mode(reported->mode());
    p->mutable_wheel_hub()->set_led_state(reported->led_state());
    p->mutable_wheel_hub()->set_led_brightness(reported->led_brightness());
  }
  return u;
}

// One page on its own fake service, at the size the shell gives it; shown by load() once the hub
// is connected (a gated page would first draw its blurred cover).
struct HubRig : test::DeviceRig {
  HubRig() {
    fake.setReply(TessardMethod::ApplyConfig, test::command(true));
    fake.setReply(TessardMethod::ListProfiles, v1::ProfileList());
    attach();
    page = new WheelHubPage(&hub, &marker, clock.factory(), [this] { return clock.now(); });
    marker.setPage(page);
    marker.resize(test::pageSizeIn(test::kShotWindowSizes[0]));
  }
  void show() {
    marker.show();
    test::pump();
  }
  // The hub connected with this state loaded; the calls so far forgotten and the load long past.
  void load(int mode, bool led = true) {
    fake.setReply(TessardMethod::GetConfig, hubReply(mode, led));
    push(hubUpdate());
    show();
    ASSERT_TRUE(page->state()->controller()->isShown());
    ASSERT_EQ(page->state()->model().mode(), mode);
    fake.clearCalls();
    clock.advance(1s);
  }
  QAbstractButton* option(HubSide side, bool rotary, int i) const {
    return (rotary ? page->rotaryMode(side) : page->encoderMode(side))->option(i);
  }

  PageVisibility marker{true};
  WheelHubPage* page = nullptr;
};

// Every control shows the page's state: an option is checked exactly when its value is its side's.
void expectControlsShowTheState(const HubRig& rig, const std::string& where) {
  const WheelHubModel& m = rig.page->state()->model();
  for (HubSide side : {HubSide::left, HubSide::right}) {
    const bool left = side == HubSide::left;
    const bool linked = left ? m.leftLinked : m.rightLinked;
    const bool encoder = left ? m.leftEncoder : m.rightEncoder;
    const char* name = left ? "left" : "right";
    EXPECT_EQ(rig.option(side, false, 0)->isChecked(), linked)
        << where << ": " << name << " Linked";
    EXPECT_EQ(rig.option(side, false, 1)->isChecked(), !linked)
        << where << ": " << name << " Un-Linked";
    EXPECT_EQ(rig.option(side, true, 0)->isChecked(), !encoder)
        << where << ": " << name << " Absolute";
    EXPECT_EQ(rig.option(side, true, 1)->isChecked(), encoder)
        << where << ": " << name << " Encoder";
    EXPECT_EQ(rig.page->encoderMode(side)->choiceEnabled(), !encoder) << where << ": " << name;
  }
  EXPECT_EQ(rig.page->ledSwitch()->isChecked(), m.ledOn) << where;
}

class WheelHubPageTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { test::useEnglish(); }
};

TEST_F(WheelHubPageTest, EveryOptionSavesItsModeOnceHoweverItIsChosen) {
  struct Case {
    const char* name;
    int loaded;
    HubSide side;
    bool rotary;  // the Rotary Switch Mode card, else the Encoder Mode card
    int option;
    int saved;
  };
  const Case cases[] = {
      {"right Encoder", 3, HubSide::right, true, 1, 7},   // the hub must leave mode 3
      {"left Encoder", 3, HubSide::left, true, 1, 8},
      {"right Absolute", 7, HubSide::right, true, 0, 3},
      {"left Absolute", 9, HubSide::left, true, 0, 4},
      {"left Un-Linked", 1, HubSide::left, false, 1, 3},
      {"right Un-Linked", 1, HubSide::right, false, 1, 4},
      {"left Linked", 2, HubSide::left, false, 0, 4},
      {"right Linked", 2, HubSide::right, false, 0, 3},
  };
  for (const Case& c : cases)
    for (CheckWay way : test::kCheckWays) {
      const std::string where = std::string(c.name) + " by " + test::checkWayName(way);
      HubRig rig;
      rig.load(c.loaded);
      QAbstractButton* option = rig.option(c.side, c.rotary, c.option);
      ASSERT_TRUE(option->isEnabled()) << where;
      test::useCheckable(option, way);
      const auto writes = rig.writesAfterWindow();
      ASSERT_EQ(writes.size(), 1u) << where;
      EXPECT_TRUE(writes[0]->save()) << where;
      EXPECT_EQ(writes[0]->model_id(), "wheel_hub_q3") << where;
      EXPECT_EQ(writes[0]->config().wheel_hub().mode(), static_cast<quint32>(c.saved)) << where;
      EXPECT_EQ(rig.page->state()->model().mode(), c.saved) << where;
      EXPECT_TRUE(option->isChecked()) << where;
      expectControlsShowTheState(rig, where);
      EXPECT_FALSE(rig.page->state()->toolbarDirty()) << where;  // committed
    }
}

TEST_F(WheelHubPageTest, TheLedSwitchWritesLiveOnceHoweverItIsUsed) {
  for (bool on : {true, false})
    for (CheckWay way : test::kCheckWays) {
      const std::string where =
          std::string(on ? "on→off" : "off→on") + " by " + test::checkWayName(way);
      HubRig rig;
      rig.load(5, on);
      ASSERT_EQ(rig.page->ledSwitch()->isChecked(), on) << where;
      test::useCheckable(rig.page->ledSwitch(), way);
      const auto writes = rig.writesAfterWindow();
      ASSERT_EQ(writes.size(), 1u) << where;
      EXPECT_FALSE(writes[0]->save()) << where;
      EXPECT_EQ(writes[0]->config().wheel_hub().led_state(), !on) << where;
      EXPECT_EQ(writes[0]->config().wheel_hub().mode(), 5u) << where;
      EXPECT_EQ(rig.page->state()->model().ledOn, !on) << where;
      expectControlsShowTheState(rig, where);
      EXPECT_TRUE(rig.page->state()->toolbarDirty()) << where;  // written live, not applied
    }
}

TEST_F(WheelHubPageTest, TheSelectedOptionAndTheGreyedOptionsRefuse) {
  struct Case {
    const char* name;
    int loaded;
    HubSide side;
    bool rotary;
    int option;
    bool greyed;  // the Encoder Mode card of an encoder side
  };
  const Case cases[] = {
      {"right Absolute, selected", 3, HubSide::right, true, 0, false},
      {"left Un-Linked, selected", 3, HubSide::left, false, 1, false},
      {"left Encoder, selected", 8, HubSide::left, true, 1, false},
      {"left Linked, greyed and selected", 8, HubSide::left, false, 0, true},
      {"left Un-Linked, greyed", 8, HubSide::left, false, 1, true},
      {"right Un-Linked, greyed", 6, HubSide::right, false, 1, true},
  };
  for (const Case& c : cases)
    for (CheckWay way : test::kCheckWays) {
      const std::string where = std::string(c.name) + " by " + test::checkWayName(way);
      HubRig rig;
      rig.load(c.loaded);
      QAbstractButton* option = rig.option(c.side, c.rotary, c.option);
      const bool wasChecked = option->isChecked();
      EXPECT_EQ(test::reportsDisabled(option), c.greyed) << where;
      EXPECT_EQ(test::offersToggle(option), !c.greyed) << where;
      test::useCheckable(option, way);
      EXPECT_TRUE(rig.writesAfterWindow().empty()) << where;
      EXPECT_EQ(rig.page->state()->model().mode(), c.loaded) << where;
      EXPECT_EQ(option->isChecked(), wasChecked) << where;
      expectControlsShowTheState(rig, where);
      // A press on a greyed option still reaches its card, which flashes the side's "Absolute".
      QVariantAnimation* flash = rig.page->flashAnimation(c.side);
      const bool flashing = flash && flash->state() == QAbstractAnimation::Running;
      EXPECT_EQ(flashing, c.greyed && way == CheckWay::click) << where;
    }
}

TEST_F(WheelHubPageTest, SyncsFromTheDeviceAndFromAProfileAddNoWrite) {
  HubRig rig;
  rig.load(1);
  // The device reports its own state: the controls follow it, nothing is written.
  rig.push(hubUpdate(hubState(9, false, 2)));
  ASSERT_EQ(rig.page->state()->model().mode(), 9);
  expectControlsShowTheState(rig, "reported mode 9");
  EXPECT_FALSE(rig.page->ledSwitch()->isChecked());
  EXPECT_TRUE(rig.writesAfterWindow().empty());
  rig.push(hubUpdate(hubState(2, true, 2)));
  expectControlsShowTheState(rig, "reported mode 2");
  EXPECT_TRUE(rig.writesAfterWindow().empty());

  // A profile is saved at once: its one write and nothing from the controls it moved.
  rig.clock.advance(1s);
  v1::ConfigReply profile;
  profile.set_present(true);
  *profile.mutable_config()->mutable_wheel_hub() = hubState(6, false, 3);
  rig.fake.setReply(TessardMethod::LoadProfile, profile);
  emit rig.page->profileBar()->selected(QStringLiteral("Night"));
  const auto writes = rig.writesAfterWindow();
  ASSERT_EQ(writes.size(), 1u);
  EXPECT_TRUE(writes[0]->save());
  EXPECT_EQ(writes[0]->config().wheel_hub().mode(), 6u);
  EXPECT_FALSE(writes[0]->config().wheel_hub().led_state());
  expectControlsShowTheState(rig, "profile mode 6");
}

TEST_F(WheelHubPageTest, ASideKeepsItsLinkingWhileTheDeviceMakesItAnEncoder) {
  // The device turns one side into an encoder; its greyed Encoder Mode card keeps the linking it
  // had, and choosing Absolute again saves the mode of that linking.
  struct Case {
    const char* name;
    int loaded;
    HubSide side;
    int reported;
  };
  const Case cases[] = {
      {"left Linked", 1, HubSide::left, 8},
      {"left Un-Linked", 3, HubSide::left, 8},
      {"right Linked", 1, HubSide::right, 6},
      {"right Un-Linked", 4, HubSide::right, 6},
  };
  for (const Case& c : cases) {
    HubRig rig;
    rig.load(c.loaded);
    const bool left = c.side == HubSide::left;
    const bool linked =
        left ? rig.page->state()->model().leftLinked : rig.page->state()->model().rightLinked;
    rig.push(hubUpdate(hubState(c.reported, true)));
    ASSERT_EQ(rig.page->state()->model().mode(), c.reported) << c.name;
    EXPECT_EQ(rig.option(c.side, false, 0)->isChecked(), linked) << c.name;
    EXPECT_EQ(rig.option(c.side, false, 1)->isChecked(), !linked) << c.name;
    expectControlsShowTheState(rig, c.name);
    test::useCheckable(rig.option(c.side, true, 0), CheckWay::toggle);
    const auto writes = rig.writesAfterWindow();
    ASSERT_EQ(writes.size(), 1u) << c.name;
    EXPECT_EQ(writes[0]->config().wheel_hub().mode(), static_cast<quint32>(c.loaded)) << c.name;
  }
}

// The service gone under a mode's save: the message bar shows the catalogue's text with the
// call's error, and the page keeps the chosen option, unsaved.
TEST_F(WheelHubPageTest, AFailedSaveShowsItsErrorAndKeepsTheChoice) {
  HubRig rig;
  rig.load(3);
  rig.fake.setFailure(TessardMethod::ApplyConfig, {kStatusUnavailable, "Socket closed"});
  QAbstractButton* encoder = rig.option(HubSide::right, true, 1);
  QTest::mouseClick(encoder, Qt::LeftButton);
  ASSERT_EQ(rig.writesAfterWindow().size(), 1u);
  MessageBar* bar = MessageBar::find(rig.page);
  ASSERT_NE(bar, nullptr);
  EXPECT_TRUE(bar->isShowing());
  EXPECT_EQ(bar->text(), "Apply failed: UNAVAILABLE: Socket closed");
  EXPECT_TRUE(encoder->isChecked());
  EXPECT_EQ(rig.page->state()->model().mode(), 7);
  expectControlsShowTheState(rig, "after the failed save");
  EXPECT_TRUE(rig.page->state()->toolbarDirty());
}

TEST_F(WheelHubPageTest, TheGateNamesTheWheelHub) {
  HubRig rig;
  rig.show();
  EXPECT_FALSE(rig.page->gate()->connected());
  EXPECT_EQ(rig.page->gate()->deviceName(), QStringLiteral("Wheel Hub"));
  EXPECT_EQ(rig.page->gate()->titleText(), QStringLiteral("Wheel Hub Not Connected"));
  rig.load(1);
  EXPECT_TRUE(rig.page->gate()->connected());
  rig.push(hubUpdate(std::nullopt, false));
  EXPECT_FALSE(rig.page->gate()->connected());
  EXPECT_EQ(rig.page->gate()->titleText(), QStringLiteral("Wheel Hub Not Connected"));
}

}  // namespace
}  // namespace tessard::app
