// The wheel hub page's state on the scripted fake connection and a virtual clock (modes, saving
// and live writes, following the device's own state), the stage layout, the flash, and the press
// overlay's frames.
#include "app/pages/wheel_hub/wheelhub_state.h"

#include "app/tests/support/device_page_rig.h"
#include "app/tests/support/replies.h"
#include "app/tests/support/wait.h"

#include <QSignalSpy>

#include <gtest/gtest.h>

#include <functional>

namespace tessard::app {
namespace {

using namespace std::chrono_literals;
using K = RotaryKind;

// With the default mode of -1 the update carries no hub state at all, only the device and whether
// it is connected.
v1::DeviceUpdate hubUpdate(const char* id, bool connected, int mode = -1, bool led = true,
                           int brightness = 5) {
  v1::DeviceUpdate u;
  auto* p = u.add_devices();
  p->set_model_id(id);
  p->set_group("wheel_hub");
  p->set_display_name("Q3 hub");
  p->set_connected(connected);
  if (mode >= 0) {
    p->mutable_wheel_hub()->set_mode(mode);
    p->mutable_wheel_hub()->set_led_state(led);
    p->mutable_wheel_hub()->set_led_brightness(brightness);
  }
  return u;
}

// Serves as the answer to both GetConfig and LoadProfile, which return the same kind of message.
v1::ConfigReply hubReply(int mode, bool led, int brightness) {
  v1::ConfigReply r;
  r.set_present(true);
  auto* w = r.mutable_config()->mutable_wheel_hub();
  w->set_mode(mode);
  w->set_led_state(led);
  w->set_led_brightness(brightness);
  return r;
}

// Row mode - 1 holds the left side, then the right: mode 8 is rows[7], left encoder and right
// dependent. Each row is checked from sides to mode, from mode to sides, and through a model.
TEST(WheelHubModes, TableBothWays) {
  const std::pair<K, K> rows[] = {{K::dependent, K::dependent},   {K::independent, K::independent},
                                  {K::independent, K::dependent}, {K::dependent, K::independent},
                                  {K::encoder, K::encoder},       {K::dependent, K::encoder},
                                  {K::independent, K::encoder},   {K::encoder, K::dependent},
                                  {K::encoder, K::independent}};
  for (int mode = 1; mode <= 9; ++mode) {
    const auto& row = rows[mode - 1];
    EXPECT_EQ(wheelHubModeFor(row.first, row.second), mode);
    // Stops the test before the next line dereferences an empty optional.
    ASSERT_TRUE(wheelHubSidesOf(mode));
    EXPECT_EQ(*wheelHubSidesOf(mode), row);
    // A fresh model per mode, because an encoder side keeps its earlier linking and would carry it
    // from one row to the next.
    WheelHubModel m;
    m.applyMode(mode);
    EXPECT_EQ(m.mode(), mode);
  }
  EXPECT_FALSE(wheelHubSidesOf(0));
  EXPECT_FALSE(wheelHubSidesOf(10));
}

// Sets the flags directly, without applyMode. A new model has both sides linked and neither an
// encoder, so each step names only what differs from mode 1.
TEST(WheelHubModes, SidesGiveTheMode) {
  WheelHubModel m;
  m.leftEncoder = true;
  m.rightLinked = true;
  EXPECT_EQ(m.mode(), 8);
  m = WheelHubModel();
  m.leftLinked = false;
  m.rightEncoder = true;
  EXPECT_EQ(m.mode(), 7);
  m.leftEncoder = true;
  m.rightLinked = false;
  EXPECT_EQ(m.mode(), 5);
  // With both sides encoders the linked flags no longer count: flipping one leaves mode 5.
  m.leftLinked = true;
  EXPECT_EQ(m.mode(), 5);
}

TEST(WheelHubModes, UnknownModeChangesNothingAndAnEncoderKeepsItsLinking) {
  WheelHubModel m;
  m.applyMode(4);  // right Un-Linked
  m.applyMode(0);
  m.applyMode(12);
  EXPECT_EQ(m.mode(), 4);
  // Mode 6 says nothing about the right side's linking, so applyMode has no value to write there
  // and the flag must survive.
  m.applyMode(6);  // left dependent, right encoder
  EXPECT_FALSE(m.leftEncoder);
  EXPECT_TRUE(m.leftLinked);
  EXPECT_TRUE(m.rightEncoder);
  EXPECT_FALSE(m.rightLinked);  // kept from mode 4
  m.rightEncoder = false;        // back to Absolute
  EXPECT_EQ(m.mode(), 4);
  // Brightness is limited to 1..5 at both ends: 0 becomes 1 and 9 becomes 5.
  m.applyState(1, false, 0);
  EXPECT_EQ(m.brightness, 1);
  m.applyState(1, false, 9);
  EXPECT_EQ(m.brightness, 5);
}

TEST(WheelHubModes, ASideTurningEncoderKeepsItsLinkedFlag) {
  // From each side's two linkings to a mode that makes only that side an encoder, and back.
  struct Case {
    int from, encoderMode;
    HubSide side;
    bool linked;
  };
  // Each pair of modes agrees on the other side. From 3 (independent, dependent) to 8 (encoder,
  // dependent) only the left changes, so clearing its encoder flag alone must lead back to 3.
  const Case cases[] = {{1, 8, HubSide::left, true},
                        {3, 8, HubSide::left, false},
                        {1, 6, HubSide::right, true},
                        {4, 6, HubSide::right, false}};
  for (const Case& c : cases) {
    WheelHubModel m;
    m.applyMode(c.from);
    m.applyMode(c.encoderMode);
    const bool left = c.side == HubSide::left;
    EXPECT_TRUE(left ? m.leftEncoder : m.rightEncoder) << c.from;
    EXPECT_EQ(left ? m.leftLinked : m.rightLinked, c.linked) << c.from;
    (left ? m.leftEncoder : m.rightEncoder) = false;  // back to Absolute
    EXPECT_EQ(m.mode(), c.from);
  }
}

// Two equal triangles of 320 ms, with peaks at 160 and 480 ms. At 80 ms the first is halfway up,
// at 240 halfway down; from 640 ms on the amount stays 0.
TEST(WheelHubFlash, LightsTwiceIn640Ms) {
  struct Case {
    double ms, amount;
  };
  for (const Case& c : {Case{0, 0}, Case{80, 0.5}, Case{160, 1}, Case{240, 0.5}, Case{320, 0},
                        Case{480, 1}, Case{560, 0.5}, Case{639.999, 0}, Case{640, 0}, Case{900, 0}})
    EXPECT_NEAR(absoluteFlashAmount(c.ms), c.amount, 1e-3) << c.ms;
}

// Runs the page state against the fake service. In these tests writes(true) gives the ApplyConfig
// calls that save and writes(false) the live ones, so a test can tell which way an edit went.
class WheelHubStateTest : public test::DeviceStateRig<WheelHubPageState> {
 protected:
  // By default each ApplyConfig succeeds and the profile list is empty; a test that needs a
  // refusal, failure or held call replaces the reply after load().
  void SetUp() override {
    fake.setReply(TessardMethod::ApplyConfig, test::command(true));
    fake.setReply(TessardMethod::ListProfiles, v1::ProfileList());
    attach();
    // The state reads the virtual clock, so its quiet time passes only when a test advances it.
    makeState([this] { return clock.now(); });
  }
  // The GetConfig reply must be in place before the push that connects the hub. That push carries
  // no mode, so the model's values come from the reply and not from a device report.
  void load(int mode = 1, bool led = true, int brightness = 5) {
    fake.setReply(TessardMethod::GetConfig, hubReply(mode, led, brightness));
    state->start();
    push(hubUpdate("q3", true));
    ASSERT_TRUE(state->controller()->isShown());
    ASSERT_TRUE(state->isFollowing());
    // Forgetting the load's calls lets each test count its own writes from zero.
    fake.clearCalls();
    clock.advance(1s);  // well past the load
  }
  const WheelHubModel& model() const { return state->model(); }
};

TEST_F(WheelHubStateTest, ModeEditsSaveAtOnceAndLedEditsGoLive) {
  load();
  // Mode 1 with the left side made an encoder is encoder and dependent, which is mode 8. It is
  // saved without moving the clock, and the toolbar is clean once the reply is in.
  state->editMode([](WheelHubModel& m) { m.leftEncoder = true; });
  test::pump();
  ASSERT_EQ(writes(true).size(), 1u);
  EXPECT_EQ(writes(true)[0]->config().wheel_hub().mode(), 8u);
  EXPECT_TRUE(writes(false).empty());
  EXPECT_FALSE(state->toolbarDirty());

  // Both LED edits fall into one 40 ms window. Nothing is sent before it ends, and then a single
  // live write carries both values.
  state->editLed([](WheelHubModel& m) { m.ledOn = false; });
  state->editLed([](WheelHubModel& m) { m.brightness = 2; });
  EXPECT_TRUE(writes(false).empty());
  clock.advance(40ms);
  test::pump();
  ASSERT_EQ(writes(false).size(), 1u);  // one write for the window
  EXPECT_FALSE(writes(false)[0]->config().wheel_hub().led_state());
  EXPECT_EQ(writes(false)[0]->config().wheel_hub().led_brightness(), 2u);
  EXPECT_EQ(writes(true).size(), 1u);
  // A live write reaches the hub without being saved, so the toolbar stays dirty until apply()
  // saves.
  EXPECT_TRUE(state->toolbarDirty());
  state->apply();
  test::pump();
  EXPECT_FALSE(state->toolbarDirty());
}

// A device report may be older than the user's edit, so it is ignored while a write is under way
// and for a while after its reply. Taking it too early would jump the page back to the old mode.
TEST_F(WheelHubStateTest, AFrameIsTakenOnlyWhenQuiet) {
  load();
  // Holding the call leaves the save unanswered until the test answers it by hand.
  fake.setHold(TessardMethod::ApplyConfig);
  state->editMode([](WheelHubModel& m) { m.rightEncoder = true; });  // mode 6
  FakeCall* call = fake.lastCall(TessardMethod::ApplyConfig);
  ASSERT_TRUE(call);
  // The call is held for a whole second: a report of the old mode must not undo the edit.
  clock.advance(1s);
  push(hubUpdate("q3", true, 1));
  EXPECT_EQ(model().mode(), 6);
  call->answer(test::command(true));
  test::pump();
  EXPECT_FALSE(state->toolbarDirty());
  // 300 ms after the reply is still too soon, so the old mode 1 is ignored once more.
  clock.advance(300ms);
  push(hubUpdate("q3", true, 1));
  EXPECT_EQ(model().mode(), 6);
  clock.advance(200ms);  // 500 ms after the reply
  // This report differs from the page in mode, LED and brightness, which shows that all three are
  // taken. It also becomes the saved baseline, so the toolbar stays clean.
  push(hubUpdate("q3", true, 3, false, 2));
  EXPECT_EQ(model().mode(), 3);
  EXPECT_FALSE(model().ledOn);
  EXPECT_EQ(model().brightness, 2);
  EXPECT_FALSE(state->toolbarDirty());
}

TEST_F(WheelHubStateTest, NoFrameWhileAWindowIsArmedOrAWriteIsPending) {
  load();
  // Only arms the 40 ms window; no call has gone out yet, but the unsent edit must already keep
  // reports away.
  state->editLed([](WheelHubModel& m) { m.brightness = 3; });
  push(hubUpdate("q3", true, 2));
  EXPECT_EQ(model().mode(), 1);
  EXPECT_FALSE(state->writeQuiet());
  clock.advance(40ms);
  test::pump();
  // Counts from the live write's reply: 450 ms later the state is quiet and the next report is
  // taken.
  clock.advance(450ms);
  EXPECT_TRUE(state->writeQuiet());
  push(hubUpdate("q3", true, 2, true, 3));
  EXPECT_EQ(model().mode(), 2);
}

TEST_F(WheelHubStateTest, ReportsOutsideTheTableAreDroppedWhole) {
  load(1, true, 5);
  // Modes 0 and 10 lie just outside the table. Their LED and brightness values differ from the
  // page's, so a report taken in part would show in the checks below.
  push(hubUpdate("q3", true, 0, false, 1));
  push(hubUpdate("q3", true, 10, false, 1));
  EXPECT_EQ(model().mode(), 1);
  EXPECT_TRUE(model().ledOn);
  EXPECT_EQ(model().brightness, 5);
  // Brightness outside 1..5 is limited.
  push(hubUpdate("q3", true, 1, true, 0));
  // Here the mode is valid, so the report is taken and its brightness of 0 becomes 1.
  EXPECT_EQ(model().brightness, 1);
  EXPECT_FALSE(state->toolbarDirty());
}

TEST_F(WheelHubStateTest, ResetSavesModeOneLedOnBrightnessFive) {
  // Each loaded value differs from its reset value, so no check below can pass without the reset.
  load(9, false, 2);
  EXPECT_EQ(model().mode(), 9);
  state->reset();
  test::pump();
  ASSERT_EQ(writes(true).size(), 1u);
  const auto& w = writes(true)[0]->config().wheel_hub();
  EXPECT_EQ(w.mode(), 1u);
  EXPECT_TRUE(w.led_state());
  EXPECT_EQ(w.led_brightness(), 5u);
  // The reset changes the LED values too, yet they travel in the one save and start no live write.
  EXPECT_TRUE(writes(false).empty());
  EXPECT_FALSE(model().leftEncoder);
  EXPECT_TRUE(model().leftLinked && model().rightLinked);
}

// The service answers here but says no, unlike a call that fails. The edit stays on the page, and
// it stays dirty because the baseline moves only with a successful save.
TEST_F(WheelHubStateTest, RefusedApplyKeepsTheEditAndTheBaseline) {
  load();
  fake.setReply(TessardMethod::ApplyConfig, test::command(false, "no device"));
  QSignalSpy barMessages(state->controller(), &DevicePageController::messageForBar);
  state->editMode([](WheelHubModel& m) { m.leftEncoder = true; });
  test::pump();
  ASSERT_EQ(barMessages.count(), 1);
  EXPECT_EQ(barMessages[0][0].toString(), QStringLiteral("Apply failed: no device"));
  EXPECT_EQ(model().mode(), 8);
  EXPECT_TRUE(state->toolbarDirty());
  // The device's own state replaces both once quiet.
  clock.advance(500ms);
  push(hubUpdate("q3", true, 1));
  EXPECT_EQ(model().mode(), 1);
  // The report replaces the model and the baseline together, so nothing is left to save.
  EXPECT_FALSE(state->toolbarDirty());
}

// Each case performs one action while ApplyConfig fails, then counts the writes of its kind and
// the messages for the bar. A failed save must give exactly one message; a failed live write gives
// none, but still leaves the toolbar dirty.
TEST_F(WheelHubStateTest, EverySavingWriteThatFailsIsReportedOnceAndALiveOneIsNot) {
  load();
  QSignalSpy barMessages(state->controller(), &DevicePageController::messageForBar);
  fake.setFailure(TessardMethod::ApplyConfig,
                  {kStatusUnavailable, "Socket closed"}); // the service gone
  // Loading the profile still works, so the message in that case can come only from the save that
  // follows.
  fake.setReply(TessardMethod::LoadProfile, hubReply(5, false, 3));
  struct Case {
    const char* what;
    // Reset starts from 9 because the pushed report defaults to LED on and brightness 5: with mode
    // 1 the hub would already equal the reset state, and the toolbar would have no difference to
    // show.
    int from;  // the hub's mode before
    std::function<void()> act;
    bool save;
  };
  const Case cases[] = {
      {"a mode edit", 1, [&] { state->editMode([](WheelHubModel& m) { m.leftEncoder = true; }); },
       true},
      {"Apply after an LED edit", 1,
       [&] {
         // apply() comes before the window ends, so the case makes both a saving and a live write.
         // The single message expected below shows that only the save is reported.
         state->editLed([](WheelHubModel& m) { m.ledOn = false; });
         state->apply();
         test::pump();
         clock.advance(40ms);  // the LED edit's own live write fails too
       },
       true},
      {"Reset", 9, [&] { state->reset(); }, true},
      {"a profile", 2, [&] { state->selectProfile("night"); }, true},
      {"an LED edit, written live", 1,
       [&] {
         state->editLed([](WheelHubModel& m) { m.brightness = 2; });
         clock.advance(40ms);
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The hub's own state, once quiet, replaces the page's: clean at `from`.
    clock.advance(1s);
    push(hubUpdate("q3", true, c.from));
    ASSERT_EQ(model().mode(), c.from);
    ASSERT_FALSE(state->toolbarDirty());
    // Drops the calls and messages of the case before, since the fake and the spy are shared by
    // the whole table.
    fake.clearCalls();
    barMessages.clear();
    c.act();
    test::pump();
    ASSERT_EQ(writes(c.save).size(), 1u);
    if (c.save) {
      ASSERT_EQ(barMessages.count(), 1);
      EXPECT_EQ(barMessages[0][0].toString(),
                QStringLiteral("Apply failed: UNAVAILABLE: Socket closed"));
    } else {
      EXPECT_EQ(barMessages.count(), 0);
    }
    EXPECT_TRUE(state->toolbarDirty());
  }
}

TEST_F(WheelHubStateTest, AProfileIsSavedAtOnce) {
  load();
  fake.setReply(TessardMethod::LoadProfile, hubReply(5, false, 3));
  state->selectProfile("night");
  test::pump();
  EXPECT_EQ(model().mode(), 5);
  ASSERT_EQ(writes(true).size(), 1u);
  EXPECT_EQ(writes(true)[0]->config().wheel_hub().mode(), 5u);
  // Goes well past the 40 ms window, to show that the values the profile changed do not also go
  // out as a live write.
  clock.advance(100ms);
  test::pump();
  EXPECT_TRUE(writes(false).empty());
  EXPECT_FALSE(state->toolbarDirty());
}

TEST_F(WheelHubStateTest, FollowsOnlyWhileShownAndLoaded) {
  EXPECT_FALSE(state->isFollowing());
  load();
  state->setVisible(false);
  EXPECT_FALSE(state->isFollowing());
  // A report that arrives while the page is hidden is dropped, not kept for later: mode 2 appears
  // only after the same report is pushed again.
  push(hubUpdate("q3", true, 2));
  EXPECT_EQ(model().mode(), 1);
  state->setVisible(true);
  EXPECT_TRUE(state->isFollowing());
  push(hubUpdate("q3", true, 2));
  EXPECT_EQ(model().mode(), 2);
  // Losing the device ends the following even though the page is still shown.
  push(hubUpdate("q3", false));
  EXPECT_FALSE(state->isFollowing());
}

// Expected positions for a 1300 by 560 stage. The 620 px picture is centred at (1300 - 620) / 2 =
// 340, and each 230 px card beside it leaves a 30 px gap: the left one spans 80 to 310.
TEST(WheelStage, WideStage) {
  const WheelStageLayout l = wheelStageLayout(1300, 560);
  EXPECT_NEAR(l.picture.width(), 620, 0.05);
  EXPECT_NEAR(l.picture.height(), 477.6, 0.05);
  EXPECT_NEAR(l.picture.x(), 340, 0.05);
  EXPECT_NEAR(l.picture.y(), 39.5, 0.05);
  EXPECT_NEAR(l.topLeft.x(), 80, 0.05);
  EXPECT_NEAR(l.topRight.x(), 990, 0.05);
  EXPECT_NEAR(l.topLeft.y(), 44.3, 0.05);
  EXPECT_NEAR(l.bottomLeft.y(), 392.5, 0.05);
  // The lower cards move inwards by the same 106.6 px on both sides: 80 + 106.6 on the left and
  // 990 - 106.6 on the right.
  EXPECT_NEAR(l.bottomLeft.x(), 186.6, 0.05);
  EXPECT_NEAR(l.bottomRight.x(), 883.4, 0.05);
  // Connectors: from the inner edge at the card's middle, an elbow at most 45 px before the anchor.
  const WheelConn& tl = l.conns[0];
  EXPECT_NEAR(tl.from.x(), 310, 0.05);
  EXPECT_NEAR(tl.from.y(), 44.3 + 64, 0.05);
  // The anchor is a fraction of the picture plus the picture's own offset: x = 340 + 85.56 =
  // 425.56, which puts the elbow at 380.56.
  EXPECT_NEAR(tl.to.x(), 340 + 0.138 * 620, 0.05);
  EXPECT_NEAR(tl.to.y(), 39.52 + 0.25 * 477.6, 0.05);
  EXPECT_NEAR(tl.elbow.x(), tl.to.x() - 45, 0.05);
  EXPECT_EQ(tl.elbow.y(), tl.from.y());
  // The bottom right connector is mirrored: it starts at its card's left edge, and the elbow lies
  // to the right of the anchor, at 774 + 45 = 819.
  const WheelConn& br = l.conns[3];
  EXPECT_NEAR(br.from.x(), 883.4, 0.05);
  EXPECT_NEAR(br.to.x(), 340 + 0.7 * 620, 0.05);
  // The anchor lies less than 45 px from the card here: the elbow sits on the edge.
  EXPECT_NEAR(br.elbow.x(), br.to.x() + std::min(std::abs(br.to.x() - br.from.x()), 45.0), 0.05);
}

TEST(WheelStage, SmallStage) {
  const WheelStageLayout l = wheelStageLayout(900, 400);
  EXPECT_NEAR(l.picture.width(), 340, 0.05);
  EXPECT_NEAR(l.picture.height(), 261.9, 0.05);
  EXPECT_NEAR(l.picture.x(), 280, 0.05);
  EXPECT_EQ(l.bottomLeft.x(), l.topLeft.x());  // no inward move (s = 0)
  EXPECT_EQ(l.bottomRight.x(), l.topRight.x());
  for (QPointF card : {l.topLeft, l.topRight, l.bottomLeft, l.bottomRight}) {
    EXPECT_GE(card.x(), 0);
    // The extra 0.001 allows for rounding when a card ends exactly on the stage's edge.
    EXPECT_LE(card.x() + kStageCardWidth, 900.001);
    EXPECT_GE(card.y(), 0);
    EXPECT_LE(card.y() + kStageCardHeight, 400.001);
  }
}

// --- Press overlay ---

v1::DeviceUpdate pressUpdate(const char* id, quint64 low, quint32 high) {
  v1::DeviceUpdate u;
  auto* p = u.add_devices();
  p->set_model_id(id);
  p->mutable_wheel_hub()->set_buttons_low(low);
  p->mutable_wheel_hub()->set_buttons_high(high);
  p->mutable_wheel_hub()->set_mode(1);
  return u;
}

// The update always names "q3", while id is the model asked for, so another id tests the mismatch.
// Starting from an empty frame with no time passed, the result depends on the buttons alone.
PressFrame frameOf(quint64 low, quint32 high, const char* id = "q3") {
  return nextPressFrame({}, pressButtonsOf(pressUpdate("q3", low, high), id), 0);
}

TEST(PressOverlay, BitTable) {
  EXPECT_EQ(frameOf(1, 0).low, 1u);
  EXPECT_EQ(pressControls()[0].bit, 0);
  EXPECT_STREQ(pressControls()[0].label, "Right thumb encoder click");
  // Bit 14 belongs to no control, dot or ring, so it must not make the frame count as lit.
  EXPECT_TRUE(frameOf(quint64(1) << 14, 0).empty());
  // Ring 1 uses bits 62 to 73 and its position is the bit minus 62, so it runs across the border
  // between the low and high words. Ring 0 starts at bit 74.
  const PressFrame bit63 = frameOf(quint64(1) << 63, 0);
  EXPECT_FALSE(bit63.rings[0]);
  EXPECT_EQ(bit63.rings[1], 1);
  EXPECT_EQ(frameOf(quint64(1) << 62, 0).rings[1], 0);
  EXPECT_EQ(frameOf(0, 1u << 0).rings[1], 2);  // bit 64
  EXPECT_EQ(frameOf(0, 1u << 9).rings[1], 11);  // bit 73
  EXPECT_EQ(frameOf(0, 1u << 10).rings[0], 0);  // bit 74
  // Bits 74 and 76 together would mean positions 0 and 2; the lower one wins.
  EXPECT_EQ(frameOf(0, (1u << 10) | (1u << 12)).rings[0], 0);
  EXPECT_EQ(frameOf(0, 1u << 12).rings[0], 2);
  const PressFrame pulse = frameOf(0, 1u << (86 - 64));
  ASSERT_EQ(pulse.pulses.size(), 1u);
  EXPECT_EQ(pulse.pulses.at(86), 1.0);
  EXPECT_TRUE(frameOf(0, 1u << 30).empty());  // bits 94, 95 are not shown
  // The paddles: list order is not bit order.
  EXPECT_EQ(pressControls()[2].bit, 3);
  EXPECT_STREQ(pressControls()[2].label, "Left paddle");
  EXPECT_EQ(pressControls()[3].bit, 2);
  // Another model clears everything.
  EXPECT_TRUE(frameOf(0xFFFF, 0xFFFFFFFF, "other").empty());
  PressButtons none;
  // A bit number beyond the 96 that the two words hold reads as not pressed.
  EXPECT_FALSE(none.bit(200));
}

TEST(PressOverlay, PulsesFadeOver260Ms) {
  const PressButtons set = pressButtonsOf(pressUpdate("q3", 0, 1u << (90 - 64)), "q3");
  // A set bit gives full strength at once, however much time has passed.
  PressFrame f = nextPressFrame({}, set, 5000);
  EXPECT_EQ(f.pulses.at(90), 1.0);
  f = nextPressFrame(f, PressButtons{}, 100000);
  // After 100 ms without the bit, 1 - 100 / 260 = 0.615 is left. The next 200 ms would take it
  // below zero, so the entry is removed and the frame becomes empty.
  EXPECT_NEAR(f.pulses.at(90), 0.615, 0.001);
  f = nextPressFrame(f, PressButtons{}, 200000);
  EXPECT_TRUE(f.pulses.empty());
  EXPECT_TRUE(f.empty());
}

// Coordinates are fractions of the picture, which pressControlPath multiplies by its size, so a
// value outside 0..1 would draw beyond the edge.
TEST(PressOverlay, ShapesLieWithinThePicture) {
  for (const PressControl& c : pressControls()) {
    if (c.circle) {
      EXPECT_GT(c.centre.x(), 0);
      continue;
    }
    // An outlined control without polygons would give an empty path and never light up.
    ASSERT_FALSE(c.polygons.empty()) << c.label;
    for (const auto& poly : c.polygons)
      for (const QPointF& p : poly) {
        EXPECT_GE(p.x(), 0.0);
        EXPECT_LE(p.x(), 1.0);
        EXPECT_GE(p.y(), 0.0);
        EXPECT_LE(p.y(), 1.0);
      }
  }
  // The point and polygon counts catch an outline that loses a part while its remaining points
  // still lie within range.
  EXPECT_EQ(pressControls()[0].polygons[0].size(), 28u);
  EXPECT_EQ(pressControls()[1].polygons[0].size(), 25u);
  EXPECT_EQ(pressControls()[2].polygons.size(), 3u);
}

}  // namespace
}  // namespace tessard::app
