// The software update's phases on the scripted connection, and the exit after an install.
#include "app/core/update_controller.h"

#include "app/core/app_shutdown.h"
#include "app/core/device_hub.h"
#include "app/core/fake_connection.h"
#include "app/core/preferences.h"
#include "app/tests/support/language.h"
#include "app/tests/support/replies.h"
#include "app/tests/support/wait.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QProcess>
#include <QProcessEnvironment>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTest>

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <iostream>
#include <limits>

namespace tessard::app {
namespace {

using Stage = v1::UpdateProgress::Stage;
// The stored value outlives a controller, and a missing one counts as on. Each test therefore
// writes or removes it before building a controller, so that no test depends on what another left
// behind.
const QString kPref = QString::fromLatin1(kAutoCheckPreference);

// Without an update the latest version equals the current one, 3.1.4; with one it is 3.1.5.
v1::UpdateStatus status(bool available, std::vector<std::string> changelog = {}) {
  v1::UpdateStatus s;
  s.set_available(available);
  s.set_current_version("3.1.4");
  s.set_latest_version(available ? "3.1.5" : "3.1.4");
  for (auto& line : changelog) s.add_changelog(line);
  return s;
}

v1::UpdateProgress item(Stage stage, double progress = 0, const std::string& message = {}) {
  v1::UpdateProgress p;
  p.set_stage(stage);
  p.set_progress(progress);
  p.set_message(message);
  return p;
}

// The 300 ms wait after a successful install, run by hand.
struct ManualExit {
  std::vector<std::pair<std::chrono::milliseconds, std::function<void()>>> pending;
  std::vector<int> exitCodes;
  // Both functions capture this object, so it must outlive the controller they are given to. The
  // first stores the delay and the action where a timer would start; the second records the code
  // where the process would end.
  UpdateController::Exit exit() {
    return {[this](std::chrono::milliseconds ms, std::function<void()> fn) {
              pending.emplace_back(ms, std::move(fn));
            },
            [this](int code) { exitCodes.push_back(code); }};
  }
};

// Drives one controller through its phases by answering the calls it makes on the fake. The to...
// helpers build on each other, each going through the phases before its own, so they need a
// controller in a phase that allows a check.
class UpdateControllerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Most cases drive the checks themselves.
    writePreference(kPref, false);
    // The hub gets its connection first, so the controller is built on an attached hub and can
    // send requests straight away.
    hub.attach(&fake, "3.1.4");
    ctl = std::make_unique<UpdateController>(&hub, exit.exit());
  }
  void TearDown() override { removePreference(kPref); }

  // Each step waits until the controller has taken the answer.
  void toChecking() {
    // The phase changes inside check(), before any reply, so it is tested without waiting.
    ctl->check();
    ASSERT_EQ(ctl->phase(), UpdatePhase::checking);
  }
  // Call this in the checking phase only: in any other the wait is over at once and proves
  // nothing.
  void answerCheck(const v1::UpdateStatus& s) {
    FakeCall* call = fake.lastCall(TessardMethod::CheckForUpdate);
    ASSERT_NE(call, nullptr);
    call->answer(s);
    WAIT_VERIFY(ctl->phase() != UpdatePhase::checking);
  }
  void toAvailable() {
    toChecking();
    answerCheck(status(true, {"Faster start", "Fixes"}));
    ASSERT_EQ(ctl->phase(), UpdatePhase::available);
  }
  void toUpToDate() {
    toChecking();
    answerCheck(status(false));
    ASSERT_EQ(ctl->phase(), UpdatePhase::upToDate);
  }
  // Also points stream at the new call. After a new download, or with a new controller, stream
  // must be set again before feed is used.
  void toDownloading() {
    toAvailable();
    ctl->download();
    ASSERT_EQ(ctl->phase(), UpdatePhase::downloading);
    stream = fake.lastCall(TessardMethod::DownloadUpdate);
    ASSERT_NE(stream, nullptr);
  }
  // Pushes one item and waits for its notification.
  void feed(const v1::UpdateProgress& p) {
    // The spy is made before the push so that it can't miss the signal. The count must be exactly
    // 1, which holds because the controller notifies once for each item.
    QSignalSpy spy(ctl.get(), &UpdateController::changed);
    stream->push(p);
    WAIT_COMPARE(spy.count(), 1);
  }
  void toDownloaded() {
    toDownloading();
    feed(item(v1::UpdateProgress::READY, 1));
    ASSERT_EQ(ctl->phase(), UpdatePhase::downloaded);
  }
  void toInstalling() {
    toDownloaded();
    ctl->install();
    ASSERT_EQ(ctl->phase(), UpdatePhase::installing);
  }
  // The error phase is reached by a failed check, so the error kind found there is check.
  void toError() {
    toChecking();
    fake.lastCall(TessardMethod::CheckForUpdate)
        ->fail(kStatusUnavailable, "update check failed: offline");
    WAIT_COMPARE(ctl->phase(), UpdatePhase::error);
  }
  // Meant for a new controller: idle is where one starts, so that case has nothing to do.
  void toPhase(UpdatePhase p) {
    switch (p) {
      case UpdatePhase::idle: return;
      case UpdatePhase::checking: return toChecking();
      case UpdatePhase::upToDate: return toUpToDate();
      case UpdatePhase::available: return toAvailable();
      case UpdatePhase::downloading: return toDownloading();
      case UpdatePhase::downloaded: return toDownloaded();
      case UpdatePhase::installing: return toInstalling();
      case UpdatePhase::error: return toError();
    }
  }

