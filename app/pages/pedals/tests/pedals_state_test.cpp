// The pedals page's state on the scripted fake connection and a virtual clock: following the
// device, loads, the 40 ms live-write window, Apply, Reset, profiles and the analogue outcome.
#include "app/pages/pedals/pedals_state.h"

#include "app/tests/support/device_page_rig.h"
#include "app/tests/support/replies.h"
#include "app/tests/support/wait.h"

#include <QSignalSpy>

#include <gtest/gtest.h>

#include <functional>

namespace tessard::app {
namespace {

using namespace std::chrono_literals;

// Builds one notification from (id, connected, has DAC) triples. Each device is put in the
// "pedals" group and gets the display name "<id> name", so "p1" shows up as "p1 name" in the
// deviceName() check.
v1::DeviceUpdate update(std::initializer_list<std::tuple<const char*, bool, bool>> devices) {
  v1::DeviceUpdate u;
  for (const auto& [id, connected, dac] : devices) {
    auto* p = u.add_devices();
    p->set_model_id(id);
    p->set_group("pedals");
    p->set_display_name(std::string(id) + " name");
    p->set_connected(connected);
    p->mutable_capabilities()->set_dac(dac);
  }
  return u;
}

// Gives all three channels the same dead zones, filter level and linear curve, then overrides the
// brake with top 3 and the given bottom, so a test can tell the brake's loaded values from its
// neighbours'. max_force is left unset on every channel, which the tests of the optional brake
// limit rely on. An empty `active` makes the page fall back to "Default Profile".
v1::ConfigReply pedalsReply(int brakeBottom, bool withDac, const char* active = "") {
  v1::ConfigReply r;
  r.set_present(true);
  r.set_active_profile(active);
  auto* p = r.mutable_config()->mutable_pedals();
  for (auto* c : {p->mutable_throttle(), p->mutable_brake(), p->mutable_clutch()}) {
    c->set_top_dz(5);
    c->set_bottom_dz(5);
    c->set_filter_level(20);
    for (int v : {0, 20, 40, 60, 80, 100}) c->add_output_curve(v);
  }
  p->mutable_brake()->set_bottom_dz(brakeBottom);
  p->mutable_brake()->set_top_dz(3);
  // Without this step the reply has an empty DAC list. For a loaded profile that means "keep the
  // page's list", not "clear it"; see SelectProfileLoadsAndWritesLive.
  if (withDac)
    for (const auto& c : defaultDac()) *p->add_dac() = c;
  return r;
}

class PedalsStateTest : public test::DeviceStateRig<PedalsPageState> {
 protected:
  void SetUp() override {
    // Accepts every ApplyConfig unless a test scripts a refusal or a failure, so live writes that
    // are not the subject of a test succeed quietly.
    fake.setReply(TessardMethod::ApplyConfig, test::command(true));
    attach();
    makeState();
  }
  // Connects pedals "p1" and answers its load.
  void loadP1(bool dac = true) {
    // Both replies are scripted before the device appears, so the load can run through GetConfig
    // and ListProfiles without the test answering each call by hand.
    fake.setReply(TessardMethod::GetConfig, pedalsReply(7, dac));
    fake.setReply(TessardMethod::ListProfiles, test::profiles({"Default Profile", "race"}));
    state->controller()->start();
    push(update({{"p1", true, dac}}));
    test::pump();
    // An ASSERT in a helper returns from the helper alone, so after a failed load the calling test
    // still runs on and reports further failures.
    ASSERT_TRUE(state->controller()->isShown());
    // Drops the calls made by the load, so the tests count from zero: a later ListProfiles count
    // of 0 means "no reload", not "never loaded".
    fake.clearCalls();
  }
  // Goes through state->edit(), the path that marks the page dirty and opens the live-write
  // window. The tests use it wherever they need a pending write.
  void setBrakeBottom(int v) {
    state->edit(PedalAxis::brake, [v](PedalEdit& e) { e.bottomDz = v; });
  }
};

TEST_F(PedalsStateTest, LoadsConfigThenProfilesOneAfterTheOther) {
  // No replies are scripted here, so each call stays open until the test answers it. That makes
  // the states between the two calls observable.
  state->controller()->start();
  push(update({{"p1", true, true}}));
  // GetConfig is awaited first: no ListProfiles yet.
  ASSERT_EQ(fake.callCount(TessardMethod::GetConfig), 1);
  EXPECT_EQ(fake.callCount(TessardMethod::ListProfiles), 0);
  EXPECT_TRUE(state->controller()->isLoading());
  // Another notification while loading starts no second load.
  push(update({{"p1", true, true}, {"x", true, false}}));
  EXPECT_EQ(fake.callCount(TessardMethod::GetConfig), 1);

  fake.lastCall(TessardMethod::GetConfig)->answer(pedalsReply(7, true));
  test::pump();
  ASSERT_EQ(fake.callCount(TessardMethod::ListProfiles), 1);
  // The configuration has arrived, but the page stays hidden until the profile list is in as well.
  EXPECT_FALSE(state->controller()->isShown());
  fake.lastCall(TessardMethod::ListProfiles)
      ->answer(test::profiles({"race", "Default Profile", "alpha"}));
  test::pump();

  const auto* p = state->controller();
  EXPECT_FALSE(p->isLoading());
  EXPECT_EQ(p->modelId(), QString("p1"));
  EXPECT_EQ(p->deviceName(), QString("p1 name"));
  EXPECT_TRUE(state->hasDac());
  EXPECT_EQ(state->model().brake.bottomDz, 7);
  EXPECT_EQ(state->model().brake.topDz, 3);
  // The reply carried no max_force, so the model holds "not set" rather than a default number;
  // buildConfig() then leaves the field out.
  EXPECT_FALSE(state->model().brake.maxForce.has_value());
  EXPECT_EQ(state->model().dac.size(), 3u);
  // "Default Profile" first, the others in the order received; empty active → default.
  EXPECT_EQ(p->profiles(), (QStringList{"Default Profile", "race", "alpha"}));
  EXPECT_EQ(p->activeProfile(), "Default Profile");
  EXPECT_FALSE(p->dirty());
  // The same model again loads nothing.
  push(update({{"p1", true, true}}));
  EXPECT_EQ(fake.callCount(TessardMethod::GetConfig), 1);
}

// A reply that is not marked present still completes the load. The page keeps the values it was
// built with (brake limit 60, brake top 0, throttle top 5) and takes them as its baseline, which
// is why it is clean.
TEST_F(PedalsStateTest, NotPresentKeepsValuesAndIsClean) {
  v1::ConfigReply none;
  none.set_active_profile("race");
  fake.setReply(TessardMethod::GetConfig, none);
  fake.setReply(TessardMethod::ListProfiles, test::profiles({"Default Profile"}));
  state->controller()->start();
  push(update({{"p1", true, false}}));
  ASSERT_TRUE(state->controller()->isShown());
  EXPECT_EQ(state->model().brake.maxForce, 60);
  EXPECT_EQ(state->model().brake.topDz, 0);
  EXPECT_EQ(state->model().throttle.topDz, 5);
  EXPECT_TRUE(state->model().dac.empty());
  EXPECT_FALSE(state->controller()->dirty());
  // The active name is taken from the reply even though the scripted list does not contain "race".
  EXPECT_EQ(state->controller()->activeProfile(), "race");
}

// A failed load leaves the page hidden and idle. The retry comes from the next device notification
// and not from a timer or loop, so exactly one GetConfig is seen after the failure.
TEST_F(PedalsStateTest, AFailedLoadShowsNothingAndTheNextNotificationRetries) {
  fake.setFailure(TessardMethod::GetConfig, {14, "gone"});
  state->controller()->start();
  push(update({{"p1", true, false}}));
  EXPECT_FALSE(state->controller()->isLoading());
  EXPECT_FALSE(state->controller()->isShown());
  EXPECT_EQ(fake.callCount(TessardMethod::GetConfig), 1);  // no retry loop
  fake.setReply(TessardMethod::GetConfig, pedalsReply(9, false));
  fake.setReply(TessardMethod::ListProfiles, test::profiles({}));
  // p1 itself is unchanged in this notification; its arrival alone is enough to start the load
  // again, because nothing was loaded for p1 before.
  push(update({{"p1", true, false}, {"x", true, false}}));
  EXPECT_TRUE(state->controller()->isShown());
  EXPECT_EQ(state->model().brake.bottomDz, 9);
}

// The load is not cut short by the unplug: it goes on to ListProfiles and ends normally, and the
// connection state is what keeps the page hidden. loadedModelId() must stay empty, or the replug
// would count as "same model again" and load nothing.
TEST_F(PedalsStateTest, UnplugDuringALoadEndsGated) {
  state->controller()->start();
  push(update({{"p1", true, false}}));
  push(update({{"p1", false, false}}));  // while GetConfig waits
  fake.lastCall(TessardMethod::GetConfig)->answer(pedalsReply(7, false));
  test::pump();
  fake.lastCall(TessardMethod::ListProfiles)->answer(test::profiles({}));
  test::pump();
  EXPECT_FALSE(state->controller()->isShown());
  EXPECT_FALSE(state->controller()->loadedModelId().has_value());
  // Plugging it back reloads.
  fake.setReply(TessardMethod::GetConfig, pedalsReply(8, false));
  fake.setReply(TessardMethod::ListProfiles, test::profiles({}));
  push(update({{"p1", true, false}}));
  EXPECT_TRUE(state->controller()->isShown());
  EXPECT_EQ(state->model().brake.bottomDz, 8);
}

TEST_F(PedalsStateTest, SwapDuringALoadLoadsTheNewDevice) {
  state->controller()->start();
  push(update({{"p1", true, false}}));
  push(update({{"p1", false, false}, {"p2", true, true}}));
  fake.lastCall(TessardMethod::GetConfig)->answer(pedalsReply(7, false));
  test::pump();
  fake.lastCall(TessardMethod::ListProfiles)->answer(test::profiles({}));
  test::pump();
  // Two calls in total, the one begun for p1 and one naming p2, so a device that arrives while
  // another load is running is not left unloaded.
  ASSERT_EQ(fake.callCount(TessardMethod::GetConfig), 2);
  EXPECT_EQ(fake.lastRequest<v1::DeviceRef>(TessardMethod::GetConfig).model_id(), "p2");
}

// A disconnect hides the page and clears the device name but leaves the model and the profile list
// alone. The edit is lost later, on reconnecting, when the load replaces 20 with the service's 7
// and sets a new baseline.
TEST_F(PedalsStateTest, DisconnectGatesAndKeepsEdits) {
  loadP1();
  setBrakeBottom(20);
  push(update({{"p1", false, true}}));
  EXPECT_FALSE(state->controller()->isShown());
  EXPECT_FALSE(state->controller()->deviceName().has_value());
  EXPECT_EQ(state->model().brake.bottomDz, 20);
  EXPECT_EQ(state->controller()->profiles().size(), 2);
  // The armed window fires after the disconnect and sends nothing.
  clock.advance(40ms);
  EXPECT_TRUE(writes().empty());
  // Reconnecting reloads from the service: clean.
  fake.setReply(TessardMethod::GetConfig, pedalsReply(7, true));
  fake.setReply(TessardMethod::ListProfiles, test::profiles({}));
  push(update({{"p1", true, true}}));
  EXPECT_EQ(state->model().brake.bottomDz, 7);
  EXPECT_FALSE(state->controller()->dirty());
}

// The live-write window: opened by the first edit after a quiet time, not restarted by later
// edits, writing the state at the moment it fires.
TEST_F(PedalsStateTest, LiveWriteWindow) {
  // All cases share one loaded page, so each `until` lies past the last window's end. Otherwise a
  // window left open would write into the next case.
  loadP1();
  struct Case {
    const char* name;
    std::vector<std::pair<int, int>> edits;  // (ms, brake bottom)
    int until;
    std::vector<int> written;  // the brake bottom of each write, in order
  };
  const std::vector<Case> cases = {
      {"two edits 10 ms apart: one write at 40 ms with the later value",
       {{0, 11}, {10, 12}},
       60,
       {12}},
      {"an edit at 50 ms opens a second window", {{0, 11}, {10, 12}, {50, 13}}, 120, {12, 13}},
      {"an edit at 39 ms still joins the first window", {{0, 11}, {39, 14}}, 100, {14}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fake.clearCalls();
    const auto start = clock.now();
    std::vector<std::chrono::milliseconds> times;
    size_t next = 0;
    // Steps 1 ms at a time and lets the clock fire before applying that millisecond's edits. In
    // the second case the edits at 0 and 10 share the window ending at 40, which writes 12; the
    // edit at 50 opens another that ends at 90 and writes 13.
    for (int t = 0; t <= c.until; ++t) {
      clock.advanceTo(start + std::chrono::milliseconds(t));
      // Notes the time at which a new write is first seen, relative to the start of the case, for
      // the 40 ms check below.
      if (writes().size() > times.size()) times.push_back(clock.now() - start);
      while (next < c.edits.size() && c.edits[next].first == t)
        setBrakeBottom(c.edits[next++].second);
    }
    const auto sent = writes();
    ASSERT_EQ(sent.size(), c.written.size());
    for (size_t i = 0; i < sent.size(); ++i) {
      EXPECT_EQ(sent[i]->config().pedals().brake().bottom_dz(), static_cast<quint32>(c.written[i]));
      EXPECT_EQ(sent[i]->model_id(), "p1");
      EXPECT_FALSE(sent[i]->save());
    }
    // Measured from the first edit. If later edits restarted the window, the first case would
    // write at 50 ms and the third at 79 ms.
    EXPECT_EQ(times.front(), 40ms);
  }
}

TEST_F(PedalsStateTest, OneSecondOfDragGivesAboutTwentyFiveWrites) {
  loadP1();
  // 250 edits, one every 4 ms. The clock moves before each edit, so the window opened at 0 fires
  // at 40 and the edit at 40 opens the next; the writes fall at 40, 80, up to 1000, which makes
  // 25. A window restarted by each edit would write just once, at 1036.
  for (int t = 0; t < 1000; t += 4) {
    clock.advanceTo(std::chrono::milliseconds(t));
    setBrakeBottom(t / 20);
  }
  clock.advanceTo(1040ms);
  const auto sent = writes();
  EXPECT_NEAR(static_cast<double>(sent.size()), 25.0, 1.0);
  // The last write carries the last value.
  EXPECT_EQ(sent.back()->config().pedals().brake().bottom_dz(), 996u / 20);
}

// With no device the edit must not even start a timer, so there is nothing that could fire later
// for a device that was never there.
TEST_F(PedalsStateTest, NoWindowWithoutADevice) {
  state->controller()->start();
  setBrakeBottom(3);
  EXPECT_FALSE(state->controller()->writeArmed());
  EXPECT_EQ(clock.activeTimers(), 0);
}

// Teardown happens with two things pending: an armed live write and a profile save. The write must
// not go out when its 40 ms pass, and a successful save reply must not trigger the usual reload of
// the profile list.
TEST_F(PedalsStateTest, TeardownDropsTheArmedWriteAndLaterReplies) {
  loadP1();
  setBrakeBottom(30);
  state->controller()->saveProfile("mine");
  fake.setHold(TessardMethod::SaveProfile);
  state->controller()->teardown();
  clock.advance(100ms);
  EXPECT_TRUE(writes().empty());
  if (FakeCall* save = fake.lastCall(TessardMethod::SaveProfile); save && !save->isEnded())
    save->answer(test::command(true));
  test::pump();
  EXPECT_EQ(fake.callCount(TessardMethod::ListProfiles), 0);
}

// The limit goes on the wire for the brake alone, and just when it has a value. The throttle's 90
// is held in the model but buildConfig() leaves it out, so setting it there has no effect on the
// device.
TEST_F(PedalsStateTest, WireConfigOnlyTheBrakeCarriesMaxForceOnceSet) {
  loadP1(false);
  v1::DeviceConfig config = state->model().buildConfig();
  EXPECT_FALSE(config.pedals().brake().has_max_force());
  EXPECT_FALSE(config.pedals().throttle().has_max_force());
  EXPECT_EQ(config.pedals().brake().top_dz(), 3u);  // sent as loaded
  state->edit(PedalAxis::brake, [](PedalEdit& e) { e.maxForce = 61; });
  state->edit(PedalAxis::throttle, [](PedalEdit& e) { e.maxForce = 90; });
  config = state->model().buildConfig();
  ASSERT_TRUE(config.pedals().brake().has_max_force());
  EXPECT_EQ(config.pedals().brake().max_force(), 61u);
  EXPECT_FALSE(config.pedals().throttle().has_max_force());
  EXPECT_EQ(config.pedals().dac_size(), 0);
}

// Curve points are doubles in the editor and whole numbers on the wire, and matches() compares
// them as rounded. A point at 40.4 still equals 40, while 40.5 becomes 41 and differs, so a drag
// too small to change what is sent does not make the page dirty.
TEST_F(PedalsStateTest, CurvesRoundHalfAwayFromZeroAndPresetIsNotCompared) {
  struct Case {
    double point;
    quint32 wire;
  };
  for (const Case& c :
       std::vector<Case>{{20.5, 21}, {20.49, 20}, {0.5, 1}, {99.5, 100}, {40.0, 40}}) {
    PedalEdit e;
    e.curve[1] = c.point;
    EXPECT_EQ(e.toWire(false).output_curve(1), c.wire) << c.point;
  }
  PedalEdit a, b;
  b.curve[2] = 40.4;
  b.curvePreset = 3;
  EXPECT_TRUE(a.matches(b));
  b.curve[2] = 40.5;
  EXPECT_FALSE(a.matches(b));
  // A curve of a different length is a mismatch, even though the remaining points are equal.
  PedalEdit c;
  c.curve.removeLast();
  EXPECT_FALSE(a.matches(c));
  // A set limit differs from an unset one, although 60 is also the value that reset() gives the
  // brake.
  PedalEdit d;
  d.maxForce = 60;
  EXPECT_FALSE(a.matches(d));
  // A channel without points loads the linear curve.
  v1::PedalChannel empty;
  PedalEdit e;
  e.curve = {1, 2};
  e.loadFrom(empty);
  EXPECT_EQ(e.curve, (QList<double>{0, 20, 40, 60, 80, 100}));
}

// Apply sends the whole configuration with the save flag. A refusal leaves the baseline where it
// was, so the page stays dirty and the user can apply again; success moves the baseline to the
// current values.
TEST_F(PedalsStateTest, ApplySavesAndCleansOrShowsTheRefusal) {
  loadP1();
  QSignalSpy barMessages(state->controller(), &DevicePageController::messageForBar);
  setBrakeBottom(22);
  EXPECT_TRUE(state->controller()->dirty());
  fake.setReply(TessardMethod::ApplyConfig, test::command(false, "missing or invalid config"));
  state->controller()->apply();
  test::pump();
  ASSERT_EQ(writes(true).size(), 1u);
  EXPECT_EQ(writes(true)[0]->config().pedals().brake().bottom_dz(), 22u);
  ASSERT_EQ(barMessages.size(), 1);
  EXPECT_EQ(barMessages[0][0].toString(), "Apply failed: missing or invalid config");
  EXPECT_TRUE(state->controller()->dirty());
  // Apply does not cancel the armed live write.
  EXPECT_TRUE(state->controller()->writeArmed());
  // This live write gets the scripted refusal too, yet the message count is still 1 at the end of
  // the test: failed live writes are not reported.
  clock.advance(40ms);
  EXPECT_EQ(writes(false).size(), 1u);

  fake.setReply(TessardMethod::ApplyConfig, test::command(true));
  state->controller()->apply();
  test::pump();
  EXPECT_FALSE(state->controller()->dirty());
  EXPECT_EQ(barMessages.size(), 1);
}

TEST_F(PedalsStateTest, SavingCallsThatFailAsAWholeShowTheirErrorOnce) {
  // The service gone: each saving call's own error after the text a refusal gets; live writes
  // failing beside them show nothing.
  struct Case {
    const char* what;
    TessardMethod method;
    std::function<void()> act;
    const char* text;
  };
  const Case cases[] = {
      {"Apply", TessardMethod::ApplyConfig, [&] { state->controller()->apply(); },
       "Apply failed: UNAVAILABLE: Socket closed"},
      {"the analogue dialog's Save", TessardMethod::ApplyConfig,
       [&] {
         auto result = state->model().dac;
         result[2].set_source(v1::DAC_SOURCE_THROTTLE);
         state->analogClosed("p1", state->model().dac, result);
       },
       "Analog settings failed: UNAVAILABLE: Socket closed"},
      {"a profile's Save", TessardMethod::SaveProfile,
       [&] { state->controller()->saveProfile("mine"); }, "Save failed: UNAVAILABLE: Socket closed"},
  };
  loadP1();
  QSignalSpy barMessages(state->controller(), &DevicePageController::messageForBar);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fake.setFailure(c.method, {kStatusUnavailable, "Socket closed"});
    fake.clearCalls();
    barMessages.clear();
    // 22, 23 and 24 for the three cases, from the index of the case in the array. Each edit
    // differs from the loaded 7 and arms a window, so a live write runs beside the saving call.
    setBrakeBottom(22 + static_cast<int>(&c - cases));
    c.act();
    test::pump();
    clock.advance(40ms);
    test::pump();
    // When the failing method is ApplyConfig, both the saving call and the live write 40 ms later
    // use it, hence 2 calls but still one message. For SaveProfile the live write is counted under
    // the other method.
    ASSERT_EQ(fake.callCount(c.method), c.method == TessardMethod::ApplyConfig ? 2 : 1);
    ASSERT_EQ(barMessages.size(), 1);
    EXPECT_EQ(barMessages[0][0].toString(), c.text);
    // In the profile case the live write succeeds, since ApplyConfig was set back to success after
    // the case before it. The page is still dirty: a live write does not move the baseline.
    EXPECT_TRUE(state->controller()->dirty());
    EXPECT_EQ(state->controller()->activeProfile(), "Default Profile");
    // A failed profile save neither reloads the list nor switches the active name.
    EXPECT_EQ(fake.callCount(TessardMethod::ListProfiles), 0);
    fake.setReply(c.method, test::command(true));
  }
}

TEST_F(PedalsStateTest, ResetWritesFactoryValuesAndLeavesThePageDirty) {
  for (bool dac : {true, false}) {
    SCOPED_TRACE(dac ? "with DAC" : "without DAC");
    fake.clearCalls();
    // A fresh page for each pass, since the one from the pass before already has p1 loaded and
    // would not load it again with the other DAC setting.
    state = std::make_unique<PedalsPageState>(&hub, nullptr, clock.factory());
    loadP1(dac);
    // Reset changes the model and goes out as an ordinary live write. Nothing is saved until
    // Apply, so the page is dirty against the loaded values.
    state->controller()->reset();
    EXPECT_EQ(state->model().brake.topDz, 0);
    EXPECT_EQ(state->model().brake.maxForce, 60);
    EXPECT_EQ(state->model().brake.bottomDz, 5);
    EXPECT_TRUE(state->controller()->dirty());  // loaded brake had top 3, bottom 7
    if (dac) {
      EXPECT_TRUE(sameDac(state->model().dac, defaultDac()));
    } else {
      // Reset must not add the three default channels to pedals that have no DAC.
      EXPECT_TRUE(state->model().dac.empty());
    }
    clock.advance(40ms);
    ASSERT_EQ(writes().size(), 1u);
    EXPECT_EQ(writes()[0]->config().pedals().brake().max_force(), 60u);
    EXPECT_EQ(writes()[0]->config().pedals().dac_size(), dac ? 3 : 0);
    EXPECT_TRUE(writes(true).empty());
  }
}

TEST_F(PedalsStateTest, ResetOfAChangedDacRestoresTheDefaults) {
  loadP1();
  auto changed = state->model().dac;
  changed[1].set_val_min(10);
  changed[2].set_invert(true);
  state->editDac("p1", changed);
  EXPECT_TRUE(state->controller()->dirty());
  state->controller()->reset();
  EXPECT_TRUE(sameDac(state->model().dac, defaultDac()));
}

// Every field of every channel, and the number of channels, counts in the dirty test.
TEST_F(PedalsStateTest, EveryAnalogueFieldCountsInTheDirtyTest) {
  using DacList = std::vector<v1::DacChannel>;
  loadP1();
  const DacList saved = state->model().dac;
  struct Case {
    const char* field;
    std::function<void(DacList&)> change;
  };
  const Case cases[] = {
      {"source", [](DacList& l) { l[1].set_source(v1::DAC_SOURCE_CLUTCH); }},
      {"enable", [](DacList& l) { l[1].set_enable(false); }},
      {"invert", [](DacList& l) { l[1].set_invert(true); }},
      {"val_min", [](DacList& l) { l[1].set_val_min(kDefaultDacMin + 1); }},
      {"val_max", [](DacList& l) { l[1].set_val_max(kDefaultDacMax - 1); }},
      {"count", [](DacList& l) { l.pop_back(); }},
  };
  // Each case changes one thing and then puts the saved list back. The return to clean shows that
  // dirty is a comparison with the baseline and not a flag set by editing, and it gives the next
  // case a clean start.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.field);
    DacList changed = saved;
    c.change(changed);
    state->editDac("p1", changed);
    EXPECT_TRUE(state->controller()->dirty());
    state->editDac("p1", saved);
    EXPECT_FALSE(state->controller()->dirty());
  }
}

// Choosing a profile acts like an edit: the name changes before the reply, then the loaded values
// go to the device through the live window. The baseline remains the configuration saved on the
// device (7, not 33), so Apply is still needed to keep the profile's values.
TEST_F(PedalsStateTest, SelectProfileLoadsAndWritesLive) {
  loadP1();
  fake.setHold(TessardMethod::LoadProfile);
  state->controller()->selectProfile("race");
  EXPECT_EQ(state->controller()->activeProfile(), "race");  // at once
  auto reply = pedalsReply(33, false);
  fake.lastCall(TessardMethod::LoadProfile)->answer(reply);
  test::pump();
  EXPECT_EQ(state->model().brake.bottomDz, 33);
  EXPECT_EQ(state->model().dac.size(), 3u);  // the profile has no DAC: kept
  EXPECT_TRUE(state->controller()->dirty());    // baseline untouched
  clock.advance(40ms);
  ASSERT_EQ(writes().size(), 1u);
  EXPECT_EQ(writes()[0]->config().pedals().brake().bottom_dz(), 33u);

  // Without a configuration the name stays and nothing else changes.
  v1::ConfigReply none;
  fake.setReply(TessardMethod::LoadProfile, none);
  state->controller()->selectProfile("gone");
  test::pump();
  EXPECT_EQ(state->controller()->activeProfile(), "gone");
  EXPECT_EQ(state->model().brake.bottomDz, 33);
  // A reply without a configuration must not arm a window, or the unchanged values would be sent
  // again.
  EXPECT_FALSE(state->controller()->writeArmed());
}

TEST_F(PedalsStateTest, SaveProfileReloadsTheListOrShowsTheRefusal) {
  loadP1();
  QSignalSpy barMessages(state->controller(), &DevicePageController::messageForBar);
  fake.setReply(TessardMethod::SaveProfile,
                test::command(false, "\"Default Profile\" is reserved"));
  // The page does not block the reserved name itself; the service refuses it and its text is shown
  // after "Save failed: ".
  state->controller()->saveProfile("Default Profile");
  test::pump();
  ASSERT_EQ(barMessages.size(), 1);
  EXPECT_EQ(barMessages[0][0].toString(), "Save failed: \"Default Profile\" is reserved");
  EXPECT_EQ(fake.callCount(TessardMethod::ListProfiles), 0);

  fake.setReply(TessardMethod::SaveProfile, test::command(true));
  fake.setReply(TessardMethod::ListProfiles, test::profiles({"Default Profile", "mine", "race"}));
  setBrakeBottom(40);
  state->controller()->saveProfile("mine");
  test::pump();
  const auto& req = fake.lastRequest<v1::SaveProfileRequest>(TessardMethod::SaveProfile);
  EXPECT_EQ(req.name(), "mine");
  EXPECT_EQ(req.config().pedals().brake().bottom_dz(), 40u);
  EXPECT_EQ(state->controller()->profiles(), (QStringList{"Default Profile", "mine", "race"}));
  EXPECT_EQ(state->controller()->activeProfile(), "mine");
  EXPECT_TRUE(state->controller()->dirty());  // saving a profile does not move the baseline
  // The values travel inside the SaveProfile request, so no saving ApplyConfig is sent along with
  // it.
  EXPECT_TRUE(writes(true).empty());
  // An empty name sends nothing.
  state->controller()->saveProfile("");
  // The refused "Default Profile" and the accepted "mine" make 2; the empty name adds none.
  EXPECT_EQ(fake.callCount(TessardMethod::SaveProfile), 2);
}

TEST_F(PedalsStateTest, DeleteNeverTheDefaultAndReloads) {
  loadP1();
  // After loadP1() the active profile is "Default Profile", so this call must stop before reaching
  // the service.
  state->controller()->deleteProfile();
  EXPECT_EQ(fake.callCount(TessardMethod::DeleteProfile), 0);
  fake.setReply(TessardMethod::LoadProfile, pedalsReply(5, false));
  state->controller()->selectProfile("race");
  test::pump();
  fake.setReply(TessardMethod::DeleteProfile, test::command(false, "whatever"));  // not examined
  fake.setReply(TessardMethod::ListProfiles, test::profiles({"Default Profile"}));
  state->controller()->deleteProfile();
  test::pump();
  EXPECT_EQ(fake.lastRequest<v1::ProfileRef>(TessardMethod::DeleteProfile).name(), "race");
  // The list is reloaded even though the reply was a refusal, and the active name falls back to
  // the default.
  EXPECT_EQ(state->controller()->profiles(), (QStringList{"Default Profile"}));
  EXPECT_EQ(state->controller()->activeProfile(), "Default Profile");
}

// While the dialog is open its edits reach the device live, so cancelling has to write the earlier
// list back and not just restore the model. std::nullopt as the result stands for Cancel.
TEST_F(PedalsStateTest, AnalogueCancelRestoresTheSavedListLive) {
  loadP1();
  const auto saved = state->model().dac;
  auto edited = saved;
  edited[0].set_val_max(4095);
  state->editDac("p1", edited);
  // Lets the first edit go out in its own window; without this the two edits would share one write
  // and the counts below would not hold.
  clock.advance(40ms);
  edited[1].set_enable(false);
  state->editDac("p1", edited);
  clock.advance(40ms);
  ASSERT_EQ(writes().size(), 2u);
  EXPECT_FALSE(writes()[1]->config().pedals().dac(1).enable());
  state->analogClosed("p1", saved, std::nullopt);
  clock.advance(40ms);
  ASSERT_EQ(writes().size(), 3u);
  const auto& last = writes()[2]->config().pedals();
  EXPECT_EQ(last.dac(0).val_max(), kDefaultDacMax);
  EXPECT_TRUE(last.dac(1).enable());
  // The restored list equals the baseline again, and the pedal values were never touched.
  EXPECT_FALSE(state->controller()->dirty());
  EXPECT_TRUE(writes(true).empty());
}

// The dialog's Save sends the complete configuration with the save flag, including the pedal edit
// made outside the dialog (brake bottom 15). That is why success cleans the whole page, while a
// refusal leaves it dirty and a second Save can succeed.
TEST_F(PedalsStateTest, AnalogueSaveAppliesEverything) {
  loadP1();
  QSignalSpy barMessages(state->controller(), &DevicePageController::messageForBar);
  setBrakeBottom(15);
  auto result = state->model().dac;
  result[2].set_source(v1::DAC_SOURCE_THROTTLE);
  fake.setReply(TessardMethod::ApplyConfig, test::command(false, "command channel poisoned"));
  state->analogClosed("p1", state->model().dac, result);
  test::pump();
  ASSERT_EQ(writes(true).size(), 1u);
  EXPECT_EQ(writes(true)[0]->config().pedals().dac(2).source(), v1::DAC_SOURCE_THROTTLE);
  ASSERT_EQ(barMessages.size(), 1);
  EXPECT_EQ(barMessages[0][0].toString(), "Analog settings failed: command channel poisoned");
  EXPECT_TRUE(state->controller()->dirty());

  fake.setReply(TessardMethod::ApplyConfig, test::command(true));
  state->analogClosed("p1", state->model().dac, result);
  test::pump();
  EXPECT_FALSE(state->controller()->dirty());  // pedal edits saved too
  EXPECT_EQ(writes(true).back()->config().pedals().brake().bottom_dz(), 15u);
}

// The dialog can outlive the device it was opened for, so its edits and outcome carry the model
// id. They are ignored while no device is connected and also when another one is: p1's channel
// values must not end up in p2's model or be written to it.
TEST_F(PedalsStateTest, AnalogueOutcomeIsDroppedForAnotherOrNoDevice) {
  loadP1();
  const auto saved = state->model().dac;
  auto result = saved;
  result[0].set_val_min(0);
  push(update({{"p1", false, true}}));
  state->analogClosed("p1", saved, result);
  state->analogClosed("p1", saved, std::nullopt);
  // Runs well past the 40 ms window, so a write that was wrongly armed would show up in the count.
  clock.advance(100ms);
  test::pump();
  EXPECT_EQ(fake.callCount(TessardMethod::ApplyConfig), 0);

  fake.setReply(TessardMethod::GetConfig, pedalsReply(7, true));
  fake.setReply(TessardMethod::ListProfiles, test::profiles({}));
  push(update({{"p2", true, true}}));
  ASSERT_EQ(state->controller()->modelId(), QString("p2"));
  state->analogClosed("p1", saved, result);
  state->editDac("p1", result);  // a live edit of the dialog opened for p1
  test::pump();
  clock.advance(100ms);
  EXPECT_EQ(fake.callCount(TessardMethod::ApplyConfig), 0);
  EXPECT_EQ(state->model().dac[0].val_min(), kDefaultDacMin);
  EXPECT_FALSE(state->controller()->dirty());
}

}  // namespace
}  // namespace tessard::app
