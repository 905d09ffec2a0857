// The firmware view's checks, re-checks and refresh rounds on the scripted connection.
#include "app/core/firmware_controller.h"

#include "app/core/device_hub.h"
#include "app/core/fake_connection.h"
#include "app/tests/support/language.h"
#include "app/tests/support/wait.h"

#include <QCoreApplication>
#include <QSignalSpy>
#include <QTest>

#include <gtest/gtest.h>

#include <chrono>

namespace tessard::app {
namespace {

// Drives the controller from three sides: device updates pushed on the fake subscription, check
// replies given by hand or preset, and refresh waits that ManualDelay runs on demand, so no round
// costs real time. A change of the connected set, a direct ask, an opened panel or a refresh round
// leads to a check; an ask made while one is in flight is folded into a single re-check. The tests
// count the requests sent and look at the list, the texts and the callbacks that result. The text
// and key tests need no connection.
v1::FirmwareInfo info(const char* model, quint32 current, quint32 latest, bool available,
                      bool bootloader = false) {
  v1::FirmwareInfo i;
  i.set_model_id(model);
  i.set_display_name(std::string("Name of ") + model);
  i.set_current_version(current);
  i.set_latest_version(latest);
  i.set_update_available(available);
  i.set_in_bootloader(bootloader);
  return i;
}

v1::FirmwareStatusReply statusReply(std::vector<v1::FirmwareInfo> devices,
                                    const std::string& error = {}) {
  v1::FirmwareStatusReply r;
  for (auto& d : devices) *r.add_devices() = d;
  r.set_error(error);
  return r;
}

// An empty list gives an update without devices, which is how a test unplugs the last one.
v1::DeviceUpdate connected(std::initializer_list<const char*> models) {
  v1::DeviceUpdate u;
  for (const char* model : models) {
    auto* d = u.add_devices();
    d->set_model_id(model);
    d->set_group("pedals");
    d->set_connected(true);
  }
  return u;
}

// The waits between refresh rounds, run by hand.
struct ManualDelay {
  // Waits asked for and not yet run, each with the step that follows it.
  std::vector<std::pair<std::chrono::milliseconds, std::function<void()>>> pending;
  // Sum of the waits run so far, which is the time the rounds would have taken.
  std::chrono::milliseconds waited{0};
  // The returned function captures this, so the object must stay at its address and outlive the
  // controller that holds the function.
  Delay delay() {
    return [this](std::chrono::milliseconds ms, std::function<void()> fn) {
      pending.emplace_back(ms, std::move(fn));
    };
  }
  // Runs the one pending wait; false when there is none.
  bool fire() {
    // Two pending waits also give false, since rounds are expected to follow one another and not
    // to overlap.
    if (pending.size() != 1) return false;
    // The entry is moved out and the list cleared before fn runs, because fn may ask for the next
    // wait; clearing afterwards would drop that one.
    auto [ms, fn] = std::move(pending.front());
    pending.clear();
    waited += ms;
    fn();
    return true;
  }
};

class FirmwareControllerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    hub.attach(&fake, "3.1.4");
    // Built after the attach, so the controller starts with a connection but with no device
    // connected, and sends no check by itself.
    ctl = std::make_unique<FirmwareController>(&hub, delay.delay());
  }
  int checks() const { return fake.callCount(TessardMethod::CheckDeviceFirmware); }
  // Answers the check in flight and returns once the controller has taken the reply. A failed
  // assertion here leaves only this helper, not the calling test.
  void answer(const v1::FirmwareStatusReply& r) {
    FakeCall* call = fake.lastCall(TessardMethod::CheckDeviceFirmware);
    ASSERT_NE(call, nullptr);
    ASSERT_FALSE(call->isEnded());
    call->answer(r);
    WAIT_VERIFY(call->isEnded());
    // Either checking is over, or a re-check has gone out and its call is now the last one.
    // Waiting only for checking to end would time out whenever a re-check follows.
    WAIT_VERIFY(!ctl->checking() || fake.lastCall(TessardMethod::CheckDeviceFirmware) != call);
  }
  // Waits for the hub's broadcast, not for the end of a check it sets off; callers wait for that
  // themselves.
  void plug(const v1::DeviceUpdate& u) {
    QSignalSpy spy(&hub, &DeviceHub::updateReceived);
    fake.lastCall(TessardMethod::Subscribe)->push(u);
    WAIT_COMPARE(spy.count(), 1);
  }

