// The button box page's state: the slot and name rules as tables, the load rules, colour edits
// and taps, and Apply, Save and Delete on the scripted fake connection and a virtual clock.
#include "app/pages/button_box/button_box_state.h"

#include "app/tests/support/device_page_rig.h"
#include "app/tests/support/replies.h"
#include "app/tests/support/wait.h"

#include <QSignalSpy>

#include <gtest/gtest.h>

#include <functional>
#include <ostream>
#include <string>
#include <tuple>

namespace tessard::app {
namespace {

using namespace std::chrono_literals;

// The slot is the run of digits before the first hyphen, so "12-3-x" gives 12 and "3-x". slotOf
// does no range check (300 comes back as is), and a leading minus or blank means there is no
// prefix. Twenty digits overflow qint64: the slot is empty, yet cleanName still strips them.
TEST(ButtonBoxNames, SlotAndCleanName) {
  struct Case { const char* name; std::optional<qint64> slot; const char* clean; };
  const Case cases[] = {
      {"12-3-x", 12, "3-x"}, {"Race", std::nullopt, "Race"}, {"300-X", 300, "X"},
      {"3-Race", 3, "Race"}, {"-1-A", std::nullopt, "-1-A"}, {"7-", 7, ""},
      {"99999999999999999999-A", std::nullopt, "A"}, {" 3-A", std::nullopt, " 3-A"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(slotOf(c.name), c.slot) << c.name;
    EXPECT_EQ(cleanName(c.name), c.clean) << c.name;
  }
}

// The second argument is the device's own slot, the fallback when the name holds no usable one. A
// profile's prefix counts only from 1 to 254, so "255-C" falls back to 7 just as a name without
// digits does.
TEST(ButtonBoxNames, TargetSlot) {
  EXPECT_EQ(targetSlot("3-Race", 255), 3);
  EXPECT_EQ(targetSlot("Default Profile", 7), 7);
  EXPECT_EQ(targetSlot("Race", 7), 7);
  EXPECT_EQ(targetSlot("255-C", 7), 7);
  EXPECT_EQ(targetSlot("300-X", 7), 7);  // nothing can be stored there
}

// The next slot is one past the highest held: 2 and 7 give 8, with 255 and 300 left out of the
// count. Only when 254 is held does the search turn to the lowest gap, so 2 and 254 give 1, and 1,
// 2 and 254 give 3.
TEST(ButtonBoxNames, NextFreeSlot) {
  auto all = [] {
    QStringList l{"Default Profile"};
    for (int s = 1; s <= 254; ++s) l << QString("%1-P").arg(s);
    return l;
  };
  // 254 is still held here, so the gaps at 5 and 17 are what is left, and the lower one must win.
  QStringList holes = all();
  holes.removeAll("17-P");
  holes.removeAll("5-P");
  struct Case { QStringList profiles; std::optional<int> slot; };
  const Case cases[] = {
      {{"Default Profile", "2-A", "7-B", "255-C", "X"}, 8},
      {{"Default Profile"}, 1},
      {{"Default Profile", "253-A"}, 254},
      {{"Default Profile", "300-X"}, 1},
      {{"Default Profile", "2-A", "254-B"}, 1},
      {{"Default Profile", "1-A", "2-B", "254-C"}, 3},
      {holes, 5},
      {all(), std::nullopt},
  };
  // The full list has 255 names, so the failure message is cut to 60 characters.
  for (const Case& c : cases)
    EXPECT_EQ(nextFreeSlot(c.profiles), c.slot) << c.profiles.join(",").left(60).toStdString();
}

// A typed prefix is dropped, and the rest is compared with the active profile's clean name. On a
// match the active slot is kept, so "9-Race" over "3-Race" saves as "3-Race". Otherwise the next
// free slot is taken: 7 is the highest held, so "Wet" becomes "8-Wet". The prefix goes before the
// blanks are trimmed, which is why " 5-A" ends as "8-5-A". Results that are not a named profile
// carry slot 255.
TEST(ButtonBoxNames, SaveNames) {
  const QStringList profiles{"Default Profile", "3-Race", "7-B"};
  struct Case {
    const char* typed;
    const char* active;
    SaveTarget::Kind kind;
    const char* wire;
    int slot;
  };
  const Case cases[] = {
      {" Race ", "3-Race", SaveTarget::Kind::named, "3-Race", 3},
      {"9-Race", "3-Race", SaveTarget::Kind::named, "3-Race", 3},
      {"Wet", "3-Race", SaveTarget::Kind::named, "8-Wet", 8},
      {"Race", "Race", SaveTarget::Kind::named, "8-Race", 8},
      {"   ", "3-Race", SaveTarget::Kind::nameRequired, "", 255},
      {"4- ", "3-Race", SaveTarget::Kind::nameRequired, "", 255},
      {"Default Profile", "3-Race", SaveTarget::Kind::defaultProfile, "Default Profile", 255},
      {" 5-A", "3-Race", SaveTarget::Kind::named, "8-5-A", 8},  // a leading blank keeps the digits
      {"X", "300-X", SaveTarget::Kind::named, "8-X", 8},        // 300 is no slot to keep
  };
  for (const Case& c : cases) {
    const SaveTarget t = saveTargetFor(c.typed, c.active, profiles);
    EXPECT_EQ(t.kind, c.kind) << c.typed;
    EXPECT_EQ(t.wireName, c.wire) << c.typed;
    EXPECT_EQ(t.slot, c.slot) << c.typed;
  }
}

// One model takes three loads in a row, so the later checks depend on what the earlier loads left
// behind.
TEST(ButtonBoxModelTest, WireLoadRules) {
  ButtonBoxModel m;
  v1::ButtonBoxConfig cfg;
  cfg.set_brightness(150);
  // Ten colours for 29 LEDs: the last is 0x010203 + 9 = 0x01020C, and the model adds the opaque
  // alpha byte. LEDs 10 to 28 must show the default colour.
  for (int i = 0; i < 10; ++i) cfg.add_colors(0x010203 + i);
  m.applyWireConfig(cfg);
  EXPECT_EQ(m.brightness, 100);
  EXPECT_EQ(m.colors[9], 0xFF01020Cu);
  for (int i = 10; i < 29; ++i) EXPECT_EQ(m.colors[i], kButtonBoxDefaultColor);
  // A load counts as one revision, not one for each colour.
  EXPECT_EQ(m.colorRevision, 1);
  // No colours: kept, no revision.
  v1::ButtonBoxConfig none;
  // An empty colour list must not wipe the LEDs, but the brightness beside it still applies.
  none.set_brightness(20);
  m.applyWireConfig(none);
  EXPECT_EQ(m.colors[9], 0xFF01020Cu);
  EXPECT_EQ(m.colorRevision, 1);
  EXPECT_EQ(m.brightness, 20);
  // Extras ignored.
  v1::ButtonBoxConfig many;
  for (int i = 0; i < 40; ++i) many.add_colors(0xFF000000u | i);  // the top byte is not a colour
  m.applyWireConfig(many);
  EXPECT_EQ(m.colors[28], 0xFF00001Cu);
  // packed() is the way back to the wire: 29 entries whatever was received, with the alpha byte
  // removed, so 0xFF00001C goes out as 0x1C.
  EXPECT_EQ(m.packed().size(), 29);
  EXPECT_EQ(m.packed()[28], 0x1Cu);
}

v1::DevicePresence box(const char* id) {
  v1::DevicePresence p;
  p.set_model_id(id);
  p.set_group("button_box");
  p.set_display_name("Box");
  p.set_connected(true);
  return p;
}

// Serves as the reply to both GetConfig and LoadProfile. The slot inside the configuration and the
// active profile's name are set separately, so a test can pair a real slot with no active profile.
v1::ConfigReply boxReply(int slot, const char* active, int colors = 29) {
  v1::ConfigReply r;
  r.set_present(true);
  r.set_active_profile(active);
  auto* b = r.mutable_config()->mutable_button_box();
  b->set_brightness(40);
  b->set_slot_index(slot);
  for (int i = 0; i < colors; ++i) b->add_colors(0x102030);
  return r;
}

class ButtonBoxStateTest : public test::DeviceStateRig<ButtonBoxPageState> {
 protected:
  // The command replies are scripted before the state exists; a test that needs a refusal replaces
  // them after load().
  void SetUp() override {
    fake.setReply(TessardMethod::ApplyConfig, test::command(true));
    fake.setReply(TessardMethod::SaveProfile, test::command(true));
    attach();
    makeState();
    followSnacks(state->controller());
  }
  // Brings the page to a shown, unedited device. The replies must be in place before start() and
  // the device update, since these set off the loading. The calls are cleared last, so each test
  // counts only its own. A failed ASSERT in here leaves this helper only, not the test that called
  // it.
  void load(int slot, const char* active, std::initializer_list<const char*> names) {
    fake.setReply(TessardMethod::GetConfig, boxReply(slot, active));
    fake.setReply(TessardMethod::ListProfiles, test::profiles(names));
    state->controller()->start();
    v1::DeviceUpdate u;
    *u.add_devices() = box("bb1");
    push(u);
    ASSERT_TRUE(state->controller()->isShown());
    fake.clearCalls();
  }
  // Goes through the real hit test. LED positions are fractions of the picture, so they are scaled
  // to a size with the picture's own aspect ratio.
  void selectLed(int i) {
    const QSizeF size(400, 400 / kButtonBoxAspect);
    state->tap({buttonBoxLeds[i].x * size.width(), buttonBoxLeds[i].y * size.height()}, size);
  }
};

TEST_F(ButtonBoxStateTest, LoadTakesSlotSelectionAndCurrentColour) {
  load(3, "3-Race", {"Default Profile", "3-Race"});
  const auto& m = state->model();
  EXPECT_EQ(m.deviceSlot, 3);
  EXPECT_EQ(m.brightness, 40);
  EXPECT_EQ(m.currentColor, 0xFF102030u);
  EXPECT_FALSE(m.selectedLed);
  EXPECT_EQ(state->targetSlot(), 3);
  EXPECT_FALSE(state->canApply());  // clean
}

// With no LED selected and set-all off, a colour only becomes the current one; the LEDs keep
// theirs and the page stays clean.
TEST_F(ButtonBoxStateTest, ColourWithoutSelectionWritesNothing) {
  load(3, "3-Race", {"Default Profile", "3-Race"});
  state->applyColor(qRgb(1, 2, 3));
  // Well past the 40 ms after which the other tests find a live write, so an empty list means that
  // none was scheduled.
  clock.advance(100ms);
  test::pump();
  EXPECT_EQ(state->model().currentColor, qRgb(1, 2, 3));
  EXPECT_TRUE(writes(false).empty());
  EXPECT_FALSE(state->canApply());
}

// Selecting one LED ends set-all mode, since the next colour is then meant for that LED alone.
TEST_F(ButtonBoxStateTest, TapSelectsWithoutWritingAndAMissKeepsIt) {
  load(3, "3-Race", {"Default Profile", "3-Race"});
  state->setSetAll(true);
  selectLed(5);
  EXPECT_EQ(state->model().selectedLed, 5);
  EXPECT_FALSE(state->model().setAll);
  state->tap({1, 1}, {400, 400 / kButtonBoxAspect});
  EXPECT_EQ(state->model().selectedLed, 5);
  clock.advance(100ms);
  test::pump();
  EXPECT_TRUE(writes(false).empty());
}

TEST_F(ButtonBoxStateTest, SetAllPaletteColourWritesEveryLedOnceLiveWithTheSlot) {
  load(3, "3-Race", {"Default Profile", "3-Race"});
  state->setSetAll(true);
  state->applyColor(qRgb(255, 128, 0));
  // Channel 2 is blue, so FF8000 becomes FF8007. Both edits fall within one 40 ms window and must
  // leave as a single live write that holds the final colour.
  state->setChannel(2, 7);
  clock.advance(40ms);
  test::pump();
  const auto live = writes(false);
  ASSERT_EQ(live.size(), 1u);
  const auto& b = live[0]->config().button_box();
  ASSERT_EQ(b.colors_size(), 29);
  for (quint32 c : b.colors()) EXPECT_EQ(c, 0xFF8007u);
  EXPECT_EQ(b.slot_index(), 3u);
  EXPECT_TRUE(state->canApply());
}

// Apply is two calls: a committed ApplyConfig, then SaveProfile under the active name.
TEST_F(ButtonBoxStateTest, ApplyCommitsTheSlotThenSavesTheActiveProfile) {
  load(3, "3-Race", {"Default Profile", "3-Race"});
  selectLed(4);
  state->applyColor(qRgb(9, 9, 9));
  state->apply();
  test::pump();
  const auto saved = writes(true);
  ASSERT_EQ(saved.size(), 1u);
  EXPECT_EQ(saved[0]->config().button_box().slot_index(), 3u);
  const auto& save = fake.lastRequest<v1::SaveProfileRequest>(TessardMethod::SaveProfile);
  EXPECT_EQ(save.name(), "3-Race");
  // Comparing the serialized bytes proves that the device and the stored profile received the same
  // configuration, slot included.
  EXPECT_EQ(save.config().SerializeAsString(), saved[0]->config().SerializeAsString());
  EXPECT_FALSE(state->model().dirty());
}

// The page may turn clean only when both calls succeed. A refused commit stops before SaveProfile;
// a refused save comes after a good commit and still leaves Apply available for another try.
TEST_F(ButtonBoxStateTest, ApplyRefusalsKeepThePageDirty) {
  load(3, "3-Race", {"Default Profile", "3-Race"});
  selectLed(4);
  state->applyColor(qRgb(9, 9, 9));
  fake.setReply(TessardMethod::ApplyConfig, test::command(false, "busy"));
  state->apply();
  test::pump();
  // value() gives an empty string for a missing entry, so an absent message fails the comparison
  // instead of reading out of range.
  EXPECT_EQ(barMessages.value(0), "Apply failed: busy");
  EXPECT_EQ(fake.callCount(TessardMethod::SaveProfile), 0);
  EXPECT_TRUE(state->canApply());
  fake.setReply(TessardMethod::ApplyConfig, test::command(true));
  fake.setReply(TessardMethod::SaveProfile, test::command(false, "disk full"));
  state->apply();
  test::pump();
  EXPECT_EQ(barMessages.value(1), "Save failed: disk full");
  EXPECT_TRUE(state->canApply());
}

// Apply's two calls and both kinds of Save, each refused or failed as a whole (the service gone):
// the catalogue's text with the service's or the call's error, once, and the page as it was.
struct UndoneCommand {
  // Becomes part of the test's name, so it may hold letters and digits only; the readable wording
  // goes in the next field.
  const char* name;
  const char* what;
  TessardMethod method;  // the call that does not happen
  std::function<void(ButtonBoxPageState*)> act;
  // The start of the expected message; the service's or the call's error is appended to it.
  const char* text;
};
// GoogleTest finds this by argument lookup and prints the description instead of the struct's raw
// bytes.
void PrintTo(const UndoneCommand& c, std::ostream* os) { *os << c.what; }

const UndoneCommand undoneCommands[] = {
    {"ApplyCommit", "Apply's commit", TessardMethod::ApplyConfig,
     [](ButtonBoxPageState* s) { s->apply(); }, "Apply failed: "},
    {"ApplyProfileSave", "Apply's profile save", TessardMethod::SaveProfile,
     [](ButtonBoxPageState* s) { s->apply(); }, "Save failed: "},
    {"SaveNew", "Save under a new name", TessardMethod::SaveProfile,
     [](ButtonBoxPageState* s) { s->saveProfile("Wet"); }, "Save failed: "},
    {"SaveDefault", "Save as the default profile", TessardMethod::SaveProfile,
     [](ButtonBoxPageState* s) { s->saveProfile("Default Profile"); }, "Save failed: "},
};

// The bool picks the kind of failure: true is a reply that says no, false is a call that fails
// without a reply.
class ButtonBoxUndoneTest : public ButtonBoxStateTest,
                            public ::testing::WithParamInterface<std::tuple<UndoneCommand, bool>> {
};

TEST_P(ButtonBoxUndoneTest, IsReportedOnceAndThePageStaysAsItWas) {
  const auto& [c, refused] = GetParam();
  load(3, "3-Race", {"Default Profile", "3-Race"});
  const QStringList profilesBefore = state->controller()->profiles();
  selectLed(4);
  state->applyColor(qRgb(9, 9, 9));
  if (refused)
    fake.setReply(c.method, test::command(false, "busy"));
  else
    fake.setFailure(c.method, {kStatusUnavailable, "Socket closed"});
  c.act(state.get());
  test::pump();
  clock.advance(40ms);  // the colour's live write (failing silently when the commit fails)
  test::pump();
  // When ApplyConfig is the failing method it is called twice, by the commit and by the colour's
  // delayed live write. SaveProfile is called once.
  ASSERT_EQ(fake.callCount(c.method), c.method == TessardMethod::ApplyConfig ? 2 : 1);
  // The whole list is compared, so a second message, such as one from the failed live write, would
  // break the test.
  EXPECT_EQ(barMessages,
            QStringList{QString(c.text) + (refused ? "busy" : "UNAVAILABLE: Socket closed")});
  if (c.method == TessardMethod::ApplyConfig) {
    EXPECT_EQ(fake.callCount(TessardMethod::SaveProfile), 0);
  }
  // A save that did not happen must not trigger a reload of the profile list either.
  EXPECT_EQ(fake.callCount(TessardMethod::ListProfiles), 0);
  EXPECT_EQ(state->controller()->activeProfile(), "3-Race");
  EXPECT_EQ(state->controller()->profiles(), profilesBefore);
  EXPECT_TRUE(state->model().dirty());
  EXPECT_TRUE(state->canApply());
}

// Four commands times two kinds of failure make eight tests, with names such as ApplyCommitRefused
// and SaveNewFailed.
INSTANTIATE_TEST_SUITE_P(RefusedOrFailed, ButtonBoxUndoneTest,
                         ::testing::Combine(::testing::ValuesIn(undoneCommands), ::testing::Bool()),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param).name) +
                                  (std::get<1>(info.param) ? "Refused" : "Failed");
                         });

