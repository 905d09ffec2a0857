// The LED controller page's state: defaults and the chain total, loads with both calls at once,
// and the test mark on a virtual clock, including replies that come back out of order.
#include "app/pages/led_controller/led_controller_state.h"

#include "app/tests/support/device_page_rig.h"
#include "app/tests/support/replies.h"
#include "app/tests/support/wait.h"

#include <gtest/gtest.h>

#include <functional>

namespace tessard::app {
namespace {

using namespace std::chrono_literals;

TEST(LedRules, DefaultsAndChainTotal) {
  v1::LedControllerConfig c = defaultLedControllerConfig();
  ASSERT_EQ(c.ports_size(), 4);
  EXPECT_EQ(ledChainTotal(c), 160);
  c.mutable_ports(1)->set_enabled(false);
  EXPECT_EQ(ledChainTotal(c), 120);
  c.mutable_ports(0)->set_led_count(7);
  EXPECT_EQ(ledChainTotal(c), 87);
}

TEST(LedRules, LoadKeepsFourPorts) {
  LedControllerModel m;
  v1::LedControllerConfig two;
  two.add_ports()->set_led_count(5);
  two.add_ports()->set_led_count(6);
  m.loadPorts(two);
  ASSERT_EQ(m.config.ports_size(), 4);
  EXPECT_EQ(m.config.ports(1).led_count(), 6u);
  EXPECT_EQ(m.config.ports(2).led_count(), 40u);
}

class LedStateTest : public test::DeviceStateRig<LedControllerPageState> {
 protected:
  void SetUp() override {
    fake.setReply(TessardMethod::ApplyConfig, test::command(true));
    attach();
    makeState();
    followSnacks(state->controller());
    fake.setReply(TessardMethod::GetConfig, v1::ConfigReply());
    fake.setReply(TessardMethod::ListProfiles, v1::ProfileList());
    state->controller()->start();
    v1::DeviceUpdate u;
    auto* p = u.add_devices();
    p->set_model_id("led");
    p->set_group("led_controller");
    p->set_connected(true);
    push(u);
    ASSERT_TRUE(state->controller()->isShown());
    fake.clearCalls();
    fake.setHold(TessardMethod::TestLeds);
  }
  const v1::TestLedsRequest& req(int i) const {
    return fake.callsOf(TessardMethod::TestLeds).at(i)->requestAs<v1::TestLedsRequest>();
  }
  FakeCall* call(int i) const { return fake.callsOf(TessardMethod::TestLeds).at(i); }
};

TEST_F(LedStateTest, StartStopAndExpiry) {
  state->runTest(0, 3);
  EXPECT_EQ(state->runningTest(), (LedTest{0, 3}));
  EXPECT_EQ(req(0).port(), 0u);
  EXPECT_EQ(req(0).pattern(), 3u);
  EXPECT_EQ(req(0).duration_ms(), 10000u);
  call(0)->answer(test::command(true));
  test::pump();
  state->runTest(0, 3);  // again: stop
  EXPECT_EQ(state->runningTest(), std::nullopt);
  EXPECT_EQ(req(1).duration_ms(), 0u);
  // Left alone, a start's mark ends after 10 s.
  state->runTest(1, 5);
  call(2)->answer(test::command(true));
  test::pump();
  clock.advance(9999ms);
  EXPECT_EQ(state->runningTest(), (LedTest{1, 5}));
  clock.advance(1ms);
  EXPECT_EQ(state->runningTest(), std::nullopt);
}

TEST_F(LedStateTest, ANewStartMovesTheMarkWithoutAStop) {
  state->runTest(0, 3);
  state->runTest(2, 5);
  EXPECT_EQ(state->runningTest(), (LedTest{2, 5}));
  ASSERT_EQ(fake.callCount(TessardMethod::TestLeds), 2);
  EXPECT_EQ(req(1).duration_ms(), 10000u);
}

TEST_F(LedStateTest, ALateReplyDoesNotTouchTheNewerMark) {
  state->runTest(0, 1);  // A
  state->runTest(0, 2);  // B
  call(1)->answer(test::command(true));  // B's reply arms B's timer
  test::pump();
  clock.advance(5000ms);
  call(0)->answer(test::command(true));  // A's late reply: must not re-arm
  test::pump();
  clock.advance(5000ms);
  EXPECT_EQ(state->runningTest(), std::nullopt);  // B ended on its own 10 s
  // A late refusal of a moved mark clears nothing, but is still reported.
  state->runTest(1, 1);
  state->runTest(1, 2);
  call(2)->answer(test::command(false, "no strip"));
  test::pump();
  EXPECT_EQ(state->runningTest(), (LedTest{1, 2}));
  EXPECT_EQ(barMessages, QStringList{"Apply failed: no strip"});
}

TEST_F(LedStateTest, RefusedAndFailedStartsClearTheirMark) {
  state->edit(
      [](v1::LedControllerConfig& c) { c.mutable_ports(3)->set_reversed(true); }); // not applied
  struct Case {
    const char* what;
    std::function<void(FakeCall*)> end;
    const char* text;
  };
  const Case cases[] = {
      {"refused", [](FakeCall* c) { c->answer(test::command(false, "port off")); },
       "Apply failed: port off"},
      // The service gone: the call's own error, as the refusal's text is shown.
      {"failed as a whole", [](FakeCall* c) { c->fail(kStatusUnavailable, "Socket closed"); },
       "Apply failed: UNAVAILABLE: Socket closed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    barMessages.clear();
    state->runTest(0, 4);
    ASSERT_EQ(state->runningTest(), (LedTest{0, 4}));
    c.end(fake.lastCall(TessardMethod::TestLeds));
    test::pump();
    EXPECT_EQ(state->runningTest(), std::nullopt);
    EXPECT_EQ(barMessages, QStringList{c.text});
    EXPECT_TRUE(state->controller()->dirty());
    // The next press starts the test again rather than stopping it.
    fake.clearCalls();
    state->runTest(0, 4);
    EXPECT_EQ(req(0).duration_ms(), 10000u);
    call(0)->answer(test::command(true));
    test::pump();
    state->runTest(0, 4);  // stopped, so the next case starts afresh
    EXPECT_EQ(barMessages.size(), 1);
  }
  // A late failure of a mark that moved on is reported and leaves the newer mark.
  barMessages.clear();
  fake.clearCalls();
  state->runTest(1, 1);
  state->runTest(1, 2);
  call(0)->fail(kStatusUnavailable, "Socket closed");
  test::pump();
  EXPECT_EQ(state->runningTest(), (LedTest{1, 2}));
  EXPECT_EQ(barMessages, QStringList{"Apply failed: UNAVAILABLE: Socket closed"});
}

TEST_F(LedStateTest, ButtonsNeedAnEnabledPortWithLeds) {
  EXPECT_TRUE(state->canTest(0));
  state->edit([](v1::LedControllerConfig& c) { c.mutable_ports(1)->set_enabled(false); });
  state->edit([](v1::LedControllerConfig& c) { c.mutable_ports(2)->set_led_count(0); });
  EXPECT_FALSE(state->canTest(1));
  EXPECT_FALSE(state->canTest(2));
  EXPECT_EQ(state->chainTotal(), 80);
  // Reset restores the ports and leaves the mark.
  state->runTest(0, 6);
  state->controller()->reset();
  EXPECT_EQ(state->chainTotal(), 160);
  EXPECT_EQ(state->runningTest(), (LedTest{0, 6}));
  clock.advance(40ms);
  test::pump();
  EXPECT_EQ(fake.callCount(TessardMethod::ApplyConfig), 1);
}

}  // namespace
}  // namespace tessard::app
