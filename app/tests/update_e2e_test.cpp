// The software and firmware updates against tessardd-sim, offscreen: the app's service start,
// grpc++ connection and hub, the controllers, panels and dialog, with the demo server's signed
// manifests, package and images on loopback (tools/demo_server.py).
//
// The install runs in a temporary install tree (tessardd-sim copied as app/tessardd, a fake
// tessard-updater beside app/ that records its arguments) and in a child process, because a
// successful install ends the app.
#include "app/core/firmware_controller.h"
#include "app/core/update_controller.h"
#include "app/tests/support/language.h"
#include "app/tests/support/process_gone.h"
#include "app/tests/support/sim_rig.h"
#include "app/widgets/firmware_panel.h"
#include "app/widgets/firmware_update_dialog.h"
#include "app/widgets/software_update_panel.h"
#include "l10n/app_localizations.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonObject>
#include <QLabel>
#include <QProcess>
#include <QPushButton>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>

namespace tessard::app {
namespace {

// Set only by the parent test for the process it starts. Without it the child test skips itself,
// so an ordinary run of all tests is not ended halfway by a real exit.
constexpr char kChildEnv[] = "TESSARD_UPDATE_E2E_CHILD";
constexpr quint32 kNewFirmware = 0x0205;

// Read in two processes: the child prints its value and the parent subtracts it from its own. That
// needs the monotonic clock, which the processes of one machine share and which does not jump when
// the time of day is set.
qint64 steadyMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

using test::processEnded;

const AppLocalizations& l10n() { return *AppLocalizations::current(); }

// The scenario of every case here: the DAC pedals on firmware 0105 (the demo server offers 0205).
QJsonObject pedalsScenario() {
  return SimRig::scenarioOf(
      QJsonArray{SimRig::device("pedals_dac", QJsonObject{{"release", "0x0105"}})});
}

// Searches all descendants, not just direct children, and gives null when no widget has both the
// name and the type.
template <typename T>
T* child(QWidget& parent, const char* name) {
  return parent.findChild<T*>(QString::fromLatin1(name));
}

// ---- Software update ---------------------------------------------------------------------------

// From the automatic check to "Download complete", through the panel's buttons.
void checkAndDownload(UpdateController& updates, SoftwareUpdatePanel& panel) {
  panel.resize(SoftwareUpdatePanel::kWidth, panel.sizeHint().height());
  panel.show();
  updates.openPanel();
  // Idle is waited out as well as checking, so the wait does not end before the check has begun.
  // An error ends it too, and the next assertion then prints its message at once instead of after
  // a timeout.
  ASSERT_TRUE(simWait([&] {
    return updates.phase() != UpdatePhase::idle && updates.phase() != UpdatePhase::checking;
  }));
  ASSERT_EQ(updates.phase(), UpdatePhase::available) << updates.errorMessage().toStdString();
  EXPECT_EQ(panel.view(), UpdateView::available);
  EXPECT_EQ(updates.status()->latest_version(), "3.1.5");
  const auto entries = panel.findChildren<QLabel*>(QStringLiteral("changelogEntry"));
  EXPECT_EQ(entries.size(), 3);

  auto* download = child<QPushButton>(panel, "downloadButton");
  ASSERT_NE(download, nullptr);
  download->click();
  // Relies on the click having moved the phase to downloading before it returns. Were it still
  // available, the wait would end immediately and the assertion below would fail.
  ASSERT_TRUE(simWait([&] { return updates.phase() != UpdatePhase::downloading; }, 60000));
  ASSERT_EQ(updates.phase(), UpdatePhase::downloaded) << updates.errorMessage().toStdString();
  EXPECT_EQ(panel.view(), UpdateView::downloaded);
  auto* headline = child<QLabel>(panel, "headline");
  ASSERT_NE(headline, nullptr);
  EXPECT_EQ(headline->text(), l10n().updateDownloaded());
}

// A temporary install tree: tessardd-sim as {root}/app/tessardd and, when asked for, a fake
// tessard-updater beside app/ that writes its arguments to {root}/updater-args.txt.
void makeInstallTree(const QString& root, bool withUpdater) {
  ASSERT_TRUE(QDir().mkpath(root + "/app"));
  // QFile::copy carries the permissions over, so the copy can be executed like the original.
  ASSERT_TRUE(QFile::copy(SimRig::simPath(), root + "/app/tessardd"));
  if (!withUpdater) return;
  QFile updater(root + "/tessard-updater");
  ASSERT_TRUE(updater.open(QIODevice::WriteOnly));
  // The script writes one argument per line to a temporary file and then renames it. A test that
  // waits for updater-args.txt to exist therefore never reads a half-written list.
  updater.write("#!/bin/sh\n"
                "out=\"$(dirname \"$0\")/updater-args.txt\"\n"
                "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"$out.tmp\" && mv \"$out.tmp\" "
                "\"$out\"\n");
  // Closing flushes the script to disk and leaves it no longer open for writing, which could stop
  // the system from executing it.
  updater.close();
  ASSERT_TRUE(updater.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                     QFileDevice::ExeOwner));
}

// Run only as the child of InstallHandsOverToTheUpdaterAndTheAppEnds: the app side from the
// check to the install, ending the process for real.
TEST(UpdateE2eChild, CheckDownloadInstall) {
  if (qEnvironmentVariableIsEmpty(kChildEnv)) GTEST_SKIP() << "runs as a child process";
  test::useEnglish();
  SimRig rig;  // the parent's scenario and demo server, from the environment
  const QString error = rig.connect();
  ASSERT_TRUE(error.isEmpty()) << error.toStdString();
  // The parent finds both process ids in this line with a regular expression, so its wording must
  // match the pattern there.
  std::printf("app pid %lld service pid %lld\n", static_cast<long long>(::getpid()),
              static_cast<long long>(rig.servicePid()));
  // Output to a pipe is buffered in blocks; flushing hands the line over now, whatever way the
  // process ends later.
  std::fflush(stdout);

  // The real exit; the delay tells when the reply came.
  UpdateController::Exit exit;
  // Wraps the real delay rather than replacing it: the moment is printed, then the same wait and
  // the same continuation are passed on, so the process still ends as the app would.
  exit.delay = [real = realDelay()](std::chrono::milliseconds wait, std::function<void()> then) {
    std::printf("answered %lld\n", static_cast<long long>(steadyMs()));
    std::fflush(stdout);
    real(wait, std::move(then));
  };
  UpdateController updates(rig.hub(), exit);  // checks at once: the preference is missing
  SoftwareUpdatePanel panel(&updates);
  // A failed ASSERT inside the helper only returns from the helper; this wrapper stops the test as
  // well.
  ASSERT_NO_FATAL_FAILURE(checkAndDownload(updates, panel));

  auto* install = child<QPushButton>(panel, "installButton");
  ASSERT_NE(install, nullptr);
  install->click();
  // A successful install ends the process from within this loop. Getting past it means that 30 s
  // went by without an exit, which is why the failure below has no condition.
  QDeadlineTimer deadline(30000);
  while (!deadline.hasExpired()) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  ADD_FAILURE() << "the process did not end; phase " << static_cast<int>(updates.phase()) << ": "
                << updates.errorMessage().toStdString();
}

TEST(UpdateE2e, InstallHandsOverToTheUpdaterAndTheAppEnds) {
  if (!SimRig::simBuilt()) GTEST_SKIP() << "tessardd-sim is not built";
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  // The test compares paths as strings, so symbolic links in the temporary folder are resolved
  // first. This is done on the folder that exists, since canonicalFilePath gives an empty string
  // for a path that does not exist yet.
  const QString root = QFileInfo(dir.path()).canonicalFilePath() + "/install";
  ASSERT_NO_FATAL_FAILURE(makeInstallTree(root, true));
  SimRig rig;
  const QString error = rig.useDemoServer(pedalsScenario());
  ASSERT_TRUE(error.isEmpty()) << error.toStdString();

  // The child takes the rig's environment, with the service from the install tree.
  QProcess app;
  // A snapshot of the environment at this moment, so it has to be taken after useDemoServer for
  // the child to find the same scenario and server.
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert(kChildEnv, "1");
  env.insert("TESSARDD_PATH", root + "/app/tessardd");
  app.setProcessEnvironment(env);
  // Failure messages and the printed lines arrive in one text, whichever stream the child wrote
  // them to.
  app.setProcessChannelMode(QProcess::MergedChannels);
  // Starts this same test program again, limited to the one test that plays the app.
  app.start(QCoreApplication::applicationFilePath(),
            {"--gtest_filter=UpdateE2eChild.CheckDownloadInstall"});
  ASSERT_TRUE(app.waitForStarted(20000));
  // Longer than the child's 60 s for the download and 30 s for the exit together, so a stuck child
  // can report its own failure first.
  ASSERT_TRUE(app.waitForFinished(180000));
  // Taken right after the child has gone, before its output is read and parsed, so that work does
  // not count as waiting time.
  const qint64 ended = steadyMs();
  const QString out = QString::fromLocal8Bit(app.readAll());
  SCOPED_TRACE(out.toStdString());
  EXPECT_EQ(app.exitStatus(), QProcess::NormalExit);
  EXPECT_EQ(app.exitCode(), 0);
  EXPECT_FALSE(out.contains("[  FAILED  ]"));

  const auto ids = QRegularExpression("app pid (\\d+) service pid (\\d+)").match(out);
  ASSERT_TRUE(ids.hasMatch());
  const auto answered = QRegularExpression("answered (\\d+)").match(out);
  ASSERT_TRUE(answered.hasMatch());
  // The child's reading comes before the delay starts and this one after the process has ended, so
  // the difference holds the whole delay. With 10000 answered and 10350 ended it is 350, which
  // lies within the bounds below.
  const qint64 waited = ended - answered.captured(1).toLongLong();
  EXPECT_GE(waited, 300);
  EXPECT_LT(waited, 5000);  // about 300 ms, not a shutdown or a hang

  // The service spawns the updater before it answers.
  const QString argsFile = root + "/updater-args.txt";
  ASSERT_TRUE(simWait([&] { return QFileInfo::exists(argsFile); }, 20000));
  QFile argsText(argsFile);
  ASSERT_TRUE(argsText.open(QIODevice::ReadOnly));
  // The script ends each argument with a newline; skipping empty parts drops the empty string
  // after the last one.
  const QStringList got = QString::fromUtf8(argsText.readAll()).split('\n', Qt::SkipEmptyParts);
  const QString staging = root + "/.quendral-update";
  // Compared element by element, so the order counts. The last two values are the ids the child
  // printed, the app's first and the service's second.
  const QStringList want{"--target",  root + "/app",
                         "--source",  staging + "/app-new",
                         "--relaunch", root + "/app/quendral_tessard",
                         "--state",   staging + "/update.state",
                         "--wait-pid", ids.captured(1), ids.captured(2)};
  EXPECT_EQ(got, want);
  // What the updater is to swap in is the package that was served.
  QFile version(staging + "/app-new/data/VERSION");
  ASSERT_TRUE(version.open(QIODevice::ReadOnly));
  EXPECT_EQ(version.readAll().trimmed(), "3.1.5");
  // The service ends itself after the app.
  EXPECT_TRUE(simWait([&] { return processEnded(ids.captured(2).toLongLong()); }, 20000));
}

TEST(UpdateE2e, WithoutAnUpdaterTheServicesAnswerIsShownUnchanged) {
  if (!SimRig::simBuilt()) GTEST_SKIP() << "tessardd-sim is not built";
  test::useEnglish();
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  const QString root = QFileInfo(dir.path()).canonicalFilePath() + "/install";
  ASSERT_NO_FATAL_FAILURE(makeInstallTree(root, false));
  SimRig rig;
  const QString error = rig.useDemoServer(pedalsScenario());
  ASSERT_TRUE(error.isEmpty()) << error.toStdString();
  // Set in this process, since the app side runs here without a child. It must come before
  // connect(), which starts the service from this path.
  qputenv("TESSARDD_PATH", (root + "/app/tessardd").toUtf8());
  const QString started = rig.connect();
  ASSERT_TRUE(started.isEmpty()) << started.toStdString();
  {
    bool ended = false;
    // The exit function only sets a flag, so an exit by mistake would show up in the last check
    // instead of ending the test program. The flag is declared first because the lambda refers to
    // it for as long as the controller lives.
    UpdateController updates(rig.hub(), UpdateController::Exit{{}, [&](int) { ended = true; }});
    SoftwareUpdatePanel panel(&updates);
    ASSERT_NO_FATAL_FAILURE(checkAndDownload(updates, panel));
    child<QPushButton>(panel, "installButton")->click();
    // As with the download, the click must already have set the phase to installing, or the wait
    // would end too early.
    ASSERT_TRUE(simWait([&] { return updates.phase() != UpdatePhase::installing; }));
    ASSERT_EQ(updates.phase(), UpdatePhase::error);
    EXPECT_EQ(updates.errorKind(), UpdateErrorKind::daemon);
    const QString said = "apply failed: updater not found at " + root + "/tessard-updater";
    EXPECT_EQ(updates.errorMessage(), said);
    EXPECT_EQ(panel.view(), UpdateView::error);
    auto* line = child<QLabel>(panel, "errorText");
    ASSERT_NE(line, nullptr);
    EXPECT_EQ(line->text(), said);
    // Plain text shows the service's message character by character; as rich text, a path holding
    // < or & could be read as markup.
    EXPECT_EQ(line->textFormat(), Qt::PlainText);
    EXPECT_FALSE(ended);
  }
}

// ---- Firmware ----------------------------------------------------------------------------------

class FirmwareE2e : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { test::useEnglish(); }

