// The software and firmware updates against tessardd-sim, offscreen: the app's service start,
// grpc++ connection and hub, the controllers, panels and dialog, with the demo server's signed
// manifests, package and images on loopback (tools/demo_server.py).
//
// The install runs in a temporary install tree (tessardd-sim copied as app/tessardd, a fake
// tessard-updater beside app/ that records its arguments) and in a child process, because a
// successful install ends the app.
#include "app/core/daemon_process.h"
#include "app/core/device_hub.h"
#include "app/core/firmware_controller.h"
#include "app/core/grpc_connection.h"
#include "app/core/update_controller.h"
#include "app/widgets/firmware_panel.h"
#include "app/widgets/firmware_update_dialog.h"
#include "app/widgets/software_update_panel.h"
#include "l10n/app_localizations.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QLocale>
#include <QProcess>
#include <QPushButton>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <unistd.h>

namespace tessard::app {
namespace {

const QString kSim = QStringLiteral(TESSARD_BUILD_DIR "/daemon/sim/tessardd-sim");
const QString kDemoServer = QStringLiteral(TESSARD_SOURCE_DIR "/tools/demo_server.py");
constexpr char kChildEnv[] = "TESSARD_UPDATE_E2E_CHILD";
constexpr quint32 kNewFirmware = 0x0205;

template <typename F>
bool waitUntil(F done, int timeoutMs = 30000) {
  QElapsedTimer clock;
  clock.start();
  while (!done()) {
    if (clock.elapsed() > timeoutMs) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  }
  return true;
}

qint64 steadyMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Gone, or a zombie nobody has reaped yet.
bool processEnded(qint64 pid) {
  QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
  if (!stat.open(QIODevice::ReadOnly)) return true;
  const QByteArray text = stat.readAll();
  const qsizetype close = text.lastIndexOf(')');
  return close < 0 || text.mid(close + 2, 1) == "Z";
}

const AppLocalizations& l10n() { return *AppLocalizations::current(); }

void useEnglish() {
  AppLocalizations::setCurrent(std::shared_ptr<const AppLocalizations>(lookupAppLocalizations(QLocale("en"))));
}

// The demo server on a base scenario of its own; it ends when its input closes.
class DemoServer {
 public:
  ~DemoServer() {
    if (_proc.state() == QProcess::NotRunning) return;
    _proc.closeWriteChannel();
    if (!_proc.waitForFinished(10000)) {
      _proc.kill();
      _proc.waitForFinished(5000);
    }
  }

  // `devices`: the base scenario's devices; `stranded`: models that start in their bootloader.
  QString start(const QString& dir, const QJsonArray& devices, const QStringList& stranded = {}) {
    _dir = dir;
    QFile base(dir + "/base.json");
    if (!base.open(QIODevice::WriteOnly)) return "cannot write the base scenario";
    base.write(QJsonDocument(QJsonObject{{"profiles_dir", dir + "/profiles"}, {"devices", devices}}).toJson());
    base.close();
    QStringList args{kDemoServer, "--dir", dir + "/www", "--scenario", base.fileName()};
    if (!stranded.isEmpty()) args << "--stranded" << stranded;
    _proc.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    _proc.start(QStringLiteral("python3"), args);
    if (!_proc.waitForStarted(20000)) return "python3 did not start: " + _proc.errorString();
    static const QRegularExpression ready(QStringLiteral("DEMO_SERVER port=(\\d+)"));
    QByteArray out;
    QRegularExpressionMatch m;
    if (!waitUntil([&] {
          out += _proc.readAllStandardOutput();
          m = ready.match(QString::fromUtf8(out));
          return m.hasMatch() || _proc.state() == QProcess::NotRunning;
        }, 60000) || !m.hasMatch())
      return "no ready line from the demo server: " + QString::fromUtf8(out);
    _base = QStringLiteral("http://127.0.0.1:%1/").arg(m.captured(1));
    return {};
  }

  QString url(const QString& name) const { return _base + name; }
  QString scenario() const { return _dir + "/www/scenario.json"; }

 private:
  QProcess _proc;
  QString _dir;
  QString _base;
};

// The app's side of the service: the child process, the connection and the hub.
class AppService {
 public:
  QString start() {
    std::optional<DaemonStartResult> result;
    _daemon.start([&](const DaemonStartResult& r) { result = r; });
    if (!waitUntil([&] { return result.has_value(); }, 60000)) return "the service start did not end";
    if (!result->ok()) return result->errorText();
    _connection = std::make_shared<GrpcConnection>(result->handshake().port, result->handshake().token);
    _hub.attach(_connection, QStringLiteral("3.1.4"));
    return {};
  }