  FakeConnection fake;
  DeviceHub hub;
  ManualDelay delay;
  // Declared last and so destroyed first, before the delay and the hub it was given.
  std::unique_ptr<FirmwareController> ctl;
};

TEST(FirmwareKey, SortedIdsJoinedWithCommas) {
  // Sorting gives one key for each set, whatever order its ids come in.
  EXPECT_EQ(connectedModelsKey({}), "");
  EXPECT_EQ(connectedModelsKey({"pedals_basic"}), "pedals_basic");
  EXPECT_EQ(connectedModelsKey({"wheel_q3", "pedals_basic", "handbrake"}),
            "handbrake,pedals_basic,wheel_q3");
}

TEST_F(FirmwareControllerTest, ChecksWhenTheConnectedSetChanges) {
  fake.setReply(TessardMethod::CheckDeviceFirmware, statusReply({}));
  EXPECT_EQ(checks(), 0);  // the attach with nothing connected checks nothing
  struct Step {
    const char* what;
    v1::DeviceUpdate update;
    // A running total, so a number equal to the row above means that the step sent no check.
    // Emptying the set counts as a change too, which takes the last row from 3 to 4.
    int checksAfter;
  };
  const std::vector<Step> steps = {
      {"first device", connected({"pedals_basic"}), 1},
      {"same set again", connected({"pedals_basic"}), 1},
      {"second device", connected({"pedals_basic", "wheel_q3"}), 2},
      {"same set, other order", connected({"wheel_q3", "pedals_basic"}), 2},
      {"one unplugged", connected({"wheel_q3"}), 3},
      {"last unplugged", connected({}), 4},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.what);
    plug(s.update);
    // A check still in flight would turn the next step's ask into a re-check and blur the count.
    WAIT_VERIFY(!ctl->checking());
    EXPECT_EQ(checks(), s.checksAfter);
  }
}

TEST_F(FirmwareControllerTest, AsksDuringACheckBecomeOneMore) {
  int done = 0;
  ctl->check([&] { ++done; });
  EXPECT_TRUE(ctl->checking());
  // The three asks share one re-check, so two requests are sent in all, and their callbacks do not
  // wait for its result.
  for (int i = 0; i < 3; ++i) ctl->check([&] { ++done; });
  EXPECT_EQ(checks(), 1);
  EXPECT_EQ(done, 3);  // asks during a check return at once
  answer(statusReply({info("pedals_basic", 0x0102, 0x0105, true)}));
  EXPECT_EQ(checks(), 2);
  EXPECT_TRUE(ctl->checking());
  EXPECT_EQ(done, 3);  // the first one waits for its re-check
  answer(statusReply({info("pedals_basic", 0x0105, 0x0105, false)}));
  QCoreApplication::processEvents();
  EXPECT_EQ(checks(), 2);
  EXPECT_FALSE(ctl->checking());
  EXPECT_EQ(done, 4);
  // The re-check's reply, with 0105 on both sides, has replaced the first one, which offered an
  // update.
  EXPECT_FALSE(ctl->updateAvailable());
}

TEST_F(FirmwareControllerTest, SuccessReplacesTheListFailureKeepsIt) {
  ctl->check();
  // A successful reply can carry an error text as well; its list is taken all the same.
  answer(
      statusReply({info("handbrake", 0x0100, 0, false), info("pedals_basic", 0x0102, 0x0105, true)},
                  "firmware check failed: manifest 404"));
  ASSERT_EQ(ctl->devices().size(), 2u);
  EXPECT_EQ(ctl->devices()[0].model_id(), "handbrake");  // the service's order
  // The service's own text, unchanged.
  EXPECT_EQ(ctl->errorText(test::english()), "firmware check failed: manifest 404");
  EXPECT_TRUE(ctl->updateAvailable());
  // The handbrake has no update and is not in its bootloader, so only the pedals are left to act
  // on.
  ASSERT_EQ(ctl->actionable().size(), 1u);
  EXPECT_EQ(ctl->actionable()[0].model_id(), "pedals_basic");

  ctl->check();
  fake.lastCall(TessardMethod::CheckDeviceFirmware)->fail(kStatusUnavailable, "Socket closed");
  WAIT_VERIFY(!ctl->checking());
  // The failed call changed the message only; both entries from the earlier reply are still there.
  EXPECT_EQ(ctl->devices().size(), 2u);
  EXPECT_EQ(ctl->errorMessage(), "UNAVAILABLE: Socket closed");
  EXPECT_EQ(ctl->errorText(test::english()), "Firmware check failed: UNAVAILABLE: Socket closed");

  ctl->check();
  answer(statusReply({info("pedals_basic", 0x0105, 0x0105, false)}));
  EXPECT_EQ(ctl->devices().size(), 1u);
  EXPECT_EQ(ctl->errorText(test::english()), "");
  EXPECT_FALSE(ctl->updateAvailable());
  EXPECT_FALSE(ctl->hasStrandedDevice());
}