  void SetUp() override {
    if (!SimRig::simBuilt()) GTEST_SKIP() << "tessardd-sim is not built";
  }

  // Also runs after a skipped SetUp, when both pointers are still null, which reset() accepts. The
  // panel goes first because it uses the controller, then the controller, which uses the hub, and
  // the connection last.
  void TearDown() override {
    _panel.reset();
    _firmware.reset();
    _rig.disconnect();
  }

  // The service on the demo server's scenario, the firmware controller and its panel.
  void start(const QString& manifest, const QStringList& stranded = {}) {
    const QString error = _rig.useDemoServer(pedalsScenario(), stranded, manifest);
    ASSERT_TRUE(error.isEmpty()) << error.toStdString();
    const QString started = _rig.connect();
    ASSERT_TRUE(started.isEmpty()) << started.toStdString();
    _firmware = std::make_unique<FirmwareController>(_rig.hub());
    // Instead of opening a dialog, the first callback keeps the firmware entry the panel asks to
    // update, for press() to return. The second callback does nothing.
    _panel = std::make_unique<FirmwarePanel>(
        _firmware.get(), [this](const v1::FirmwareInfo& info) { _chosen = info; }, [] {});
    _panel->resize(FirmwarePanel::kWidth, FirmwarePanel::kMaxHeight);
    _panel->show();
  }