  void finish() {
    bool done = false;
    _hub.shutdownStream([&] { done = true; });
    waitUntil([&] { return done; });
    if (_connection) {
      done = false;
      _connection->terminate([&] { done = true; });
      waitUntil([&] { return done; });
    }
    done = false;
    _daemon.stop([&] { done = true; });
    waitUntil([&] { return done; });
  }

  DeviceHub* hub() { return &_hub; }
  TessardConnection* connection() const { return _connection.get(); }
  qint64 pid() const { return _daemon.processId(); }

 private:
  DaemonProcess _daemon;
  std::shared_ptr<GrpcConnection> _connection;
  DeviceHub _hub;
};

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
  ASSERT_TRUE(waitUntil([&] { return updates.phase() != UpdatePhase::idle && updates.phase() != UpdatePhase::checking; }));
  ASSERT_EQ(updates.phase(), UpdatePhase::available) << updates.errorMessage().toStdString();
  EXPECT_EQ(panel.view(), UpdateView::available);
  EXPECT_EQ(updates.status()->latest_version(), "3.1.5");
  const auto entries = panel.findChildren<QLabel*>(QStringLiteral("changelogEntry"));
  EXPECT_EQ(entries.size(), 3);

  auto* download = child<QPushButton>(panel, "downloadButton");
  ASSERT_NE(download, nullptr);
  download->click();
  ASSERT_TRUE(waitUntil([&] { return updates.phase() != UpdatePhase::downloading; }, 60000));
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
  ASSERT_TRUE(QFile::copy(kSim, root + "/app/tessardd"));
  if (!withUpdater) return;
  QFile updater(root + "/tessard-updater");
  ASSERT_TRUE(updater.open(QIODevice::WriteOnly));
  updater.write("#!/bin/sh\n"
                "out=\"$(dirname \"$0\")/updater-args.txt\"\n"
                "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"$out.tmp\" && mv \"$out.tmp\" \"$out\"\n");
  updater.close();
  ASSERT_TRUE(updater.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner));
}

// Run only as the child of InstallHandsOverToTheUpdaterAndTheAppEnds: the app side from the
// check to the install, ending the process for real.
TEST(UpdateE2eChild, CheckDownloadInstall) {
  if (qEnvironmentVariableIsEmpty(kChildEnv)) GTEST_SKIP() << "runs as a child process";
  useEnglish();
  AppService service;
  const QString error = service.start();
  ASSERT_TRUE(error.isEmpty()) << error.toStdString();
  std::printf("app pid %lld service pid %lld\n", static_cast<long long>(::getpid()),
              static_cast<long long>(service.pid()));
  std::fflush(stdout);

  // The real exit; the delay tells when the reply came.
  UpdateController::Exit exit;
  exit.delay = [real = realDelay()](std::chrono::milliseconds wait, std::function<void()> then) {
    std::printf("answered %lld\n", static_cast<long long>(steadyMs()));
    std::fflush(stdout);
    real(wait, std::move(then));
  };
  UpdateController updates(service.hub(), exit);  // checks at once: the preference is missing
  SoftwareUpdatePanel panel(&updates);
  ASSERT_NO_FATAL_FAILURE(checkAndDownload(updates, panel));

  auto* install = child<QPushButton>(panel, "installButton");
  ASSERT_NE(install, nullptr);
  install->click();
  QDeadlineTimer deadline(30000);
  while (!deadline.hasExpired()) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  ADD_FAILURE() << "the process did not end; phase " << static_cast<int>(updates.phase()) << ": "
                << updates.errorMessage().toStdString();
}