  // The order matters: members are destroyed in reverse, so the controller goes before the exit
  // functions, the hub and the connection it uses.
  FakeConnection fake;
  DeviceHub hub;
  ManualExit exit;
  std::unique_ptr<UpdateController> ctl;
  FakeCall* stream = nullptr;
};

// The phase's value is the index, so the names must stand in the order of the enum, and a phase
// added there needs its name at the same place.
const char* name(UpdatePhase p) {
  static const char* names[] = {"idle",        "checking",   "upToDate",   "available",
                                "downloading", "downloaded", "installing", "error"};
  return names[static_cast<int>(p)];
}

// Every call from every phase: where it goes, and that a call that does not fit changes nothing
// (no request, no notification).
TEST_F(UpdateControllerTest, EveryCallFromEveryPhase) {
  using P = UpdatePhase;
  // The trace prints these as numbers: call 0 is check, 1 download, 2 cancel, 3 install.
  enum Call { check, download, cancel, install };
  struct Row {
    P from;
    Call call;
    std::optional<P> to;  // absent: nothing happens
    // The method whose calls are counted. For a call that is ignored it is the request that must
    // not go out; for cancel, the download that must not be opened again.
    TessardMethod request;
  };
  const std::vector<Row> rows = {
      {P::idle, check, P::checking, TessardMethod::CheckForUpdate},
      {P::upToDate, check, P::checking, TessardMethod::CheckForUpdate},
      {P::available, check, P::checking, TessardMethod::CheckForUpdate},
      {P::error, check, P::checking, TessardMethod::CheckForUpdate},
      {P::checking, check, {}, TessardMethod::CheckForUpdate},
      {P::downloading, check, {}, TessardMethod::CheckForUpdate},
      {P::downloaded, check, {}, TessardMethod::CheckForUpdate},
      {P::installing, check, {}, TessardMethod::CheckForUpdate},
      {P::available, download, P::downloading, TessardMethod::DownloadUpdate},
      {P::idle, download, {}, TessardMethod::DownloadUpdate},
      {P::upToDate, download, {}, TessardMethod::DownloadUpdate},
      {P::downloading, download, {}, TessardMethod::DownloadUpdate},
      {P::downloaded, download, {}, TessardMethod::DownloadUpdate},
      {P::error, download, {}, TessardMethod::DownloadUpdate},
      {P::downloading, cancel, P::available, TessardMethod::DownloadUpdate},
      {P::available, cancel, {}, TessardMethod::DownloadUpdate},
      {P::downloaded, cancel, {}, TessardMethod::DownloadUpdate},
      {P::installing, cancel, {}, TessardMethod::DownloadUpdate},
      {P::downloaded, install, P::installing, TessardMethod::ApplyUpdate},
      {P::available, install, {}, TessardMethod::ApplyUpdate},
      {P::downloading, install, {}, TessardMethod::ApplyUpdate},
      {P::installing, install, {}, TessardMethod::ApplyUpdate},
      {P::error, install, {}, TessardMethod::ApplyUpdate},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(testing::Message() << "from " << name(row.from) << ", call " << row.call);
    // Clears the calls of earlier rows, so lastCall can find only what this row sends.
    fake.clearCalls();
    // A new controller starts from idle. It is built before the old one is destroyed, so for a
    // moment two of them exist on the same hub.
    ctl = std::make_unique<UpdateController>(&hub, exit.exit());
    toPhase(row.from);
    // A failed ASSERT in a helper leaves just that helper; without this line the row would go on
    // from the wrong phase.
    if (HasFatalFailure()) return;
    // Counted after the phase is reached, since getting there sends requests too. From available,
    // for instance, one check is already counted and the row's own makes it 2.
    const int requestsBefore = fake.callCount(row.request);
    QSignalSpy spy(ctl.get(), &UpdateController::changed);
    switch (row.call) {
      case check: ctl->check(); break;
      case download: ctl->download(); break;
      case cancel: ctl->cancelDownload(); break;
      case install: ctl->install(); break;
    }
    if (row.to) {
      EXPECT_EQ(ctl->phase(), *row.to);
      // Read without an event pass: the phase and the single notification come from the call
      // itself, not from a later reply.
      EXPECT_EQ(spy.count(), 1);
      // Cancel ends the running stream and sends no request of its own.
      EXPECT_EQ(fake.callCount(row.request), requestsBefore + (row.call == cancel ? 0 : 1));
    } else {
      EXPECT_EQ(ctl->phase(), row.from);
      EXPECT_EQ(spy.count(), 0);
      EXPECT_EQ(fake.callCount(row.request), requestsBefore);
    }
  }
}

