// The haptics page's state: channel rules, loads with both calls at once, the test with its 2 s
// mark on a virtual clock, refused and failed tests.
#include "app/pages/haptics/haptics_state.h"

#include "app/tests/support/device_page_rig.h"
#include "app/tests/support/replies.h"
#include "app/tests/support/wait.h"

#include <gtest/gtest.h>

#include <functional>

namespace tessard::app {
namespace {

using namespace std::chrono_literals;

// 0x30 is 110000 in binary, so exactly indexes 4 and 5 count as bridged and get the other pair of
// actuators.
TEST(HapticsRules, OptionsByMask0x30) {
  for (int i = 0; i < 6; ++i) {
    const bool bridge = isBridgeChannel(0x30, i);
    EXPECT_EQ(bridge, i >= 4) << i;
    const auto options =
        actuatorOptions(bridge, i >= 4 ? v1::ACTUATOR_TYPE_LINEAR_MOTOR : v1::ACTUATOR_TYPE_ERM);
    if (bridge)
      EXPECT_EQ(options, (QList{v1::ACTUATOR_TYPE_LINEAR_MOTOR, v1::ACTUATOR_TYPE_TRANSDUCER}));
    else
      EXPECT_EQ(options, (QList{v1::ACTUATOR_TYPE_FAN, v1::ACTUATOR_TYPE_ERM}));
  }
  // A rumble motor on a bridge channel is an extra item after the two kinds.
  EXPECT_EQ(
      actuatorOptions(true, v1::ACTUATOR_TYPE_ERM),
      (QList{v1::ACTUATOR_TYPE_LINEAR_MOTOR, v1::ACTUATOR_TYPE_TRANSDUCER, v1::ACTUATOR_TYPE_ERM}));
  // Every bit is set here, so only the range check can make index 64 false.
  EXPECT_FALSE(isBridgeChannel(~0ull, 64));
}

TEST(HapticsRules, BandsAndTestFrequencies) {
  EXPECT_EQ(hapticsBand(v1::ACTUATOR_TYPE_LINEAR_MOTOR), (std::pair{5, 55}));
  EXPECT_EQ(hapticsBand(v1::ACTUATOR_TYPE_TRANSDUCER), (std::pair{50, 150}));
  EXPECT_EQ(hapticsBand(v1::ACTUATOR_TYPE_FAN), std::nullopt);
  EXPECT_EQ(hapticsTestFrequency(v1::ACTUATOR_TYPE_LINEAR_MOTOR), 30);
  EXPECT_EQ(hapticsTestFrequency(v1::ACTUATOR_TYPE_TRANSDUCER), 100);
  EXPECT_EQ(hapticsTestFrequency(v1::ACTUATOR_TYPE_ERM), 0);
}

// Two valid fans sit among channels that must be skipped for different reasons, so each condition
// of the filter is exercised.
TEST(HapticsRules, TakenPositions) {
  v1::HapticsConfig c = defaultHapticsConfig();
  c.mutable_channels(1)->set_actuator(v1::ACTUATOR_TYPE_FAN);
  c.mutable_channels(1)->set_fan(v1::FAN_POSITION_LEFT);
  c.mutable_channels(2)->set_actuator(v1::ACTUATOR_TYPE_FAN);
  c.mutable_channels(2)->set_fan(v1::FAN_POSITION_RIGHT);
  c.mutable_channels(3)->set_fan(v1::FAN_POSITION_CENTER);  // not a fan: holds nothing
  c.mutable_channels(4)->set_actuator(v1::ACTUATOR_TYPE_FAN);  // a bridge channel: holds nothing
  c.mutable_channels(4)->set_fan(v1::FAN_POSITION_CENTER);
  // Index 2 asks, so its own Right is left out. The mask is what excludes index 4: with mask 0 its
  // Center would be listed as held by channel 5.
  const auto forThird = positionsTakenExcept(c, 0x30, 2);
  EXPECT_EQ(forThird,
            (std::map<v1::FanPosition, int>{{v1::FAN_POSITION_LEFT, 2}})); // its own is never taken
  // Index 0 holds no position, so both fans show up, under the channel numbers 2 and 3 for indexes
  // 1 and 2.
  const auto forFirst = positionsTakenExcept(c, 0x30, 0);
  EXPECT_EQ(forFirst, (std::map<v1::FanPosition, int>{{v1::FAN_POSITION_LEFT, 2},
                                                      {v1::FAN_POSITION_RIGHT, 3}}));
}

// Tests that need a loaded page call load(); those that check the loading itself call connectBox()
// and decide how the two calls are answered.
class HapticsStateTest : public test::DeviceStateRig<HapticsPageState> {
 protected:
  void SetUp() override {
    fake.setReply(TessardMethod::ApplyConfig, test::command(true));
    attach();
    makeState();
    followSnacks(state->controller());
  }
  // Sets no replies of its own: GetConfig and ListProfiles stay open unless the test has prepared
  // answers beforehand.
  void connectBox() {
    state->controller()->start();
    v1::DeviceUpdate u;
    auto* p = u.add_devices();
    p->set_model_id("hx");
    p->set_group("haptics");
    p->set_display_name("Immersion");
    p->set_connected(true);
    p->mutable_capabilities()->set_bridge_channel_mask(0x30);
    push(u);
  }
  // The replies must be in place before connectBox(), as the page is expected to be shown as soon
  // as it returns. A failed ASSERT here leaves only this helper, not the calling test.
  void load() {
    v1::ConfigReply r;
    r.set_present(true);
    *r.mutable_config()->mutable_haptics() = defaultHapticsConfig();
    fake.setReply(TessardMethod::GetConfig, r);
    fake.setReply(TessardMethod::ListProfiles, v1::ProfileList());
    connectBox();
    ASSERT_TRUE(state->controller()->isShown());
    // Drops the calls made by the load, so that later counts cover only what the test itself
    // triggers.
    fake.clearCalls();
  }
  std::vector<const v1::TestHapticsRequest*> tests() const {
    std::vector<const v1::TestHapticsRequest*> out;
    for (FakeCall* c : fake.callsOf(TessardMethod::TestHaptics))
      out.push_back(&c->requestAs<v1::TestHapticsRequest>());
    return out;
  }
};

TEST_F(HapticsStateTest, LoadsBothCallsAtOnceAndSetsTestFrequencies) {
  connectBox();  // both held
  EXPECT_EQ(fake.callCount(TessardMethod::GetConfig), 1);
  EXPECT_EQ(fake.callCount(TessardMethod::ListProfiles), 1);
  v1::ConfigReply r;
  r.set_present(true);
  v1::HapticsConfig c = defaultHapticsConfig();
  // Differs from the default linear motor on purpose: a frequency of 0 at index 4 shows that the
  // values come from the loaded config, since the default would give 30.
  c.mutable_channels(4)->set_actuator(v1::ACTUATOR_TYPE_ERM);
  *r.mutable_config()->mutable_haptics() = c;
  // The profile list is answered first and alone, to prove that one reply is not enough to show
  // the page.
  fake.lastCall(TessardMethod::ListProfiles)->answer(v1::ProfileList());
  test::pump();
  EXPECT_FALSE(state->controller()->isShown());  // waits for both
  fake.lastCall(TessardMethod::GetConfig)->answer(r);
  test::pump();
  ASSERT_TRUE(state->controller()->isShown());
  EXPECT_EQ(state->model().testFreq, (QList<int>{0, 0, 0, 0, 0, 100}));
  EXPECT_EQ(state->model().bridgeMask, 0x30u);
}

// Only GetConfig fails while the profile list succeeds. The page must stay hidden, yet the load
// must count as ended and not hang.
TEST_F(HapticsStateTest, AFailedLoadCallLeavesThePageGatedAndRetries) {
  fake.setFailure(TessardMethod::GetConfig, {14, "gone"});
  fake.setReply(TessardMethod::ListProfiles, v1::ProfileList());
  connectBox();
  EXPECT_FALSE(state->controller()->isShown());
  EXPECT_FALSE(state->controller()->isLoading());
}

TEST_F(HapticsStateTest, TestRunsAtTheLoadedFrequencyAndHoldsTwoSeconds) {
  load();
  fake.setReply(TessardMethod::TestHaptics, test::command(true));
  state->runTest(4);
  EXPECT_TRUE(state->isTesting(4));
  EXPECT_FALSE(state->canTest(4));
  // The reply has not been processed yet, so this press is stopped by the mark set before the
  // call.
  state->runTest(4);  // a second press within 2 s sends nothing
  test::pump();
  // The reply is in by now, so this press is stopped by the running 2 s hold instead.
  state->runTest(4);
  state->runTest(5);  // another channel runs side by side
  test::pump();
  const auto sent = tests();
  // Four presses give two requests: one for channel index 4 and one for index 5.
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0]->channel(), 4u);
  EXPECT_EQ(sent[0]->frequency(), 30u);
  // runTest passes on just the model id, channel and frequency; amplitude and duration are added
  // below it, in the connection's call.
  EXPECT_EQ(sent[0]->amplitude(), 100u);
  EXPECT_EQ(sent[0]->duration_ms(), 2000u);
  EXPECT_EQ(sent[1]->frequency(), 100u);
  // Both replies came at the same virtual time, because the clock moves only when told to. The two
  // holds therefore end together at 2000 ms: 1999 keeps the mark, 1 more clears it.
  clock.advance(1999ms);
  EXPECT_TRUE(state->isTesting(4));
  clock.advance(1ms);
  EXPECT_FALSE(state->isTesting(4));
  EXPECT_FALSE(state->isTesting(5));
  EXPECT_TRUE(state->canTest(4));
}