TEST(UpdateE2e, InstallHandsOverToTheUpdaterAndTheAppEnds) {
  if (!QFileInfo(kSim).isExecutable()) GTEST_SKIP() << "tessardd-sim is not built";
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  const QString root = QFileInfo(dir.path()).canonicalFilePath() + "/install";
  ASSERT_NO_FATAL_FAILURE(makeInstallTree(root, true));
  DemoServer server;
  const QString error = server.start(dir.path(), QJsonArray{QJsonObject{{"model", "pedals_dac"}, {"release", "0x0105"}}});
  ASSERT_TRUE(error.isEmpty()) << error.toStdString();

  QProcess app;
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert(kChildEnv, "1");
  env.insert("TESSARDD_PATH", root + "/app/tessardd");
  env.insert("TESSARD_SIM_SCENARIO", server.scenario());
  env.insert("TESSARD_UPDATE_URL", server.url("update.json"));
  env.insert("TESSARD_FIRMWARE_URL", server.url("firmware.json"));
  env.insert("XDG_CACHE_HOME", dir.path() + "/cache");
  app.setProcessEnvironment(env);
  app.setProcessChannelMode(QProcess::MergedChannels);
  app.start(QCoreApplication::applicationFilePath(), {"--gtest_filter=UpdateE2eChild.CheckDownloadInstall"});
  ASSERT_TRUE(app.waitForStarted(20000));
  ASSERT_TRUE(app.waitForFinished(180000));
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
  const qint64 waited = ended - answered.captured(1).toLongLong();
  EXPECT_GE(waited, 300);
  EXPECT_LT(waited, 5000);  // about 300 ms, not a shutdown or a hang

  // The service spawns the updater before it answers.
  const QString argsFile = root + "/updater-args.txt";
  ASSERT_TRUE(waitUntil([&] { return QFileInfo::exists(argsFile); }, 20000));
  QFile argsText(argsFile);
  ASSERT_TRUE(argsText.open(QIODevice::ReadOnly));
  const QStringList got = QString::fromUtf8(argsText.readAll()).split('\n', Qt::SkipEmptyParts);
  const QString staging = root + "/.quendral-update";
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
  EXPECT_TRUE(waitUntil([&] { return processEnded(ids.captured(2).toLongLong()); }, 20000));
}

TEST(UpdateE2e, WithoutAnUpdaterTheServicesAnswerIsShownUnchanged) {
  if (!QFileInfo(kSim).isExecutable()) GTEST_SKIP() << "tessardd-sim is not built";
  useEnglish();
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  const QString root = QFileInfo(dir.path()).canonicalFilePath() + "/install";
  ASSERT_NO_FATAL_FAILURE(makeInstallTree(root, false));
  DemoServer server;
  const QString error = server.start(dir.path(), QJsonArray{QJsonObject{{"model", "pedals_dac"}, {"release", "0x0105"}}});
  ASSERT_TRUE(error.isEmpty()) << error.toStdString();
  qputenv("TESSARDD_PATH", (root + "/app/tessardd").toUtf8());
  qputenv("TESSARD_SIM_SCENARIO", server.scenario().toUtf8());
  qputenv("TESSARD_UPDATE_URL", server.url("update.json").toUtf8());
  AppService service;
  const QString started = service.start();
  ASSERT_TRUE(started.isEmpty()) << started.toStdString();
  {
    bool ended = false;
    UpdateController updates(service.hub(), UpdateController::Exit{{}, [&](int) { ended = true; }});
    SoftwareUpdatePanel panel(&updates);
    ASSERT_NO_FATAL_FAILURE(checkAndDownload(updates, panel));
    child<QPushButton>(panel, "installButton")->click();
    ASSERT_TRUE(waitUntil([&] { return updates.phase() != UpdatePhase::installing; }));
    ASSERT_EQ(updates.phase(), UpdatePhase::error);
    EXPECT_EQ(updates.errorKind(), UpdateErrorKind::daemon);
    const QString said = "apply failed: updater not found at " + root + "/tessard-updater";
    EXPECT_EQ(updates.errorMessage(), said);
    EXPECT_EQ(panel.view(), UpdateView::error);
    auto* line = child<QLabel>(panel, "errorText");
    ASSERT_NE(line, nullptr);
    EXPECT_EQ(line->text(), said);
    EXPECT_EQ(line->textFormat(), Qt::PlainText);
    EXPECT_FALSE(ended);
  }
  service.finish();
  for (const char* name : {"TESSARDD_PATH", "TESSARD_SIM_SCENARIO", "TESSARD_UPDATE_URL"}) qunsetenv(name);
}

// ---- Firmware ----------------------------------------------------------------------------------

