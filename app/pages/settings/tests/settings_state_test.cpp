// The settings page's state on the scripted fake connection, without a screen: what the page
// shows by the status and the update phase, the device-access load and its waiters, Enable and
// its outcomes, the command to copy, auto apply, and what follows a firmware update.
#include "app/pages/settings/settings_state.h"

#include "app/core/device_hub.h"
#include "app/core/fake_connection.h"
#include "app/core/firmware_controller.h"
#include "app/core/update_controller.h"
#include "app/pages/settings/tests/settings_replies.h"
#include "app/tests/support/language.h"
#include "app/tests/support/wait.h"
#include "l10n/app_localizations.h"

#include <QCoreApplication>
#include <QLocale>
#include <QSignalSpy>

#include <gtest/gtest.h>

#include <memory>

namespace tessard::app {
namespace {

using test::accessResult;
using test::accessStatus;
using test::english;

// --- Free functions ---

TEST(SettingsRules, AccessFormByStatus) {
  // The rows fix the order of the tests. No status or an unsupported service gives none, even with
  // enabled and auto-enable both set; then enabled wins over auto-enable; only after that does
  // auto-enable decide between the enable button and the command to copy.
  struct Case {
    std::optional<v1::DeviceAccessStatus> status;
    AccessForm form;
  } cases[] = {
      {std::nullopt, AccessForm::none},
      {accessStatus(false, true, true), AccessForm::none},
      {accessStatus(true, true, true), AccessForm::enabled},
      {accessStatus(true, false, true), AccessForm::enable},
      {accessStatus(true, false, false, "sudo x"), AccessForm::copy},
  };
  for (const Case& c : cases) EXPECT_EQ(accessForm(c.status), c.form);
}

TEST(SettingsRules, SoftwareUpdateDescriptionByPhase) {
  const AppLocalizations& l10n = english();
  v1::UpdateStatus status;
  status.set_latest_version("3.2.0");
  const QString v = QStringLiteral("3.1.4");
  // A missing version wins over everything, even an available update. The update is named only in
  // the available, downloading and downloaded phases; in the others the stored 3.2.0 is left out.
  // The last row has such a phase but no status: the version is then empty text, which leaves two
  // spaces between "update" and "available".
  struct Case {
    std::optional<QString> version;
    UpdatePhase phase;
    std::optional<v1::UpdateStatus> status;
    QString text;
  } cases[] = {
      {std::nullopt, UpdatePhase::available, status, "Not connected to the daemon."},
      {v, UpdatePhase::idle, std::nullopt, "Current version: 3.1.4"},
      {v, UpdatePhase::checking, status, "Current version: 3.1.4"},
      {v, UpdatePhase::upToDate, status, "Current version: 3.1.4"},
      {v, UpdatePhase::error, status, "Current version: 3.1.4"},
      {v, UpdatePhase::installing, status, "Current version: 3.1.4"},
      {v, UpdatePhase::available, status, "Current version: 3.1.4 \u2014 update 3.2.0 available"},
      {v, UpdatePhase::downloading, status, "Current version: 3.1.4 \u2014 update 3.2.0 available"},
      {v, UpdatePhase::downloaded, status, "Current version: 3.1.4 \u2014 update 3.2.0 available"},
      {v, UpdatePhase::downloaded, std::nullopt, "Current version: 3.1.4 \u2014 update  available"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(softwareUpdateDescription(l10n, c.version, c.phase, c.status), c.text)
        << int(c.phase);
}

// --- The state ---

class SettingsStateTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { test::useEnglish(); }

  void SetUp() override {
    // Both hooks are empty, so a callback handed to the first is dropped and the test process is
    // left running.
    updates = std::make_unique<UpdateController>(
        &hub, UpdateController::Exit{[](std::chrono::milliseconds, std::function<void()>) {},
                                     [](int) {}});
    // Delayed work is collected instead of run and its delay is ignored, so a test can count what
    // was scheduled without waiting for a timer.
    firmware = std::make_unique<FirmwareController>(
        &hub, [this](std::chrono::milliseconds, std::function<void()> f) {
          delayed.push_back(std::move(f));
        });
    state = std::make_unique<SettingsPageState>(&hub, updates.get(), firmware.get());
    QObject::connect(state.get(), &SettingsPageState::enableEnded,
                     [this](EnableOutcome outcome, const QString& error) {
                       // The state is read inside the signal handler, because by the time a
                       // waiting test looks, enabling() has already gone back to false.
                       ended.push_back({outcome, error, state->enabling(), state->access()});
                     });
  }

  // The state goes first because it holds plain pointers to the two controllers. Doing this here,
  // and not in the destructor, also matters: ended and delayed are declared last and would be
  // destroyed before the objects whose lambdas append to them.
  void TearDown() override {
    state.reset();
    firmware.reset();
    updates.reset();
  }

  // Connects with the status as the service's answer, and waits until it is stored.
  void connectWith(const v1::DeviceAccessStatus& status) {
    // The reply must be scripted before attach, since attaching makes the state ask for the status
    // by itself. After this helper loads() is therefore 1, and the tests count on from there.
    fake.setReply(TessardMethod::GetDeviceAccessStatus, status);
    hub.attach(&fake, "3.1.4");
    WAIT_VERIFY(state->access().has_value());
  }

  // Counts calls made, answered or not, from the start of the test; a load that is held open is
  // already included.
  int loads() const { return fake.callCount(TessardMethod::GetDeviceAccessStatus); }

  // An enableEnded as it was seen: with the state at that moment.
  struct Ended {
    EnableOutcome outcome;
    QString error;
    // Expected to be true: the signal is sent before the flag is cleared.
    bool enabling;
    std::optional<v1::DeviceAccessStatus> access;
  };

  // Declared before the hub so that it is destroyed after it, as the hub is attached to it by
  // pointer.
  FakeConnection fake;
  DeviceHub hub;
  std::unique_ptr<UpdateController> updates;
  std::unique_ptr<FirmwareController> firmware;
  std::unique_ptr<SettingsPageState> state;
  std::vector<Ended> ended;
  std::vector<std::function<void()>> delayed;
};

TEST_F(SettingsStateTest, WithoutAConnectionNothingIsAsked) {
  QSignalSpy changed(state.get(), &SettingsPageState::changed);
  bool done = false;
  // With nothing to ask, the waiter is still called, and before loadAccess returns; a caller that
  // waits for it is never left hanging.
  state->loadAccess([&] { done = true; });
  EXPECT_TRUE(done); // at once
  state->enableAccess();
  EXPECT_FALSE(state->enabling());
  emit firmware->changed();
  emit updates->changed();
  // The spy has watched since the start, so a count of 2 also shows that the load and the Enable
  // without a connection sent no notification of their own.
  EXPECT_EQ(changed.count(), 2); // each notification redraws
  EXPECT_EQ(loads(), 0);
  EXPECT_EQ(fake.callCount(TessardMethod::EnableDeviceAccess), 0);
  EXPECT_FALSE(state->access().has_value());
  EXPECT_EQ(state->connection(), nullptr);
}

TEST_F(SettingsStateTest, AFailedLoadIsAskedAgainAtTheNextNotificationAndAStoredOneNever) {
  fake.setFailure(TessardMethod::GetDeviceAccessStatus, {14, "down"});
  hub.attach(&fake, "3.1.4");
  WAIT_COMPARE(loads(), 1);
  // The call is counted when it is made, but its failure arrives later. Without this wait the next
  // notification could fall into the running load and ask nothing.
  WAIT_VERIFY(!state->loadingAccess());
  EXPECT_FALSE(state->access().has_value());

  // Each of the three controllers' notifications asks again; while the load runs, none does.
  fake.setHold(TessardMethod::GetDeviceAccessStatus);
  emit updates->changed();
  // Exactly 2: the failure itself started no retry, only the notification did. The call is made
  // within the emit, so no wait is needed.
  EXPECT_EQ(loads(), 2);
  EXPECT_TRUE(state->loadingAccess());
  emit updates->changed();
  emit hub.changed();
  emit firmware->changed();
  EXPECT_EQ(loads(), 2);

  QSignalSpy changed(state.get(), &SettingsPageState::changed);
  fake.lastCall(TessardMethod::GetDeviceAccessStatus)->answer(accessStatus(true, true, false));
  WAIT_VERIFY(state->access().has_value());
  EXPECT_FALSE(state->loadingAccess());
  EXPECT_GE(changed.count(), 1);
  EXPECT_TRUE(state->access()->enabled());
  // With a status stored, notifications no longer load. An explicit loadAccess still does, which
  // the tests below use to get a fresh answer.
  emit updates->changed();
  emit hub.changed();
  emit firmware->changed();
  EXPECT_EQ(loads(), 2);
}

TEST_F(SettingsStateTest, AnEnableDuringARunningLoadReloadsAfterIt) {
  connectWith(accessStatus(true, false, true));
  // Held calls stay open until the test answers them, which lets it choose the order in which the
  // load, the Enable and the reload finish.
  fake.setHold(TessardMethod::GetDeviceAccessStatus);
  fake.setHold(TessardMethod::EnableDeviceAccess);
  QSignalSpy changed(state.get(), &SettingsPageState::changed);
  state->enableAccess();
  EXPECT_TRUE(state->enabling());
  EXPECT_EQ(changed.count(), 1);
  state->enableAccess(); // one at a time
  EXPECT_EQ(fake.callCount(TessardMethod::EnableDeviceAccess), 1);

  // A load asked before the change is running when the Enable succeeds.
  state->loadAccess();
  ASSERT_EQ(loads(), 2);
  // Kept now because lastCall gives the newest call, which will be the reload once that has
  // started.
  FakeCall* early = fake.lastCall(TessardMethod::GetDeviceAccessStatus);
  bool waiterRan = false;
  fake.lastCall(TessardMethod::EnableDeviceAccess)->answer(accessResult(true));
  QCoreApplication::processEvents(); // the reply is delivered: its reload waits for the early load
  // The early load was asked before the change and may carry the old status, so neither the Enable
  // nor this waiter may be satisfied by it. Both share one reload, and the count stays at 2 until
  // the early answer is in.
  state->loadAccess([&] { waiterRan = true; }); // another waiter of the same reload
  EXPECT_EQ(loads(), 2);

  // The early answer is stored, but the Enable waits for the reload after it.
  early->answer(accessStatus(true, false, true));
  WAIT_COMPARE(loads(), 3);
  EXPECT_TRUE(state->enabling());
  EXPECT_TRUE(ended.empty());
  EXPECT_FALSE(waiterRan);

  fake.lastCall(TessardMethod::GetDeviceAccessStatus)->answer(accessStatus(true, true, false));
  WAIT_VERIFY(!state->enabling());
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_EQ(ended[0].outcome, EnableOutcome::granted);
  EXPECT_EQ(ended[0].error, QString());
  // Told with the new status stored, before the button comes back.
  EXPECT_TRUE(ended[0].enabling);
  ASSERT_TRUE(ended[0].access.has_value());
  EXPECT_TRUE(ended[0].access->enabled());
  EXPECT_TRUE(waiterRan);
  EXPECT_EQ(accessForm(state->access()), AccessForm::enabled);
  // One load from connecting, the early one and a single reload: the two waiters did not cause a
  // load each.
  EXPECT_EQ(loads(), 3);
}

TEST_F(SettingsStateTest, EnableFailuresAreToldAndReloadNothing) {
  struct Case {
    const char* name;
    bool callFails;
    // Refused means the call went through and the service answered not ok; its text is passed on
    // unchanged, markup included. Failed means the call itself broke; the text is then the name of
    // the status code, 14 being UNAVAILABLE, followed by the message.
    EnableOutcome outcome;
    QString error;
  } cases[] = {
      {"refused", false, EnableOutcome::refused, "polkit said no <b>"},
      {"call failed", true, EnableOutcome::failed, "UNAVAILABLE: connection refused"},
  };
  connectWith(accessStatus(true, false, true));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both cases run on the same state, so the record is emptied to expect one entry per case. The
    // second round also shows that Enable can be tried again after a refusal.
    ended.clear();
    state->enableAccess();
    ASSERT_TRUE(state->enabling());
    if (c.callFails)
      fake.lastCall(TessardMethod::EnableDeviceAccess)->fail(14, "connection refused");
    else
      fake.lastCall(TessardMethod::EnableDeviceAccess)
          ->answer(accessResult(false, "polkit said no <b>"));
    WAIT_VERIFY(!state->enabling());
    ASSERT_EQ(ended.size(), 1u);
    EXPECT_EQ(ended[0].outcome, c.outcome);
    EXPECT_EQ(ended[0].error, c.error);
    EXPECT_TRUE(ended[0].enabling);
    // The 1 is the load from connectWith. A failed Enable changed nothing on the device side, so
    // the stored status stays and the page keeps offering the button.
    EXPECT_EQ(loads(), 1); // no reload
    EXPECT_EQ(accessForm(state->access()), AccessForm::enable);
  }
}

TEST_F(SettingsStateTest, StateGoneWhileEnableOrItsReloadIsAwaited) {
  connectWith(accessStatus(true, false, true));
  state->enableAccess();
  FakeCall* enable = fake.lastCall(TessardMethod::EnableDeviceAccess);
  // The state is destroyed while its Enable is open. The late success must then be dropped: the
  // load count stays at 1, as no reload is started.
  state.reset();
  enable->answer(accessResult(true));
  QCoreApplication::processEvents();
  EXPECT_EQ(loads(), 1);

  state = std::make_unique<SettingsPageState>(&hub, updates.get(), firmware.get());
  fake.setHold(TessardMethod::GetDeviceAccessStatus);
  state->loadAccess();
  fake.lastCall(TessardMethod::GetDeviceAccessStatus)->answer(accessStatus(true, false, true));
  WAIT_VERIFY(state->access().has_value());
  state->enableAccess();
  fake.lastCall(TessardMethod::EnableDeviceAccess)->answer(accessResult(true));
  // Connecting made the first load, the one before this Enable the second, so the third is the
  // reload. It is still held, which allows the state to be destroyed while waiting for it.
  WAIT_COMPARE(loads(), 3);
  FakeCall* reload = fake.lastCall(TessardMethod::GetDeviceAccessStatus);
  state.reset();
  reload->answer(accessStatus(true, true, false));
  QCoreApplication::processEvents(); // nothing touches the deleted state
  EXPECT_TRUE(ended.empty());
}

TEST_F(SettingsStateTest, OnlyACommandThatIsThereIsCopied) {
  const std::string command =
      "  sudo sh -c 'echo SUBSYSTEM==\"hidraw\" > /etc/udev/rules.d/70-q.rules'\n";
  EXPECT_FALSE(state->commandToCopy().has_value()); // no status yet
  connectWith(accessStatus(true, false, false, ""));
  EXPECT_FALSE(state->commandToCopy().has_value());

  fake.setReply(TessardMethod::GetDeviceAccessStatus, accessStatus(true, false, false, command));
  bool loaded = false;
  // The flag is needed because a status is already stored: waiting for access() to have a value
  // would succeed at once, with the old empty command.
  state->loadAccess([&] { loaded = true; });
  WAIT_VERIFY(loaded);
  ASSERT_TRUE(state->commandToCopy().has_value());
  EXPECT_EQ(*state->commandToCopy(), QString::fromStdString(command)); // exactly, spaces and all
}

TEST_F(SettingsStateTest, AutoApplyLockKeepsTheInterval) {
  QSignalSpy changed(state.get(), &SettingsPageState::changed);
  EXPECT_FALSE(state->autoApply());
  EXPECT_EQ(state->autoApplySeconds(), 5);
  EXPECT_EQ(state->autoApplyIndex(), 0);

  state->setAutoApply(true);
  EXPECT_TRUE(state->autoApply());
  state->chooseAutoApplyInterval(2);
  EXPECT_EQ(state->autoApplySeconds(), 15);
  EXPECT_EQ(state->autoApplyIndex(), 2);
  // An empty choice keeps the interval.
  for (int index : {-1, 3}) {
    state->chooseAutoApplyInterval(index);
    EXPECT_EQ(state->autoApplySeconds(), 15) << index;
  }
  state->setAutoApply(false);
  EXPECT_FALSE(state->autoApply());
  EXPECT_EQ(state->autoApplySeconds(), 15);
  // The interval can be changed while auto apply is off; switching it off only stops its use, and
  // the 15 seconds were kept until here.
  state->chooseAutoApplyInterval(1);
  EXPECT_EQ(state->autoApplySeconds(), 10);
  // Two switches and four choices. The two choices outside the range changed no value but still
  // notify.
  EXPECT_EQ(changed.count(), 6); // every action redraws
}

TEST_F(SettingsStateTest, FirmwareUpdateOutcome) {
  connectWith(accessStatus(false, false, false));
  const v1::FirmwareInfo device = test::firmwareInfo("wheelhub", "Wheel Hub", 0x0100, 0x01A0, true);
  QSignalSpy flashed(state.get(), &SettingsPageState::firmwareFlashed);

  // Success: told with the flashed version; the refresh rounds look for it, the first one waits.
  const int checks = fake.callCount(TessardMethod::CheckDeviceFirmware);
  state->firmwareUpdateEnded(device, true);
  ASSERT_EQ(flashed.count(), 1);
  EXPECT_EQ(flashed[0][0].toString(), "Wheel Hub");
  EXPECT_EQ(flashed[0][1].toUInt(), 0x01A0u);
  EXPECT_EQ(delayed.size(), 1u);
  EXPECT_EQ(fake.callCount(TessardMethod::CheckDeviceFirmware), checks);

  // Failure: a new check, nothing told.
  state->firmwareUpdateEnded(device, false);
  // The check is made at once, within the call, while the unchanged counts below show that a
  // failure sends no signal and schedules no refresh round.
  EXPECT_EQ(fake.callCount(TessardMethod::CheckDeviceFirmware), checks + 1);
  EXPECT_EQ(flashed.count(), 1);
  EXPECT_EQ(delayed.size(), 1u);
}

} // namespace
} // namespace tessard::app