// Slot 255 cannot be applied to, so the page can be dirty while Apply stays disabled.
TEST_F(ButtonBoxStateTest, DefaultBoxKeepsApplyDisabledAndSendsOneCall) {
  load(255, "", {"Default Profile"});
  selectLed(1);
  state->applyColor(qRgb(9, 9, 9));
  EXPECT_TRUE(state->model().dirty());
  EXPECT_FALSE(state->canApply());
  // Called although it is disabled: apply() must itself refuse to commit. The one write that
  // follows is the colour edit's live write.
  state->apply();
  clock.advance(40ms);
  test::pump();
  EXPECT_TRUE(writes(true).empty());
  ASSERT_EQ(writes(false).size(), 1u);
  EXPECT_EQ(writes(false)[0]->config().button_box().slot_index(), 255u);
}

// The device's slot 4 is a valid target even with no active profile name. The commit alone then
// completes Apply and cleans the page.
TEST_F(ButtonBoxStateTest, ApplyWithDefaultProfileActiveSavesNoProfile) {
  load(4, "", {"Default Profile"});
  selectLed(1);
  state->applyColor(qRgb(9, 9, 9));
  ASSERT_TRUE(state->canApply());
  state->apply();
  test::pump();
  EXPECT_EQ(writes(true).size(), 1u);
  EXPECT_EQ(fake.callCount(TessardMethod::SaveProfile), 0);
  EXPECT_FALSE(state->model().dirty());
}