TEST_F(UpdateControllerTest, CheckRepliesAndFailure) {
  toChecking();
  answerCheck(status(true, {"a", "b", "c"}));
  EXPECT_EQ(ctl->phase(), UpdatePhase::available);
  ASSERT_TRUE(ctl->status().has_value());
  EXPECT_EQ(ctl->status()->latest_version(), "3.1.5");
  EXPECT_EQ(ctl->status()->changelog_size(), 3);

  // A new check is allowed from available, and its reply replaces the offer found before.
  toChecking();
  answerCheck(status(false));
  EXPECT_EQ(ctl->phase(), UpdatePhase::upToDate);
  EXPECT_FALSE(ctl->status()->available());

  // A failure keeps the last status and shows the client's text of the failed call.
  toError();
  EXPECT_EQ(ctl->errorKind(), UpdateErrorKind::check);
  EXPECT_EQ(ctl->errorMessage(), "UNAVAILABLE: update check failed: offline");
  EXPECT_EQ(ctl->errorText(test::english()),
            "Update check failed: UNAVAILABLE: update check failed: offline");
  // The version fields stay readable in the error phase, because only a reply replaces the status.
  ASSERT_TRUE(ctl->status().has_value());
  EXPECT_EQ(ctl->status()->current_version(), "3.1.4");

  // "Try again" clears the error as it starts.
  toChecking();
  EXPECT_FALSE(ctl->errorKind().has_value());
  EXPECT_EQ(ctl->errorMessage(), "");
}

TEST_F(UpdateControllerTest, CheckTwiceSendsOneRequest) {
  ctl->check();
  // The first call has already moved the phase to checking, and from there a check is ignored.
  ctl->check();
  EXPECT_EQ(fake.callCount(TessardMethod::CheckForUpdate), 1);
}

