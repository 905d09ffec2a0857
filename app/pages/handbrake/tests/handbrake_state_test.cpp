// The handbrake page's state on the scripted fake connection and a virtual clock: defaults, the
// dirty rule, the analogue block through load, Reset, profiles and the dialog's outcome, and the
// live trigger reading.
#include "app/pages/handbrake/handbrake_state.h"

#include "app/tests/support/device_page_rig.h"
#include "app/tests/support/replies.h"
#include "app/tests/support/wait.h"

#include <QSignalSpy>

#include <gtest/gtest.h>

namespace tessard::app {
namespace {

using namespace std::chrono_literals;

// Builds an update with one handbrake in it. Capability and configuration are separate inputs:
// `dac` sets just the device's capability flag, while the analogue block itself comes from the
// config reply.
v1::DeviceUpdate update(const char* id, bool connected, bool dac) {
  v1::DeviceUpdate u;
  auto* p = u.add_devices();
  p->set_model_id(id);
  p->set_group("handbrake");
  p->set_display_name(std::string(id) + " name");
  p->set_connected(connected);
  p->mutable_capabilities()->set_dac(dac);
  return u;
}

// `invert` is left unset, so it reads as false in each block built here.
v1::HandbrakeDac dacBlock(quint32 lo, quint32 hi, bool enable = true) {
  v1::HandbrakeDac d;
  d.set_enable(enable);
  d.set_val_min(lo);
  d.set_val_max(hi);
  return d;
}

// The zone, filter, trigger and curve values differ from the page's defaults (3 against 5, 10
// against 20, 40 against 5, third curve point 30 against 40), so a check can tell loaded values
// from defaults. Without `dac` the message has no block at all, which is not the same as a block
// of zeros.
v1::ConfigReply handbrakeReply(int maxForce, std::optional<v1::HandbrakeDac> dac,
                               bool present = true) {
  v1::ConfigReply r;
  r.set_present(present);
  auto* h = r.mutable_config()->mutable_handbrake();
  h->set_max_force(maxForce);
  h->set_bottom_dz(3);
  h->set_filter_level(10);
  h->set_button_trigger(40);
  for (int v : {0, 10, 30, 60, 80, 100}) h->add_output_curve(v);
  if (dac) *h->mutable_dac() = *dac;
  return r;
}

class HandbrakeStateTest : public test::DeviceStateRig<HandbrakePageState> {
 protected:
  void SetUp() override {
    fake.setReply(TessardMethod::ApplyConfig, test::command(true));
    fake.setReply(TessardMethod::ListProfiles, test::profiles({"Default Profile", "race"}));
    attach();
    makeState();
  }
  // The reply is scripted before the device is pushed, because the connected device is what makes
  // the page ask for its configuration. The recorded calls are cleared at the end, so the counts
  // in a test cover just what happens after the load. A second call with another id moves the page
  // to that device.
  void load(const v1::ConfigReply& reply, bool dacCapability, const char* id = "h1") {
    fake.setReply(TessardMethod::GetConfig, reply);
    state->controller()->start();
    push(update(id, true, dacCapability));
    test::pump();
    ASSERT_TRUE(state->controller()->isShown());
    fake.clearCalls();
  }
  const HandbrakeModel& model() const { return state->model(); }
};

// The default curve is the straight line, six points in steps of 20.
void expectDefaults(const HandbrakeEdit& e) {
  EXPECT_EQ(e.maxForce, 5);
  EXPECT_EQ(e.bottomDz, 5);
  EXPECT_EQ(e.filterLevel, 20);
  EXPECT_EQ(e.buttonTrigger, 5);
  EXPECT_EQ(e.curvePreset, 0);
  EXPECT_EQ(e.curve, (QList<double>{0, 20, 40, 60, 80, 100}));
}

TEST_F(HandbrakeStateTest, DefaultsBeforeAnyLoadAndAfterAnAbsentConfigAndClean) {
  expectDefaults(model().handbrake);
  EXPECT_FALSE(state->controller()->dirty());
  // The reply holds a force of 90 and a block, but it is marked as not present, so neither may
  // reach the model.
  load(handbrakeReply(90, dacBlock(1, 2), /*present=*/false), true);
  expectDefaults(model().handbrake);
  EXPECT_FALSE(model().dac.has_value());
  EXPECT_FALSE(state->controller()->dirty());
}

TEST_F(HandbrakeStateTest, LoadTakesValuesAndBlockAndWritesThemBack) {
  load(handbrakeReply(90, dacBlock(100, 3000)), true);
  EXPECT_EQ(model().handbrake.maxForce, 90);
  EXPECT_EQ(model().handbrake.buttonTrigger, 40);
  ASSERT_TRUE(model().dac);
  EXPECT_EQ(model().dac->val_max(), 3000u);
  state->edit([](HandbrakeEdit& e) { e.buttonTrigger = 61; });
  // The test moves the virtual clock 40 ms and then pumps the replies; by then exactly one live
  // write must be out. `writes(false)` gives these live writes, `writes(true)` the ones that save.
  clock.advance(40ms);
  test::pump();
  ASSERT_EQ(writes(false).size(), 1u);
  // A write carries the whole configuration, so changing the trigger alone still sends the loaded
  // block along. Leaving it out would lose the analogue range on the way.
  const auto& h = writes(false)[0]->config().handbrake();
  EXPECT_EQ(h.button_trigger(), 61u);
  EXPECT_EQ(h.dac().val_min(), 100u);
  // A live write is not a save: the page stays dirty after it.
  EXPECT_TRUE(state->controller()->dirty());
}

TEST_F(HandbrakeStateTest, DirtyIgnoresThePresetAndMovesUnderHalfAUnit) {
  load(handbrakeReply(90, std::nullopt), false);
  // The loaded curve is put back unchanged, which leaves the preset as the one difference in the
  // edit.
  const QList<double> same = model().handbrake.curve;
  state->edit([&](HandbrakeEdit& e) {
    e.curvePreset = 3;
    e.curve = same;
  });
  EXPECT_FALSE(state->controller()->dirty());
  // The loaded point is 30, and 30.49 still rounds to 30, so what would be sent has not changed.
  state->edit([](HandbrakeEdit& e) { e.curve[2] += 0.49; });
  EXPECT_FALSE(state->controller()->dirty());
  state->edit([](HandbrakeEdit& e) { e.curve[2] += 0.02; });  // 30.51 rounds to 31
  EXPECT_TRUE(state->controller()->dirty());
}

TEST_F(HandbrakeStateTest, CurvePointsRoundHalvesAwayFromZero) {
  HandbrakeEdit e;
  // 20.5 is the telling value: rounding halves to even would give 20, while 21 is expected. 40.49
  // stays below the half and gives 40.
  e.curve = {0, 20.5, 40.49, 60, 80, 99.5};
  const v1::HandbrakeConfig w = e.toWire();
  EXPECT_EQ(std::vector<quint32>(w.output_curve().begin(), w.output_curve().end()),
            (std::vector<quint32>{0, 21, 40, 60, 80, 100}));
  // The card's values are converted without the block, which the model keeps beside them in `dac`.
  EXPECT_FALSE(w.has_dac());
}

TEST_F(HandbrakeStateTest, CapabilityWithoutABlockOpensNothingAndResetKeepsItAbsent) {
  // The capability alone answers `hasDac()`, but opening the dialog also needs a block to edit.
  // Reset may not invent one either: its single write carries the defaults and no block.
  load(handbrakeReply(90, std::nullopt), true);
  EXPECT_TRUE(state->hasDac());
  EXPECT_FALSE(state->canOpenAnalog());
  state->controller()->reset();
  clock.advance(40ms);
  test::pump();
  EXPECT_FALSE(model().dac.has_value());
  ASSERT_EQ(writes(false).size(), 1u);
  EXPECT_FALSE(writes(false)[0]->config().handbrake().has_dac());
  expectDefaults(model().handbrake);
}

TEST_F(HandbrakeStateTest, ResetWithABlockSetsTheDefaultBlockAndIsDirty) {
  load(handbrakeReply(5, dacBlock(0, 4095, false)), true);
  // Card values already at their defaults apart from the block: the block alone makes it dirty.
  state->controller()->reset();
  // The loaded block was disabled and ran from 0 to 4095, so the flag and both limits have to
  // change to reach the default block, enabled from 1370 to 3273.
  ASSERT_TRUE(model().dac);
  EXPECT_TRUE(model().dac->enable());
  EXPECT_FALSE(model().dac->invert());
  EXPECT_EQ(model().dac->val_min(), 1370u);
  EXPECT_EQ(model().dac->val_max(), 3273u);
  EXPECT_TRUE(state->controller()->dirty());
  // The scripted reply accepts the save, and with that the reset values become the saved ones.
  state->controller()->apply();
  test::pump();
  EXPECT_FALSE(state->controller()->dirty());
}

// Each of the block's fields, and a block against none, counts in the dirty test.
TEST_F(HandbrakeStateTest, EveryAnalogueFieldCountsInTheDirtyTest) {
  // The loaded block is enabled and not inverted, so each case below differs from it in one field,
  // the limits by a single unit.
  load(handbrakeReply(90, dacBlock(1370, 3273)), true);
  const v1::HandbrakeDac saved = *model().dac;
  struct Case {
    const char* field;
    std::function<void(v1::HandbrakeDac&)> change;
  };
  const Case cases[] = {
      {"enable", [](v1::HandbrakeDac& d) { d.set_enable(false); }},
      {"invert", [](v1::HandbrakeDac& d) { d.set_invert(true); }},
      {"val_min", [](v1::HandbrakeDac& d) { d.set_val_min(1371); }},
      {"val_max", [](v1::HandbrakeDac& d) { d.set_val_max(3272); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.field);
    v1::HandbrakeDac changed = saved;
    c.change(changed);
    state->editDac("h1", changed);
    EXPECT_TRUE(state->controller()->dirty());
    // Putting the saved block back must clean the page again; this also gives the next case an
    // equal start.
    state->editDac("h1", saved);
    EXPECT_FALSE(state->controller()->dirty());
  }
  // A missing block equals only another missing block, whichever side it is on.
  EXPECT_FALSE(sameHandbrakeDac(saved, std::nullopt));
  EXPECT_FALSE(sameHandbrakeDac(std::nullopt, saved));
  EXPECT_TRUE(sameHandbrakeDac(std::nullopt, std::nullopt));
}

// A device whose configuration has no block leaves none on the page, whatever the one before had:
// its writes carry no block and Analog Settings opens nothing.
TEST_F(HandbrakeStateTest, ALoadWithoutABlockClearsThePagesBlock) {
  load(handbrakeReply(90, dacBlock(200, 3000)), true);
  // The first device is unplugged before the second arrives, so that the page can move on to h2.
  push(update("h1", false, true));
  load(handbrakeReply(60, std::nullopt), true, "h2");
  EXPECT_EQ(state->controller()->modelId(), QString("h2"));
  EXPECT_FALSE(model().dac.has_value());
  EXPECT_FALSE(state->canOpenAnalog());
  EXPECT_FALSE(state->controller()->dirty());
  state->edit([](HandbrakeEdit& e) { e.maxForce = 61; });
  clock.advance(40ms);
  test::pump();
  state->controller()->apply();
  test::pump();
  ASSERT_EQ(writes(false).size(), 1u);
  ASSERT_EQ(writes(true).size(), 1u);
  // The live write and the save are both checked, since a block left over from h1 could slip into
  // either.
  for (const auto* w : {writes(false)[0], writes(true)[0]}) {
    EXPECT_EQ(w->model_id(), "h2");
    EXPECT_FALSE(w->config().handbrake().has_dac());
  }
}

// A profile differs here from a device load, where a missing block clears the page's. The
// profile's other values are taken, and the live write that follows joins them with the block
// already in use.
TEST_F(HandbrakeStateTest, ProfileWithoutABlockKeepsTheCurrentOne) {
  load(handbrakeReply(90, dacBlock(200, 3000)), true);
  fake.setReply(TessardMethod::LoadProfile, handbrakeReply(120, std::nullopt));
  state->controller()->selectProfile("race");
  test::pump();
  EXPECT_EQ(model().handbrake.maxForce, 120);
  ASSERT_TRUE(model().dac);
  EXPECT_EQ(model().dac->val_min(), 200u);
  clock.advance(40ms);
  test::pump();
  ASSERT_EQ(writes(false).size(), 1u);
  EXPECT_EQ(writes(false)[0]->config().handbrake().dac().val_min(), 200u);
  // One with a block replaces it.
  fake.setReply(TessardMethod::LoadProfile, handbrakeReply(120, dacBlock(7, 8)));
  // Choosing the same name again loads the profile again, so the newly scripted reply is read.
  state->controller()->selectProfile("race");
  test::pump();
  EXPECT_EQ(model().dac->val_min(), 7u);
}

TEST_F(HandbrakeStateTest, CancelAfterLiveEditsSendsTheOldBlockAndKeepsTheDirtyState) {
  load(handbrakeReply(90, dacBlock(1370, 3273)), true);
  ASSERT_TRUE(state->canOpenAnalog());
  // The copy is taken before the live edit, because the edit replaces the block in the model.
  const v1::HandbrakeDac saved = *model().dac;
  state->editDac("h1", dacBlock(0, 4095));
  clock.advance(40ms);
  test::pump();
  EXPECT_TRUE(state->controller()->dirty());
  // An empty outcome means the dialog was cancelled. The live edit has already reached the device,
  // so a second live write must bring back 1370 to 3273; nothing is saved.
  state->analogClosed("h1", saved, std::nullopt);
  clock.advance(40ms);
  test::pump();
  ASSERT_EQ(writes(false).size(), 2u);
  EXPECT_EQ(writes(false)[1]->config().handbrake().dac().val_min(), 1370u);
  EXPECT_EQ(writes(false)[1]->config().handbrake().dac().val_max(), 3273u);
  EXPECT_FALSE(state->controller()->dirty());
  EXPECT_TRUE(writes(true).empty());
}

TEST_F(HandbrakeStateTest, SaveAlsoSavesCardEditsAndCleansOnOk) {
  load(handbrakeReply(90, dacBlock(1370, 3273)), true);
  state->edit([](HandbrakeEdit& e) { e.bottomDz = 17; });
  // An outcome with a block saves the whole configuration, the zone of 17 set on the card
  // included. The save needs no step of the clock.
  state->analogClosed("h1", *model().dac, dacBlock(1365, 2503));
  test::pump();
  ASSERT_EQ(writes(true).size(), 1u);
  const auto& h = writes(true)[0]->config().handbrake();
  EXPECT_EQ(h.bottom_dz(), 17u);
  EXPECT_EQ(h.dac().val_min(), 1365u);
  EXPECT_EQ(h.dac().val_max(), 2503u);
  EXPECT_FALSE(state->controller()->dirty());
}

TEST_F(HandbrakeStateTest, RefusedSaveShowsTheTextAndKeepsTheReturnedBlock) {
  load(handbrakeReply(90, dacBlock(1370, 3273)), true);
  // The refusal is scripted after the load, and the spy is attached before the dialog closes, so
  // the message cannot be missed.
  fake.setReply(TessardMethod::ApplyConfig, test::command(false, "device busy"));
  QSignalSpy barMessages(state->controller(), &DevicePageController::messageForBar);
  state->analogClosed("h1", *model().dac, dacBlock(38, 76));
  test::pump();
  ASSERT_EQ(barMessages.count(), 1);
  EXPECT_EQ(barMessages[0][0].toString(), QStringLiteral("Analog settings failed: device busy"));
  // The refused block stays on the page, and as it differs from the saved 1370 to 3273 the page
  // remains dirty.
  EXPECT_EQ(model().dac->val_min(), 38u);
  EXPECT_TRUE(state->controller()->dirty());
}

TEST_F(HandbrakeStateTest, AnOutcomeForAModelNoLongerShownIsDropped) {
  load(handbrakeReply(90, dacBlock(1370, 3273)), true);
  const v1::HandbrakeDac saved = *model().dac;
  push(update("h1", false, true));  // unplugged while the dialog was open
  // A save and a cancel are both tried. Neither may send a write or touch the block that the page
  // still holds for the unplugged device.
  state->analogClosed("h1", saved, dacBlock(0, 4095));
  state->analogClosed("h1", saved, std::nullopt);
  clock.advance(40ms);
  test::pump();
  EXPECT_TRUE(fake.callsOf(TessardMethod::ApplyConfig).empty());
  EXPECT_EQ(model().dac->val_max(), 3273u);
  // Another handbrake, without a block: a live edit of the dialog opened for h1 reaches nothing.
  load(handbrakeReply(60, std::nullopt), false, "h2");
  // The edit names h1 while h2 is shown. Accepting it would give h2 a block that its configuration
  // does not have.
  state->editDac("h1", dacBlock(0, 4095));
  clock.advance(40ms);
  test::pump();
  EXPECT_TRUE(fake.callsOf(TessardMethod::ApplyConfig).empty());
  EXPECT_FALSE(model().dac.has_value());
  EXPECT_FALSE(state->controller()->dirty());
}

TEST(TriggerReading, FollowsTheModelsHandbrakeInput) {
  v1::DeviceUpdate u;
  // Another device comes first with its button held, so a lookup that took the first entry would
  // not give h1's values.
  auto* other = u.add_devices();
  other->set_model_id("x");
  other->mutable_handbrake()->set_button(true);
  auto* p = u.add_devices();
  p->set_model_id("h1");
  p->mutable_handbrake()->set_value(65535);
  p->mutable_handbrake()->set_value_raw(32768);
  p->mutable_handbrake()->set_button(true);
  const TriggerReading r = triggerReadingOf(u, "h1");
  EXPECT_TRUE(r.pressed);
  EXPECT_DOUBLE_EQ(r.value, 1.0);
  // 32768 / 65535 is about 0.500008, hence the tolerance; the full 65535 gives exactly 1.0.
  EXPECT_NEAR(r.raw, 0.5, 1e-4);
  EXPECT_EQ(triggerReadingOf(u, "nobody"), TriggerReading{});
  // A device without handbrake input reads the same as an unknown one: the default reading.
  p->clear_handbrake();
  EXPECT_EQ(triggerReadingOf(u, "h1"), TriggerReading{});
}

TEST(TriggerReading, SliderIsOrangeWhileTheButtonIsHeld) {
  // The colours are compared as alpha, red, green, blue, so the leading FF means fully opaque.
  EXPECT_EQ(triggerSliderColor(true).rgba(), 0xFFFF8C00u);
  EXPECT_EQ(triggerSliderColor(false).rgba(), 0xFF25A995u);
}

}  // namespace
}  // namespace tessard::app