TEST_F(ButtonBoxStateTest, SaveNamesAndSlots) {
  load(3, "3-Race", {"Default Profile", "3-Race", "7-B"});
  // The list is read again after a successful save, so the reply must already hold the new name.
  fake.setReply(TessardMethod::ListProfiles,
                test::profiles({"Default Profile", "3-Race", "7-B", "8-Wet"}));
  state->saveProfile("Wet");
  test::pump();
  const auto& save = fake.lastRequest<v1::SaveProfileRequest>(TessardMethod::SaveProfile);
  EXPECT_EQ(save.name(), "8-Wet");
  // The configuration carries the new profile's slot 8, in step with the name, not the device's
  // slot 3.
  EXPECT_EQ(save.config().button_box().slot_index(), 8u);
  EXPECT_EQ(state->controller()->activeProfile(), "8-Wet");
  EXPECT_EQ(state->controller()->profiles().size(), 4);
  EXPECT_FALSE(state->model().dirty());
}

// The default profile is stored with slot 255 even though the device sits on slot 3.
TEST_F(ButtonBoxStateTest, SaveDefaultProfileSendsSlot255WithoutReloadingTheList) {
  load(3, "3-Race", {"Default Profile", "3-Race"});
  state->saveProfile("Default Profile");
  test::pump();
  const auto& save = fake.lastRequest<v1::SaveProfileRequest>(TessardMethod::SaveProfile);
  EXPECT_EQ(save.name(), "Default Profile");
  EXPECT_EQ(save.config().button_box().slot_index(), 255u);
  EXPECT_EQ(fake.callCount(TessardMethod::ListProfiles), 0);
  EXPECT_EQ(state->controller()->activeProfile(), "Default Profile");
}