class FirmwareE2e : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { useEnglish(); }

  void SetUp() override {
    if (!QFileInfo(kSim).isExecutable()) GTEST_SKIP() << "tessardd-sim is not built";
    ASSERT_TRUE(_dir.isValid());
  }

  void TearDown() override {
    _panel.reset();
    _firmware.reset();
    if (_service) _service->finish();
    _service.reset();
    for (const char* name : {"TESSARDD_PATH", "TESSARD_SIM_SCENARIO", "TESSARD_FIRMWARE_URL", "XDG_CACHE_HOME"})
      qunsetenv(name);
  }

  // The service on the demo server's scenario, the firmware controller and its panel.
  void start(const QString& manifest, const QStringList& stranded = {}) {
    const QString error = _server.start(
        _dir.path(), QJsonArray{QJsonObject{{"model", "pedals_dac"}, {"release", "0x0105"}}}, stranded);
    ASSERT_TRUE(error.isEmpty()) << error.toStdString();
    qputenv("TESSARDD_PATH", kSim.toUtf8());
    qputenv("TESSARD_SIM_SCENARIO", _server.scenario().toUtf8());
    qputenv("TESSARD_FIRMWARE_URL", _server.url(manifest).toUtf8());
    qputenv("XDG_CACHE_HOME", (_dir.path() + "/cache").toUtf8());
    _service = std::make_unique<AppService>();
    const QString started = _service->start();
    ASSERT_TRUE(started.isEmpty()) << started.toStdString();
    _firmware = std::make_unique<FirmwareController>(_service->hub());
    _panel = std::make_unique<FirmwarePanel>(
        _firmware.get(), [this](const v1::FirmwareInfo& info) { _chosen = info; }, [] {});
    _panel->resize(FirmwarePanel::kWidth, FirmwarePanel::kMaxHeight);
    _panel->show();
  }

  const v1::FirmwareInfo* entry(const QString& modelId) const {
    for (const auto& d : _firmware->devices())
      if (QString::fromStdString(d.model_id()) == modelId) return &d;
    return nullptr;
  }

  // The panel's row of a model (rows follow the controller's order).
  QWidget* row(const QString& modelId) const {
    const auto& devices = _firmware->devices();
    for (size_t i = 0; i < devices.size(); ++i)
      if (QString::fromStdString(devices[i].model_id()) == modelId)
        return _panel->findChild<QWidget*>(QStringLiteral("deviceRow%1").arg(i));
    return nullptr;
  }

  // Presses the row's button, as the panel's user does; the update it asks for.
  std::optional<v1::FirmwareInfo> press(const QString& modelId) {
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
    waitUntil([&] {
      if (seen.empty() || seen.back() != dialog.stage()) seen.push_back(dialog.stage());
      return !dialog.isRunning();
    }, 120000);
    if (seen.back() != dialog.stage()) seen.push_back(dialog.stage());
    return seen;
  }

  QTemporaryDir _dir;
  DemoServer _server;
  std::unique_ptr<AppService> _service;
  std::unique_ptr<FirmwareController> _firmware;
  std::unique_ptr<FirmwarePanel> _panel;
  std::optional<v1::FirmwareInfo> _chosen;
};

TEST_F(FirmwareE2e, AFlashEndsInSuccessAndTheRefreshShowsTheNewVersion) {
  ASSERT_NO_FATAL_FAILURE(start("firmware.json"));
  ASSERT_TRUE(waitUntil([&] { return entry("pedals_dac") && !_firmware->checking(); }))
      << _firmware->errorMessage().toStdString();
  ASSERT_TRUE(entry("pedals_dac")->update_available());
  EXPECT_EQ(entry("pedals_dac")->current_version(), 0x0105u);
  EXPECT_EQ(entry("pedals_dac")->latest_version(), kNewFirmware);

  const auto info = press("pedals_dac");
  ASSERT_TRUE(info.has_value());
  FirmwareUpdateDialog dialog(_service->connection(), QString::fromStdString(info->display_name()),
                              QString::fromStdString(info->model_id()));
  const auto seen = runDialog(dialog);
  std::string trace;
  for (auto s : seen) trace += v1::FirmwareProgress::Stage_Name(s) + " ";
  ASSERT_EQ(dialog.stage(), v1::FirmwareProgress::SUCCESS) << trace << dialog.messageText().toStdString();
  EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end())) << trace;  // the stages only move forward
  auto* close = child<QPushButton>(dialog, "closeButton");
  ASSERT_NE(close, nullptr);
  close->click();
  EXPECT_TRUE(dialog.succeeded());
  EXPECT_EQ(dialog.result(), QDialog::Accepted);

  bool refreshed = false;
  _firmware->refreshAfterFlash(QString::fromStdString(info->model_id()), info->latest_version(),
                               [&] { refreshed = true; });
  ASSERT_TRUE(waitUntil([&] { return refreshed; }, 60000));
  const auto* after = entry("pedals_dac");
  ASSERT_NE(after, nullptr);
  EXPECT_EQ(after->current_version(), kNewFirmware);
  EXPECT_FALSE(after->update_available());
  auto* line = row("pedals_dac")->findChild<QLabel*>(QStringLiteral("versionLine"));
  ASSERT_NE(line, nullptr);
  EXPECT_EQ(line->text(), FirmwareController::versionLine(l10n(), *after));
  EXPECT_TRUE(line->text().contains("0205")) << line->text().toStdString();
  EXPECT_EQ(row("pedals_dac")->findChild<QPushButton*>(QStringLiteral("updateButton")), nullptr);
}