TEST_F(UpdateControllerTest, DownloadProgressIsLimitedAndShownAsPercent) {
  struct Row {
    double sent;
    double kept;
    const char* shown;
  };
  // The value is limited to 0..1 but kept unrounded; only the text rounds, half upwards: 0.125 is
  // exactly 12.5 percent and shows 13%. NaN needs care of its own, since every comparison with it
  // is false and a plain clamp would let it through; it is kept as 0.
  const std::vector<Row> rows = {
      {0, 0, "0%"},          {0.126, 0.126, "13%"}, {0.125, 0.125, "13%"}, {0.5, 0.5, "50%"},
      {1, 1, "100%"},        {1.7, 1, "100%"},      {-0.2, 0, "0%"},
      {std::numeric_limits<double>::quiet_NaN(), 0, "0%"},
      {std::numeric_limits<double>::infinity(), 1, "100%"},
  };
  toDownloading();
  for (const Row& row : rows) {
    SCOPED_TRACE(row.sent);
    // The controller notifies even when the kept value stays the same: -0.2 and NaN both give 0,
    // one after the other, and feed still waits for a signal each time.
    feed(item(v1::UpdateProgress::DOWNLOADING, row.sent, "Downloading…"));
    EXPECT_EQ(ctl->phase(), UpdatePhase::downloading);
    EXPECT_DOUBLE_EQ(ctl->progress(), row.kept);
    EXPECT_EQ(progressPercentText(ctl->progress()), row.shown);
  }
}

TEST_F(UpdateControllerTest, ReadyGivesDownloadedAndErrorItemShowsTheServiceText) {
  toDownloading();
  feed(item(v1::UpdateProgress::DOWNLOADING, 0.4));
  feed(item(v1::UpdateProgress::READY, 1, "Update downloaded — ready to install"));
  EXPECT_EQ(ctl->phase(), UpdatePhase::downloaded);
  EXPECT_EQ(ctl->progress(), 1);

  ctl = std::make_unique<UpdateController>(&hub, exit.exit());
  toDownloading();
  feed(item(v1::UpdateProgress::ERROR, 0, "Already up to date"));
  EXPECT_EQ(ctl->phase(), UpdatePhase::error);
  // An ERROR item carries the service's own words, so they are shown as they are, with no
  // "Download failed" in front.
  EXPECT_EQ(ctl->errorKind(), UpdateErrorKind::daemon);
  EXPECT_EQ(ctl->errorText(test::english()), "Already up to date");
}

TEST_F(UpdateControllerTest, StreamThatEndsWithoutReadyStaysDownloading) {
  toDownloading();
  QSignalSpy spy(ctl.get(), &UpdateController::changed);
  stream->push(item(v1::UpdateProgress::CHECKING, 0, "Checking for updates…"));
  stream->push(item(v1::UpdateProgress::DOWNLOADING, 0.3, "Downloading…"));
  // Carries progress 1, yet the value kept at the end is 0.3: only the DOWNLOADING item moved it.
  stream->push(item(v1::UpdateProgress::VERIFYING, 1, "Verified signature"));
  stream->end();
  WAIT_VERIFY(stream->isEnded());
  WAIT_COMPARE(spy.count(), 3);  // one per item, the ignored ones too; none for the end
  // Gives the end of the stream its chance to notify, so that the count of 3 below also covers it.
  QCoreApplication::processEvents();
  EXPECT_EQ(spy.count(), 3);
  EXPECT_EQ(ctl->phase(), UpdatePhase::downloading);
  EXPECT_DOUBLE_EQ(ctl->progress(), 0.3);
  // The user can still cancel.
  ctl->cancelDownload();
  EXPECT_EQ(ctl->phase(), UpdatePhase::available);
}

TEST_F(UpdateControllerTest, StreamErrorCountsOnlyWhileDownloading) {
  toDownloading();
  // The stream breaks while the phase is downloading, so the failure is the download's and its
  // text gets the prefix.
  stream->fail(kStatusUnavailable, "Socket closed");
  WAIT_COMPARE(ctl->phase(), UpdatePhase::error);
  EXPECT_EQ(ctl->errorKind(), UpdateErrorKind::download);
  EXPECT_EQ(ctl->errorText(test::english()), "Download failed: UNAVAILABLE: Socket closed");

  // After the service's own ERROR item, the broken stream does not replace its text.
  ctl = std::make_unique<UpdateController>(&hub, exit.exit());
  toDownloading();
  // The item and the failure are queued together. The item comes first and moves the phase to
  // error, so the failure no longer finds a download to fail.
  stream->push(item(v1::UpdateProgress::ERROR, 0, "No package for this platform"));
  stream->fail(kStatusUnavailable, "Socket closed");
  WAIT_VERIFY(stream->isEnded());
  QCoreApplication::processEvents();
  EXPECT_EQ(ctl->errorKind(), UpdateErrorKind::daemon);
  EXPECT_EQ(ctl->errorMessage(), "No package for this platform");
}