TEST_F(ButtonBoxStateTest, SavingTheDefaultProfileFromADirtyPageTakesTheBaseline) {
  load(3, "3-Race", {"Default Profile", "3-Race"});
  const QRgb loaded = state->model().colors[4];
  selectLed(4);
  state->applyColor(qRgb(9, 9, 9));
  ASSERT_TRUE(state->canApply());
  state->saveProfile("Default Profile");
  test::pump();
  const auto& save = fake.lastRequest<v1::SaveProfileRequest>(TessardMethod::SaveProfile);
  // The unsaved edit goes into the saved profile, which is why the page may count as clean
  // afterwards.
  EXPECT_EQ(save.config().button_box().colors(4), 0x090909u);
  EXPECT_EQ(state->controller()->activeProfile(), "Default Profile");
  EXPECT_FALSE(state->model().dirty());
  EXPECT_FALSE(state->canApply());  // the box's own slot 3 is the target now
  // The saved colours are the new baseline: going back to the loaded colour is a change.
  state->applyColor(loaded);
  EXPECT_TRUE(state->model().dirty());
  EXPECT_TRUE(state->canApply());
}

// A reload that brings no button box configuration must forget the earlier slot and fall back to
// 255.
TEST_F(ButtonBoxStateTest, ALoadWithoutAButtonBoxConfigurationHasNoSlot) {
  v1::ConfigReply absent;
  v1::ConfigReply otherKind;
  otherKind.set_present(true);
  otherKind.mutable_config()->mutable_wheel_hub()->set_mode(1);
  for (const v1::ConfigReply* reply : {&absent, &otherKind}) {
    SCOPED_TRACE(reply == &absent ? "no configuration" : "another kind");
    // Each round first loads slot 3, so the 255 expected later cannot be a leftover from the round
    // before.
    load(3, "", {"Default Profile"});
    ASSERT_EQ(state->targetSlot(), 3);
    // Unplugged, then back with nothing to load.
    v1::DeviceUpdate gone;
    *gone.add_devices() = box("bb1");
    gone.mutable_devices(0)->set_connected(false);
    sub->push(gone);
    test::pump();
    ASSERT_FALSE(state->controller()->isShown());
    // Swapped while the device is away, so that the load on its return receives it.
    fake.setReply(TessardMethod::GetConfig, *reply);
    v1::DeviceUpdate back;
    *back.add_devices() = box("bb1");
    sub->push(back);
    test::pump();
    ASSERT_TRUE(state->controller()->isShown());
    EXPECT_EQ(state->model().deviceSlot, 255);
    EXPECT_EQ(state->targetSlot(), 255);
    fake.clearCalls();
    selectLed(2);
    state->applyColor(qRgb(1, 2, 3));
    EXPECT_TRUE(state->model().dirty());
    // Editing still works and goes out live, but with 255 as the target there is nowhere to
    // commit.
    EXPECT_FALSE(state->canApply());
    clock.advance(40ms);
    test::pump();
    ASSERT_EQ(writes(false).size(), 1u);
    EXPECT_EQ(writes(false)[0]->config().button_box().slot_index(), 255u);
    // Away again, so the next round loads afresh.
    sub->push(gone);
    test::pump();
  }
}