  // The result points into the controller's own list, so the tests look the entry up again after a
  // refresh instead of keeping the pointer. Null means that the model is not listed.
  const v1::FirmwareInfo* entry(const QString& modelId) const {
    for (const auto& d : _firmware->devices())
      if (QString::fromStdString(d.model_id()) == modelId) return &d;
    return nullptr;
  }

  // The panel's row of a model (rows follow the controller's order).
  QWidget* row(const QString& modelId) const {
    // The position in the controller's list is part of the row's object name: the second device is
    // found as deviceRow1. The result is null when the model is not listed or has no row with that
    // name.
    const auto& devices = _firmware->devices();
    for (size_t i = 0; i < devices.size(); ++i)
      if (QString::fromStdString(devices[i].model_id()) == modelId)
        return _panel->findChild<QWidget*>(QStringLiteral("deviceRow%1").arg(i));
    return nullptr;
  }

  // Presses the row's button, as the panel's user does; the update it asks for.
  std::optional<v1::FirmwareInfo> press(const QString& modelId) {
    // Cleared first, so the answer to an earlier press cannot pass for this one. The value is read
    // straight after the click, so the panel has to call back before click() returns. No row, no
    // button and no request all give an empty result.
    _chosen.reset();
    QWidget* r = row(modelId);
    if (!r) return std::nullopt;
    auto* button = r->findChild<QPushButton*>(QStringLiteral("updateButton"));
    if (!button) return std::nullopt;
    button->click();
    return _chosen;
  }