TEST_F(UpdateControllerTest, ItemsCountWhateverThePhase) {
  // An item after the ERROR item still applies.
  toDownloading();
  feed(item(v1::UpdateProgress::ERROR, 0, "Internal error: x"));
  ASSERT_EQ(ctl->phase(), UpdatePhase::error);
  // The stream is still open after an ERROR item, and its items are taken by their stage, not by
  // the current phase. Only cancelling cuts them off, as the next test shows.
  feed(item(v1::UpdateProgress::READY, 1));
  EXPECT_EQ(ctl->phase(), UpdatePhase::downloaded);
}

TEST_F(UpdateControllerTest, CancelGoesBackToTheOfferAndDropsWhatWasQueued) {
  toDownloading();
  feed(item(v1::UpdateProgress::DOWNLOADING, 0.6));
  FakeCall* first = stream;
  first->push(item(v1::UpdateProgress::READY, 1));  // queued, not yet delivered
  // Made after the push and before the cancel: it must count the cancel's own notification and
  // nothing from the queued item.
  QSignalSpy spy(ctl.get(), &UpdateController::changed);
  ctl->cancelDownload();
  EXPECT_EQ(spy.count(), 1);
  EXPECT_EQ(ctl->phase(), UpdatePhase::available);
  EXPECT_EQ(ctl->progress(), 0);
  EXPECT_TRUE(first->isCancelled());
  // Would deliver the queued READY if the cancel had left it alive, and the phase would then turn
  // to downloaded.
  QCoreApplication::processEvents();
  EXPECT_EQ(ctl->phase(), UpdatePhase::available);
  EXPECT_EQ(spy.count(), 1);

  // A new download opens a new stream; the old one is gone for good.
  ctl->download();
  EXPECT_EQ(fake.callCount(TessardMethod::DownloadUpdate), 2);
  // Points feed at the new stream; pushing to the cancelled one would make it wait for a signal
  // that doesn't come.
  stream = fake.lastCall(TessardMethod::DownloadUpdate);
  ASSERT_NE(stream, first);
  feed(item(v1::UpdateProgress::DOWNLOADING, 0.2));
  EXPECT_DOUBLE_EQ(ctl->progress(), 0.2);
  feed(item(v1::UpdateProgress::READY, 1));
  EXPECT_EQ(ctl->phase(), UpdatePhase::downloaded);
}

TEST_F(UpdateControllerTest, InstallOkEndsTheProcessAfter300Ms) {
  toInstalling();
  fake.lastCall(TessardMethod::ApplyUpdate)->answer(test::command(true));
  // The reply alone does not end the process: it schedules one action, which the test runs itself
  // below.
  WAIT_COMPARE(exit.pending.size(), size_t(1));
  EXPECT_EQ(exit.pending[0].first, std::chrono::milliseconds(300));
  EXPECT_TRUE(exit.exitCodes.empty());
  // The phase stays installing during the wait, so install and check are still ignored.
  EXPECT_EQ(ctl->phase(), UpdatePhase::installing);
  exit.pending[0].second();
  EXPECT_EQ(exit.exitCodes, std::vector<int>{0});
}