TEST_F(FirmwareE2e, AMissingManifestShowsTheErrorView) {
  ASSERT_NO_FATAL_FAILURE(start("missing.json"));
  ASSERT_TRUE(waitUntil([&] { return _service->hub()->connectedCount() > 0; }));
  FirmwareUpdateDialog dialog(_service->connection(), QStringLiteral("Quendral Pedals DAC"),
                              QStringLiteral("pedals_dac"));
  runDialog(dialog);
  ASSERT_EQ(dialog.stage(), v1::FirmwareProgress::ERROR);
  auto* message = child<QLabel>(dialog, "message");
  ASSERT_NE(message, nullptr);
  EXPECT_TRUE(message->text().contains("404")) << message->text().toStdString();
  EXPECT_NE(child<QWidget>(dialog, "errorIcon"), nullptr);
  auto* close = child<QPushButton>(dialog, "closeButton");
  ASSERT_NE(close, nullptr);
  close->click();
  EXPECT_FALSE(dialog.succeeded());
  EXPECT_EQ(dialog.result(), QDialog::Rejected);
}

TEST_F(FirmwareE2e, AStrandedDeviceShowsResumeAndComesBack) {
  ASSERT_NO_FATAL_FAILURE(start("firmware.json", {"pedals_basic"}));
  // The stranded pedals are not among the connected devices; the check when the hub's set
  // changes finds them in their bootloader.
  ASSERT_TRUE(waitUntil([&] { return entry("pedals_basic") && !_firmware->checking(); }))
      << _firmware->errorMessage().toStdString();
  ASSERT_TRUE(entry("pedals_basic")->in_bootloader());
  EXPECT_TRUE(_firmware->hasStrandedDevice());
  QWidget* stranded = row("pedals_basic");
  ASSERT_NE(stranded, nullptr);
  auto* resume = stranded->findChild<QPushButton*>(QStringLiteral("updateButton"));
  ASSERT_NE(resume, nullptr);
  EXPECT_EQ(resume->text(), "Resume");
  EXPECT_NE(stranded->findChild<QWidget*>(QStringLiteral("warningIcon")), nullptr);
  EXPECT_EQ(stranded->findChild<QLabel*>(QStringLiteral("versionLine"))->text(), l10n().firmwareStranded());

  const auto info = press("pedals_basic");
  ASSERT_TRUE(info.has_value());
  FirmwareUpdateDialog dialog(_service->connection(), QString::fromStdString(info->display_name()),
                              QString::fromStdString(info->model_id()));
  runDialog(dialog);
  ASSERT_EQ(dialog.stage(), v1::FirmwareProgress::SUCCESS) << dialog.messageText().toStdString();
  child<QPushButton>(dialog, "closeButton")->click();
  ASSERT_TRUE(dialog.succeeded());

  bool refreshed = false;
  _firmware->refreshAfterFlash("pedals_basic", info->latest_version(), [&] { refreshed = true; });
  ASSERT_TRUE(waitUntil([&] { return refreshed; }, 60000));
  ASSERT_NE(entry("pedals_basic"), nullptr);
  EXPECT_FALSE(entry("pedals_basic")->in_bootloader());
  EXPECT_EQ(entry("pedals_basic")->current_version(), kNewFirmware);
  EXPECT_FALSE(_firmware->hasStrandedDevice());
}

}  // namespace
}  // namespace tessard::app