// A failed call's text is the app's to frame ("Firmware check failed: …"); the service's own text
// after a success is shown as it is, also right after a failed call.
TEST_F(FirmwareControllerTest, ASuccessAfterAFailedCallShowsTheServicesTextUnframed) {
  // With the empty text, a message or frame left over from the failed call would show as a
  // non-empty string.
  for (const char* serviceText : {"firmware check failed: manifest 404", ""}) {
    SCOPED_TRACE(serviceText);
    ctl->check();
    fake.lastCall(TessardMethod::CheckDeviceFirmware)->fail(kStatusUnavailable, "Socket closed");
    WAIT_VERIFY(!ctl->checking());
    ASSERT_EQ(ctl->errorText(test::english()), "Firmware check failed: UNAVAILABLE: Socket closed");
    ctl->check();
    answer(statusReply({info("pedals_basic", 0x0102, 0x0105, true)}, serviceText));
    EXPECT_EQ(ctl->errorMessage(), serviceText);
    EXPECT_EQ(ctl->errorText(test::english()), serviceText);
  }
}

TEST_F(FirmwareControllerTest, NotifiesAroundEachCheck) {
  QSignalSpy spy(ctl.get(), &FirmwareController::changed);
  ctl->check();
  // One signal as the check begins and a second once its reply is in, so a view can show both
  // states.
  EXPECT_EQ(spy.count(), 1);
  answer(statusReply({}));
  EXPECT_EQ(spy.count(), 2);
}

TEST(FirmwareControllerNoConnection, CheckDoesNothing) {
  DeviceHub hub;
  FirmwareController ctl(&hub);
  QSignalSpy spy(&ctl, &FirmwareController::changed);
  bool done = false;
  ctl.check([&] { done = true; });
  // The callback runs at once even though no request can be sent, so a caller that goes on from it
  // is not left waiting.
  EXPECT_TRUE(done);
  EXPECT_FALSE(ctl.checking());
  EXPECT_EQ(spy.count(), 0);
}

TEST_F(FirmwareControllerTest, EveryOpeningChecks) {
  fake.setReply(TessardMethod::CheckDeviceFirmware, statusReply({}));
  ctl->openPanel();
  EXPECT_TRUE(ctl->panelOpen());
  WAIT_VERIFY(!ctl->checking());
  ctl->openPanel();  // already shown: nothing
  ctl->togglePanel();
  EXPECT_FALSE(ctl->panelOpen());
  ctl->togglePanel();
  WAIT_VERIFY(!ctl->checking());
  // Two openings, two checks: asking for a panel already shown and closing it send nothing.
  EXPECT_EQ(checks(), 2);
}

TEST(FirmwareText, Hex4) {
  EXPECT_EQ(FirmwareController::hex4(0), "0000");
  EXPECT_EQ(FirmwareController::hex4(0x2A), "002A");
  EXPECT_EQ(FirmwareController::hex4(0x1A0), "01A0");
  EXPECT_EQ(FirmwareController::hex4(0xFFFF), "FFFF");
  // Four digits is the least width, not a limit: a larger value keeps its fifth digit.
  EXPECT_EQ(FirmwareController::hex4(0x12345), "12345");
}

TEST(FirmwareText, VersionLine) {
  struct Row {
    v1::FirmwareInfo device;
    const char* line;
  };
  // A current version of 0 reads as unknown. The bootloader flag outranks the versions: the last
  // row has the same numbers as the second, yet shows only the update mode text.
  const std::vector<Row> rows = {
      {info("p", 0x0102, 0x0105, true), "Current 0102  •  New 0105 available"},
      {info("p", 0, 0x0105, true), "Version unknown  •  New 0105 available"},
      {info("p", 0x0105, 0x0105, false), "Current 0105"},
      {info("p", 0, 0, false), "Version unknown"},
      {info("p", 0, 0x0105, true, true),
       "In update mode — the last update did not finish. Resume it to bring the device back."},
  };
  for (const Row& r : rows)
    EXPECT_EQ(FirmwareController::versionLine(test::english(), r.device), r.line);
}