  // Runs the dialog until a final view shows; the stages seen on the way, in order.
  std::vector<FirmwareStage> runDialog(FirmwareUpdateDialog& dialog) {
    std::vector<FirmwareStage> seen;
    dialog.show();
    // The condition also does the recording: each poll adds the stage if it differs from the last
    // one, so two polls in one stage add a single entry. A stage that comes and goes between two
    // polls is not seen.
    simWait([&] {
      if (seen.empty() || seen.back() != dialog.stage()) seen.push_back(dialog.stage());
      return !dialog.isRunning();
    }, 120000);
    // Catches a change since the last poll, for instance after a timeout. Calling back() needs at
    // least one entry, which the first poll adds.
    if (seen.back() != dialog.stage()) seen.push_back(dialog.stage());
    return seen;
  }

  SimRig _rig;
  std::unique_ptr<FirmwareController> _firmware;
  std::unique_ptr<FirmwarePanel> _panel;
  std::optional<v1::FirmwareInfo> _chosen;
};

TEST_F(FirmwareE2e, AFlashEndsInSuccessAndTheRefreshShowsTheNewVersion) {
  ASSERT_NO_FATAL_FAILURE(start("firmware.json"));
  // The entry can be listed while a check is still running; waiting for both keeps the versions
  // from being read too early.
  ASSERT_TRUE(simWait([&] { return entry("pedals_dac") && !_firmware->checking(); }))
      << _firmware->errorMessage().toStdString();
  ASSERT_TRUE(entry("pedals_dac")->update_available());
  EXPECT_EQ(entry("pedals_dac")->current_version(), 0x0105u);
  EXPECT_EQ(entry("pedals_dac")->latest_version(), kNewFirmware);

  const auto info = press("pedals_dac");
  ASSERT_TRUE(info.has_value());
  FirmwareUpdateDialog dialog(_rig.connection(), QString::fromStdString(info->display_name()),
                              QString::fromStdString(info->model_id()));
  // The order check below compares the stages by their enum numbers, so a stage missed between
  // polls does no harm, while a step back to an earlier one fails.
  const auto seen = runDialog(dialog);
  std::string trace;
  for (auto s : seen) trace += v1::FirmwareProgress::Stage_Name(s) + " ";
  ASSERT_EQ(dialog.stage(), v1::FirmwareProgress::SUCCESS)
      << trace << dialog.messageText().toStdString();
  EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end())) << trace;  // the stages only move forward
  auto* close = child<QPushButton>(dialog, "closeButton");
  ASSERT_NE(close, nullptr);
  close->click();
  EXPECT_TRUE(dialog.succeeded());
  EXPECT_EQ(dialog.result(), QDialog::Accepted);

  // Tells when the refresh has finished. The values passed on come from the copy that press()
  // returned, so they do not depend on the controller's list, which the refresh may change.
  bool refreshed = false;
  _firmware->refreshAfterFlash(QString::fromStdString(info->model_id()), info->latest_version(),
                               [&] { refreshed = true; });
  ASSERT_TRUE(simWait([&] { return refreshed; }, 60000));
  const auto* after = entry("pedals_dac");
  ASSERT_NE(after, nullptr);
  EXPECT_EQ(after->current_version(), kNewFirmware);
  EXPECT_FALSE(after->update_available());
  // The row is looked up again rather than kept from before the flash, since the panel may have
  // built new rows for the new list.
  auto* line = row("pedals_dac")->findChild<QLabel*>(QStringLiteral("versionLine"));
  ASSERT_NE(line, nullptr);
  EXPECT_EQ(line->text(), FirmwareController::versionLine(l10n(), *after));
  EXPECT_TRUE(line->text().contains("0205")) << line->text().toStdString();
  // An up-to-date device has no button in its row, so press() would give an empty result for it
  // now.
  EXPECT_EQ(row("pedals_dac")->findChild<QPushButton*>(QStringLiteral("updateButton")), nullptr);
}