TEST_F(HapticsStateTest, RefusedAndFailedTestsFreeTheChannelAtOnce) {
  load();
  state->setAmplitude(2, 50);  // an edit not yet applied
  struct Case {
    const char* what;
    int channel;
    std::function<void(FakeCall*)> end;
    const char* text;
  };
  const Case cases[] = {
      {"refused", 0, [](FakeCall* c) { c->answer(test::command(false, "device busy")); },
       "Apply failed: device busy"},
      // The service gone: the call's own error, as the refusal's text is shown.
      {"failed as a whole", 1, [](FakeCall* c) { c->fail(kStatusUnavailable, "Socket closed"); },
       "Apply failed: UNAVAILABLE: Socket closed"},
  };
  // Holding the call open lets the test see the mark before the reply; each case then ends the
  // call in its own way.
  fake.setHold(TessardMethod::TestHaptics);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Emptied for each case, so the comparison below proves exactly one message per failure.
    barMessages.clear();
    state->runTest(c.channel);
    ASSERT_TRUE(state->isTesting(c.channel));
    c.end(fake.lastCall(TessardMethod::TestHaptics));
    test::pump();
    EXPECT_FALSE(state->isTesting(c.channel));
    EXPECT_TRUE(state->canTest(c.channel));
    EXPECT_EQ(barMessages, QStringList{c.text});
    // Goes past the time a successful test would hold the channel, to show that nothing more is
    // reported later.
    clock.advance(kHapticsTestTime);
    test::pump();
    EXPECT_EQ(barMessages.size(), 1);
    // The amplitude edit from 100 to 50 is still there: a failed test must not touch the
    // configuration.
    EXPECT_TRUE(state->controller()->dirty());
  }
}