// Rounds of a 2 s wait and a check after a flash.
TEST_F(FirmwareControllerTest, RefreshStopsWhenTheDeviceIsBack) {
  bool done = false;
  // The rounds stop early once the model's entry is out of its bootloader and reports 0x0205; one
  // of the two is not enough.
  ctl->refreshAfterFlash("pedals_basic", 0x0205, [&] { done = true; });
  EXPECT_EQ(checks(), 0);  // it waits first
  // 2 s: still in its bootloader.
  ASSERT_TRUE(delay.fire());
  ASSERT_EQ(checks(), 1);
  answer(statusReply({info("pedals_basic", 0, 0x0205, true, true)}));
  EXPECT_FALSE(done);
  // Back after 3 s, so the second round sees it running on the new version.
  ASSERT_TRUE(delay.fire());
  ASSERT_EQ(checks(), 2);
  answer(statusReply({info("pedals_basic", 0x0205, 0x0205, false)}));
  EXPECT_TRUE(done);
  EXPECT_TRUE(delay.pending.empty());
  // Two waits of 2000 ms, and no third was asked for after the device was found.
  EXPECT_EQ(delay.waited, std::chrono::milliseconds(4000));
}

TEST_F(FirmwareControllerTest, RefreshEndsAfterSixRounds) {
  struct Row {
    const char* what;
    v1::FirmwareStatusReply reply;
  };
  // Each reply misses the early stop in its own way: the right version but still in the
  // bootloader, out of it but on 0204, or another model altogether.
  const std::vector<Row> rows = {
      {"never leaves its bootloader",
       statusReply({info("pedals_basic", 0x0205, 0x0205, true, true)})},
      {"back on the old version", statusReply({info("pedals_basic", 0x0204, 0x0205, true)})},
      {"not listed", statusReply({info("wheel_q3", 0x0205, 0x0205, false)})},
      // Only the first entry of the model counts.
      {"first entry stranded", statusReply({info("pedals_basic", 0, 0x0205, true, true),
                                            info("pedals_basic", 0x0205, 0x0205, false)})},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    // Sets the count that checks() reads back to 0, so that 6 holds for each row.
    fake.clearCalls();
    // Assigned in place, so delay functions handed out earlier still point at a living object.
    delay = ManualDelay{};
    ctl = std::make_unique<FirmwareController>(&hub, delay.delay());
    int done = 0;
    ctl->refreshAfterFlash("pedals_basic", 0x0205, [&] { ++done; });
    // Ends when a round leaves no wait behind, which has to happen after the sixth.
    while (delay.fire()) {
      answer(row.reply);
      // A fatal failure inside answer would otherwise let the loop go on with a check still open.
      if (HasFatalFailure()) return;
    }
    EXPECT_EQ(checks(), 6);
    // Giving up runs the callback too, and only once, so the caller learns that the refresh is
    // over although the device never came back.
    EXPECT_EQ(done, 1);
    EXPECT_EQ(delay.waited, std::chrono::milliseconds(12000));
  }
}

TEST_F(FirmwareControllerTest, RefreshRoundDuringACheckOnlyMarksARecheck) {
  ctl->check();
  ctl->refreshAfterFlash("pedals_basic", 0x0205);
  ASSERT_TRUE(delay.fire());
  EXPECT_EQ(checks(), 1);       // the round did not send its own request
  EXPECT_EQ(delay.pending.size(), 1u);  // and went on to its next wait
  // The re-check stays unanswered, so answer returns because a newer call has replaced this one,
  // while checking is still true.
  answer(statusReply({info("pedals_basic", 0x0205, 0x0205, false)}));
  EXPECT_EQ(checks(), 2);  // the re-check it marked
}

TEST_F(FirmwareControllerTest, StrandedDevices) {
  ctl->check();
  answer(statusReply(
      {info("handbrake", 0, 0x0105, true, true), info("pedals_basic", 0x0100, 0x0105, true)}));
  // One device in its bootloader is enough. Both are actionable: the handbrake to be resumed, the
  // pedals to be updated from 0100 to 0105.
  EXPECT_TRUE(ctl->hasStrandedDevice());
  EXPECT_EQ(ctl->actionable().size(), 2u);
}

}  // namespace
}  // namespace tessard::app