TEST_F(FirmwareE2e, AMissingManifestShowsTheErrorView) {
  ASSERT_NO_FATAL_FAILURE(start("missing.json"));
  // Waits for the device itself and not for a firmware entry, because the manifest is what this
  // case lacks. The dialog is therefore given its name and model directly instead of taking them
  // from a press in the panel.
  ASSERT_TRUE(simWait([&] { return _rig.hub()->connectedCount() > 0; }));
  FirmwareUpdateDialog dialog(_rig.connection(), QStringLiteral("Quendral Pedals DAC"),
                              QStringLiteral("pedals_dac"));
  runDialog(dialog);
  ASSERT_EQ(dialog.stage(), v1::FirmwareProgress::ERROR);
  auto* message = child<QLabel>(dialog, "message");
  ASSERT_NE(message, nullptr);
  // The server's HTTP status for the missing file has to reach the text the user sees.
  EXPECT_TRUE(message->text().contains("404")) << message->text().toStdString();
  // Asking for a plain QWidget matches any widget class, so only the object name decides.
  EXPECT_NE(child<QWidget>(dialog, "errorIcon"), nullptr);
  auto* close = child<QPushButton>(dialog, "closeButton");
  ASSERT_NE(close, nullptr);
  close->click();
  EXPECT_FALSE(dialog.succeeded());
  EXPECT_EQ(dialog.result(), QDialog::Rejected);
}