TEST_F(UpdateControllerTest, InstallFailures) {
  struct Row {
    const char* what;
    std::optional<v1::CommandReply> answer;  // absent: the call fails
    UpdateErrorKind kind;
    const char* message;
    const char* shown;
  };
  // The kind decides the wording. The service's own text stands alone; with no text the kind falls
  // back to install and the plain "Install failed"; a failed call puts its status after that
  // prefix.
  const std::vector<Row> rows = {
      {"refused with a text", test::command(false, "no update staged — run DownloadUpdate first"),
       UpdateErrorKind::daemon, "no update staged — run DownloadUpdate first",
       "no update staged — run DownloadUpdate first"},
      {"refused without a text", test::command(false), UpdateErrorKind::install, "",
       "Install failed"},
      {"call failed", std::nullopt, UpdateErrorKind::install, "UNAVAILABLE: Socket closed",
       "Install failed: UNAVAILABLE: Socket closed"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    ctl = std::make_unique<UpdateController>(&hub, exit.exit());
    toInstalling();
    FakeCall* call = fake.lastCall(TessardMethod::ApplyUpdate);
    QSignalSpy spy(ctl.get(), &UpdateController::changed);
    if (row.answer)
      call->answer(*row.answer);
    else
      call->fail(kStatusUnavailable, "Socket closed");
    WAIT_COMPARE(ctl->phase(), UpdatePhase::error);
    EXPECT_EQ(spy.count(), 1);
    EXPECT_EQ(ctl->errorKind(), row.kind);
    EXPECT_EQ(ctl->errorMessage(), row.message);
    EXPECT_EQ(ctl->errorText(test::english()), row.shown);
    EXPECT_TRUE(exit.exitCodes.empty());
    // A failed install must not even schedule the exit, or the process would end while the error
    // is on show.
    EXPECT_TRUE(exit.pending.empty());
  }
}

TEST_F(UpdateControllerTest, ErrorTextByKind) {
  // With no kind there is nothing specific to say and the general sentence is used. The daemon's
  // text below is passed through untouched.
  EXPECT_EQ(updateErrorText(test::english(), std::nullopt, ""), "Something went wrong.");
  EXPECT_EQ(updateErrorText(test::english(), UpdateErrorKind::daemon, "Check failed: x"),
            "Check failed: x");
}

TEST_F(UpdateControllerTest, OpenPanelChecksOnlyFromIdleAndUpToDate) {
  struct Row {
    UpdatePhase phase;
    bool checks;
  };
  // From idle and upToDate there is nothing to show yet or anew, so opening checks. In the other
  // phases the panel opens on the offer, error or download as it stands, and the phase is kept.
  for (const Row& row : std::vector<Row>{{UpdatePhase::idle, true},
                                         {UpdatePhase::upToDate, true},
                                         {UpdatePhase::available, false},
                                         {UpdatePhase::error, false},
                                         {UpdatePhase::downloading, false},
                                         {UpdatePhase::downloaded, false}}) {
    SCOPED_TRACE(name(row.phase));
    ctl = std::make_unique<UpdateController>(&hub, exit.exit());
    toPhase(row.phase);
    const int before = fake.callCount(TessardMethod::CheckForUpdate);
    ctl->openPanel();
    EXPECT_TRUE(ctl->panelOpen());
    EXPECT_EQ(fake.callCount(TessardMethod::CheckForUpdate), before + (row.checks ? 1 : 0));
    EXPECT_EQ(ctl->phase(), row.checks ? UpdatePhase::checking : row.phase);
  }
  // Open twice: nothing more; toggle closes and reopens.
  QSignalSpy spy(ctl.get(), &UpdateController::changed);
  // The last row left this controller with its panel open, so this call changes nothing.
  ctl->openPanel();
  EXPECT_EQ(spy.count(), 0);
  ctl->togglePanel();
  EXPECT_FALSE(ctl->panelOpen());
  // Already closed by the toggle, so the count stays at the toggle's single notification.
  ctl->closePanel();
  EXPECT_EQ(spy.count(), 1);
  ctl->togglePanel();
  EXPECT_TRUE(ctl->panelOpen());
}

// The badge is off in idle and on during a download.
TEST_F(UpdateControllerTest, BadgeWhileSomethingWaits) {
  EXPECT_FALSE(ctl->badge());
  toDownloading();
  EXPECT_TRUE(ctl->badge());
}

TEST(UpdateControllerNoConnection, CallsDoNothingUntilTheHubIsAttached) {
  // A missing preference leaves the automatic check on, which is what makes the attach at the end
  // send a request.
  removePreference(kPref);
  FakeConnection fake;
  DeviceHub hub;
  UpdateController ctl(&hub);
  QSignalSpy spy(&ctl, &UpdateController::changed);
  // None of the three can start without a connection, so the phase must not move: in checking, the
  // controller would wait for a reply that nobody sends.
  ctl.check();
  ctl.download();
  ctl.install();
  EXPECT_EQ(ctl.phase(), UpdatePhase::idle);
  EXPECT_EQ(spy.count(), 0);
  // The panel opens on the checking view and stays idle.
  ctl.openPanel();
  EXPECT_EQ(ctl.phase(), UpdatePhase::idle);
  EXPECT_TRUE(fake.calls().empty());
  // The attach starts the automatic check.
  hub.attach(&fake, "3.1.4");
  // Read right after the attach with no event pass: the check is sent from within it.
  EXPECT_EQ(fake.callCount(TessardMethod::CheckForUpdate), 1);
}

// An update listing exactly these models, all connected. An empty list means that everything has
// been unplugged.
v1::DeviceUpdate devices(std::initializer_list<const char*> connected) {
  v1::DeviceUpdate u;
  for (const char* model : connected) {
    auto* d = u.add_devices();
    d->set_model_id(model);
    d->set_group("pedals");
    d->set_connected(true);
  }
  return u;
}

TEST(UpdateControllerAutoCheck, MissingPreferenceChecksExactlyOnce) {
  removePreference(kPref);
  FakeConnection fake;
  DeviceHub hub;
  UpdateController ctl(&hub);
  EXPECT_TRUE(ctl.autoCheck());
  // The controller exists but the hub has no connection yet, so the automatic check is still owed;
  // the attach makes it.
  EXPECT_EQ(fake.callCount(TessardMethod::CheckForUpdate), 0);
  hub.attach(&fake, "3.1.4");
  EXPECT_EQ(fake.callCount(TessardMethod::CheckForUpdate), 1);
  fake.lastCall(TessardMethod::CheckForUpdate)->answer(status(false));
  WAIT_COMPARE(ctl.phase(), UpdatePhase::upToDate);
  // Devices plugged in and out: the hub notifies, no more checks.
  QSignalSpy hubChanged(&hub, &DeviceHub::changed);
  FakeCall* sub = fake.lastCall(TessardMethod::Subscribe);
  sub->push(devices({"pedals_basic"}));
  sub->push(devices({"pedals_basic", "wheel_q3"}));
  sub->push(devices({}));
  // Waits until the hub has announced all three changes. Only then does the count below show that
  // the controller took none of them for another attach.
  WAIT_COMPARE(hubChanged.count(), 3);
  EXPECT_EQ(fake.callCount(TessardMethod::CheckForUpdate), 1);
}

TEST(UpdateControllerAutoCheck, StoredFalseMeansNoAutomaticCheck) {
  writePreference(kPref, false);
  FakeConnection fake;
  DeviceHub hub;
  // Attached before the controller is built, the other order from the test above, so that a check
  // started by the constructor would be seen too.
  hub.attach(&fake, "3.1.4");
  UpdateController ctl(&hub);
  EXPECT_FALSE(ctl.autoCheck());
  fake.lastCall(TessardMethod::Subscribe)->push(devices({"pedals_basic"}));
  // By now the hub has taken in a device, so its notification has had the chance to set off a
  // check.
  WAIT_COMPARE(hub.connectedCount(), 1);
  EXPECT_EQ(fake.callCount(TessardMethod::CheckForUpdate), 0);
  // Opening the panel checks from idle.
  ctl.openPanel();
  EXPECT_EQ(fake.callCount(TessardMethod::CheckForUpdate), 1);
  removePreference(kPref);
}

TEST(UpdateControllerAutoCheck, SetAutoCheckStoresAndStartsNoCheck) {
  removePreference(kPref);
  FakeConnection fake;
  DeviceHub hub;
  UpdateController ctl(&hub);
  QSignalSpy spy(&ctl, &UpdateController::changed);
  ctl.setAutoCheck(false);
  EXPECT_EQ(spy.count(), 1);
  EXPECT_FALSE(ctl.autoCheck());
  // Stored at once by the setter, with no separate save.
  EXPECT_EQ(readPreference(kPref), QVariant(false));
  hub.attach(&fake, "3.1.4");
  EXPECT_EQ(fake.callCount(TessardMethod::CheckForUpdate), 0);
  // Turning it on with a connection already there must not send a check; it counts from the next
  // start.
  ctl.setAutoCheck(true);
  EXPECT_EQ(readPreference(kPref), QVariant(true));
  EXPECT_EQ(fake.callCount(TessardMethod::CheckForUpdate), 0);
  // A new controller (the next run) reads it.
  UpdateController next(&hub);
  EXPECT_TRUE(next.autoCheck());
  removePreference(kPref);
}

// Run only as the child of InstallEndsTheProcess: a real install exit, no stand-ins.
TEST(UpdateExitChild, InstallOk) {
  // The variable is set by the parent test alone. In an ordinary run this case is skipped, because
  // it would end the whole test program.
  if (qEnvironmentVariableIsEmpty("TESSARD_UPDATE_EXIT_CHILD"))
    GTEST_SKIP() << "runs as a child process";
  // Leaves a mark in the output if the ordinary shutdown is run. The parent looks for it, since
  // the exit after an install must go past the hooks.
  registerShutdownHook([](ShutdownDone done) {
    std::fputs("hook ran\n", stdout);
    done();
  });
  writePreference(kPref, false);
  FakeConnection fake;
  DeviceHub hub;
  hub.attach(&fake, "3.1.4");
  // Built without exit functions of the test's own, so the real timer and the real process exit
  // are used.
  UpdateController ctl(&hub);
  ctl.check();
  fake.lastCall(TessardMethod::CheckForUpdate)->answer(status(true));
  WAIT_COMPARE(ctl.phase(), UpdatePhase::available);
  ctl.download();
  fake.lastCall(TessardMethod::DownloadUpdate)->push(item(v1::UpdateProgress::READY, 1));
  WAIT_COMPARE(ctl.phase(), UpdatePhase::downloaded);
  ctl.install();
  // Taken before the answer is given, so the time the parent measures can't come out shorter than
  // the controller's wait. It depends on both processes reading a steady clock with the same
  // starting point.
  const auto now = std::chrono::steady_clock::now().time_since_epoch();
  std::printf(
      "answered %lld\n",
      static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(now).count()));
  // Sends the stamp out at once, apart from the text below, which is left unflushed on purpose.
  std::fflush(stdout);
  fake.lastCall(TessardMethod::ApplyUpdate)->answer(test::command(true));
  std::cout << "left in the buffer";  // the exit must flush it
  // The event loop has to run here, or neither the reply nor the exit timer would come. The
  // process normally ends inside this loop.
  QDeadlineTimer deadline(10000);
  while (!deadline.hasExpired()) QTest::qWait(20);
  // Reached only when the exit failed to come within 10 seconds; the parent searches the output
  // for these words.
  ADD_FAILURE() << "the process did not end";
}