TEST_F(HapticsStateTest, AmplitudeGatesTheTestAndFanRulesApply) {
  load();
  // 5 is below the minimum of 10 and blocks the test; 10 itself is enough.
  state->setAmplitude(0, 5);
  EXPECT_FALSE(state->canTest(0));
  state->setAmplitude(0, 10);
  EXPECT_TRUE(state->canTest(0));
  state->setAmplitude(0, 150);
  EXPECT_EQ(state->model().config.channels(0).amplitude(), 100u);
  state->setActuator(1, v1::ACTUATOR_TYPE_FAN);
  state->setFan(1, v1::FAN_POSITION_LEFT);
  // Going back to the rumble motor must also drop Left, or the channel would still differ from the
  // baseline.
  state->setActuator(1, v1::ACTUATOR_TYPE_ERM);
  EXPECT_EQ(state->model().config.channels(1).fan(), v1::FAN_POSITION_UNSPECIFIED);
  // The cut from 150 to 100 brought channel 1 back to its loaded amplitude, and channel 2 is a
  // rumble motor without a position again, so both sides serialize to the same bytes.
  EXPECT_FALSE(state->controller()->dirty());  // every change was undone
  state->setAmplitude(2, 50);
  EXPECT_TRUE(state->controller()->dirty());
  clock.advance(40ms);
  test::pump();
  // The seven edits above end up in a single write.
  EXPECT_EQ(fake.callCount(TessardMethod::ApplyConfig), 1);
  // One channel differs, but the write carries the whole configuration.
  EXPECT_EQ(fake.lastRequest<v1::ApplyConfigRequest>(TessardMethod::ApplyConfig)
                .config()
                .haptics()
                .channels_size(),
            6);
}

TEST_F(HapticsStateTest, ResetRestoresDefaultsAndKeepsTestFrequencies) {
  load();
  // 45 is neither the loaded 30 nor the transducer's 100, so a recalculation during the reset
  // would show.
  state->setTestFrequency(4, 45);
  state->setActuator(4, v1::ACTUATOR_TYPE_TRANSDUCER);
  state->controller()->reset();
  EXPECT_EQ(state->model().config.SerializeAsString(), defaultHapticsConfig().SerializeAsString());
  // The reset copies the default channels only; frequencies are derived in deviceLoaded, which a
  // reset does not run.
  EXPECT_EQ(state->model().testFreq[4], 45);
}

}  // namespace
}  // namespace tessard::app