// A blank name is turned down before any call is made; a refusal by the service leaves the active
// profile unchanged.
TEST_F(ButtonBoxStateTest, SaveRefusalsAndBlankNames) {
  load(3, "3-Race", {"Default Profile", "3-Race"});
  state->saveProfile("  ");
  EXPECT_EQ(barMessages.value(0), "Enter a profile name");
  EXPECT_EQ(fake.callCount(TessardMethod::SaveProfile), 0);
  fake.setReply(TessardMethod::SaveProfile, test::command(false, "nope"));
  state->saveProfile("Wet");
  test::pump();
  EXPECT_EQ(barMessages.value(1), "Save failed: nope");
  EXPECT_EQ(state->controller()->activeProfile(), "3-Race");
}

// Slots 1 to 254 are all taken. "New" differs from the active clean name "P", so it cannot reuse
// slot 3 and needs a free one.
TEST_F(ButtonBoxStateTest, SaveIsRefusedWhenEverySlotIsHeld) {
  v1::ProfileList full;
  full.add_names("Default Profile");
  for (int s = 1; s <= 254; ++s) full.add_names(QString("%1-P").arg(s).toStdString());
  fake.setReply(TessardMethod::GetConfig, boxReply(3, "3-P"));
  fake.setReply(TessardMethod::ListProfiles, full);
  state->controller()->start();
  v1::DeviceUpdate u;
  *u.add_devices() = box("bb1");
  sub->push(u);
  test::pump();
  fake.clearCalls();
  state->saveProfile("New");
  test::pump();
  EXPECT_EQ(barMessages.value(0), "No free profile slot \u2014 delete a profile first.");
  EXPECT_EQ(fake.callCount(TessardMethod::SaveProfile), 0);
}