TEST(UpdateExit, InstallEndsTheProcessWithoutTheHooks) {
  QProcess child;
  // Starts from the whole environment, so the child runs with the same platform settings as the
  // parent, plus the one variable.
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert("TESSARD_UPDATE_EXIT_CHILD", "1");
  child.setProcessEnvironment(env);
  // Puts both output channels in one text, so that a single read finds the stamp, the buffered
  // text and any failure message.
  child.setProcessChannelMode(QProcess::MergedChannels);
  // Runs this same program again, limited to the child's test.
  child.start(QCoreApplication::applicationFilePath(),
              {"--gtest_filter=UpdateExitChild.InstallOk"});
  ASSERT_TRUE(child.waitForStarted(10000));
  // Longer than the child's own 10 second limit, so a child that hangs gets to report it before
  // the parent gives up.
  ASSERT_TRUE(child.waitForFinished(30000));
  // Taken right after the child is seen to have ended, so the difference also includes the time
  // its process needed to close.
  const auto ended = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now().time_since_epoch());
  const QString out = QString::fromLocal8Bit(child.readAll());
  SCOPED_TRACE(out.toStdString());
  EXPECT_EQ(child.exitStatus(), QProcess::NormalExit);
  EXPECT_EQ(child.exitCode(), 0);
  // This text was never flushed by the child, so finding it here shows that the exit wrote out the
  // buffers.
  EXPECT_TRUE(out.contains("left in the buffer"));
  EXPECT_FALSE(out.contains("hook ran"));
  EXPECT_FALSE(out.contains("did not end"));
  const auto m = QRegularExpression("answered (\\d+)").match(out);
  // Also catches a child that skipped its test: it would end normally with code 0 but print no
  // stamp.
  ASSERT_TRUE(m.hasMatch());
  const qint64 waited = ended.count() - m.captured(1).toLongLong();
  EXPECT_GE(waited, 300);
  EXPECT_LT(waited, 5000);  // about 300 ms, not the hooks' 2 s or a hang
}

}  // namespace
}  // namespace tessard::app