TEST_F(FirmwareE2e, AStrandedDeviceShowsResumeAndComesBack) {
  // The stranded pedals are given beside the scenario, which itself holds only pedals_dac.
  ASSERT_NO_FATAL_FAILURE(start("firmware.json", {"pedals_basic"}));
  // The stranded pedals are not among the connected devices; the check when the hub's set
  // changes finds them in their bootloader.
  ASSERT_TRUE(simWait([&] { return entry("pedals_basic") && !_firmware->checking(); }))
      << _firmware->errorMessage().toStdString();
  ASSERT_TRUE(entry("pedals_basic")->in_bootloader());
  EXPECT_TRUE(_firmware->hasStrandedDevice());
  QWidget* stranded = row("pedals_basic");
  ASSERT_NE(stranded, nullptr);
  // Resume and update share one object name and differ in their text, which is why press() works
  // for a stranded device too.
  auto* resume = stranded->findChild<QPushButton*>(QStringLiteral("updateButton"));
  ASSERT_NE(resume, nullptr);
  EXPECT_EQ(resume->text(), "Resume");
  EXPECT_NE(stranded->findChild<QWidget*>(QStringLiteral("warningIcon")), nullptr);
  EXPECT_EQ(stranded->findChild<QLabel*>(QStringLiteral("versionLine"))->text(),
            l10n().firmwareStranded());

  const auto info = press("pedals_basic");
  ASSERT_TRUE(info.has_value());
  FirmwareUpdateDialog dialog(_rig.connection(), QString::fromStdString(info->display_name()),
                              QString::fromStdString(info->model_id()));
  runDialog(dialog);
  ASSERT_EQ(dialog.stage(), v1::FirmwareProgress::SUCCESS) << dialog.messageText().toStdString();
  // succeeded() is read only after the dialog has been closed with its button, as a user would do
  // it.
  child<QPushButton>(dialog, "closeButton")->click();
  ASSERT_TRUE(dialog.succeeded());

  bool refreshed = false;
  _firmware->refreshAfterFlash("pedals_basic", info->latest_version(), [&] { refreshed = true; });
  ASSERT_TRUE(simWait([&] { return refreshed; }, 60000));
  // Looked up anew after the refresh: the same model must now be listed as a normal device, out of
  // its bootloader and on the new version.
  ASSERT_NE(entry("pedals_basic"), nullptr);
  EXPECT_FALSE(entry("pedals_basic")->in_bootloader());
  EXPECT_EQ(entry("pedals_basic")->current_version(), kNewFirmware);
  EXPECT_FALSE(_firmware->hasStrandedDevice());
}

}  // namespace
}  // namespace tessard::app