// The sequence is delete, read the list again, then load "Default Profile", and the loaded
// configuration is sent to the device as a live write.
TEST_F(ButtonBoxStateTest, DeleteReloadsThenLoadsTheDefaultProfileLive) {
  load(4, "4-Wet", {"Default Profile", "4-Wet"});
  fake.setReply(TessardMethod::DeleteProfile, test::command(true));
  fake.setReply(TessardMethod::ListProfiles, test::profiles({"Default Profile"}));
  v1::ConfigReply def = boxReply(255, "", 29);
  // Only LED 0 differs from the first load. With nothing selected the current colour follows that
  // LED, so green proves that the new configuration arrived.
  def.mutable_config()->mutable_button_box()->set_colors(0, 0x00FF00);
  fake.setReply(TessardMethod::LoadProfile, def);
  state->deleteProfile();
  test::pump();
  EXPECT_EQ(fake.lastRequest<v1::ProfileRef>(TessardMethod::DeleteProfile).name(), "4-Wet");
  EXPECT_EQ(fake.lastRequest<v1::ProfileRef>(TessardMethod::LoadProfile).name(), "Default Profile");
  EXPECT_EQ(state->controller()->activeProfile(), "Default Profile");
  EXPECT_EQ(state->controller()->profiles(), QStringList{"Default Profile"});
  EXPECT_EQ(state->model().currentColor, 0xFF00FF00u);
  clock.advance(40ms);
  test::pump();
  ASSERT_EQ(writes(false).size(), 1u);
  // The loaded profile says 255, but the live write keeps the slot the device already had.
  EXPECT_EQ(writes(false)[0]->config().button_box().slot_index(), 4u);  // the device's slot
}

// Brightness and all the colours change together, yet one live write carries them. Reset counts as
// an edit, so Apply becomes available.
TEST_F(ButtonBoxStateTest, ResetKeepsSelectionAndWritesOnce) {
  load(3, "3-Race", {"Default Profile", "3-Race"});
  selectLed(6);
  state->controller()->reset();
  clock.advance(40ms);
  test::pump();
  EXPECT_EQ(state->model().selectedLed, 6);
  EXPECT_EQ(state->model().brightness, 30);
  for (QRgb c : state->model().colors) EXPECT_EQ(c, kButtonBoxDefaultColor);
  EXPECT_EQ(writes(false).size(), 1u);
  EXPECT_TRUE(state->canApply());
}

}  // namespace
}  // namespace tessard::app
