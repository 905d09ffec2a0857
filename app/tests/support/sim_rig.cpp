/*
 * Runs tessardd-sim for end-to-end tests on a scenario file written into the rig's temporary
 * folder. A scenario has to be chosen first, since that step sets the environment variables naming
 * the sim and its file. Starting the service then yields the port and token from which the
 * connection is made and the hub attached. Control lines and state dumps reach the running sim
 * through the pipe path written into the scenario. Steps that can fail return an error text, empty
 * on success, and waiting keeps the event loop running so that callbacks can arrive.
 */
#include "app/tests/support/sim_rig.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QRegularExpression>

#include <fcntl.h>
#include <unistd.h>

#include <optional>

namespace tessard::app {

namespace {

// What the rig may set; all cleared when it goes.
constexpr const char* kEnvironment[] = {"TESSARDD_PATH", "TESSARD_SIM_SCENARIO",
                                        "TESSARD_UPDATE_URL", "TESSARD_FIRMWARE_URL",
                                        "XDG_CACHE_HOME"};

}  // namespace

SimRig::SimRig() = default;

SimRig::~SimRig() {
  // The service goes first, while the demo server and the environment it was started with are
  // still there.
  disconnect();
  if (_server.state() != QProcess::NotRunning) {
    // The demo server ends when its input closes.
    _server.closeWriteChannel();
    if (!_server.waitForFinished(10000)) {
      _server.kill();
      _server.waitForFinished(5000);
    }
  }
  for (const char* name : kEnvironment) qunsetenv(name);
}

QString SimRig::simPath() { return QStringLiteral(TESSARD_BUILD_DIR "/daemon/sim/tessardd-sim"); }

bool SimRig::simBuilt() { return QFileInfo(simPath()).isExecutable(); }

QJsonObject SimRig::demoScenario() {
  QFile demo(QStringLiteral(TESSARD_SOURCE_DIR "/daemon/sim/scenarios/app_demo.json"));
  // An unreadable file and invalid JSON both give an empty object, which writeScenario() later
  // refuses with an error text.
  if (!demo.open(QIODevice::ReadOnly)) return {};
  return QJsonDocument::fromJson(demo.readAll()).object();
}

QJsonObject SimRig::scenarioOf(const QJsonArray& devices) {
  return QJsonObject{{"devices", devices}};
}

QJsonObject SimRig::device(const QString& model, const QJsonObject& fields) {
  QJsonObject d = fields;
  // Set after the copy, so `model` wins over a "model" key in `fields`.
  d["model"] = model;
  return d;
}

QString SimRig::path(const QString& name) const { return _dir.filePath(name); }

QString SimRig::writeScenario(QJsonObject scenario, const QString& name) {
  if (!_dir.isValid()) return QStringLiteral("no temporary folder");
  // Checked before the two paths are added, because after that the object is never empty.
  if (scenario.isEmpty()) return QStringLiteral("empty scenario");
  // Replaces any value the scenario brought along: control() writes to this same path.
  scenario["control"] = path(QStringLiteral("control"));
  scenario["profiles_dir"] = path(QStringLiteral("profiles"));
  QFile file(path(name));
  if (!file.open(QIODevice::WriteOnly)) return "cannot write " + file.fileName();
  file.write(QJsonDocument(scenario).toJson());
  // Closing flushes the buffered text before another process opens the file.
  file.close();
  return {};
}

QString SimRig::useScenario(QJsonObject scenario) {
  if (QString error = writeScenario(std::move(scenario), QStringLiteral("scenario.json"));
      !error.isEmpty())
    return error;
  _scenarioFile = path(QStringLiteral("scenario.json"));
  qputenv("TESSARDD_PATH", simPath().toUtf8());
  qputenv("TESSARD_SIM_SCENARIO", _scenarioFile.toUtf8());
  return {};
}

QString SimRig::useDemoServer(QJsonObject scenario, const QStringList& stranded,
                              const QString& firmwareManifest) {
  if (_server.state() != QProcess::NotRunning)
    return QStringLiteral("the demo server already runs");
  if (QString error = writeScenario(std::move(scenario), QStringLiteral("base.json"));
      !error.isEmpty())
    return error;
  QStringList args{QStringLiteral(TESSARD_SOURCE_DIR "/tools/demo_server.py"), "--dir", path("www"),
                   "--scenario", path("base.json")};
  // One flag followed by every model, left out altogether when there are none.
  if (!stranded.isEmpty()) args << "--stranded" << stranded;
  // The server's errors show up in the test's own output, while its standard output stays readable
  // here for the ready line.
  _server.setProcessChannelMode(QProcess::ForwardedErrorChannel);
  _server.start(QStringLiteral("python3"), args);
  if (!_server.waitForStarted(20000)) return "python3 did not start: " + _server.errorString();
  static const QRegularExpression ready(QStringLiteral("DEMO_SERVER port=(\\d+)"));
  QByteArray out;
  QRegularExpressionMatch m;
  // Output is gathered across reads because the ready line may come in pieces. The wait also ends
  // when the server exits, so a failed start is reported without sitting out the 60 seconds.
  simWait([&] {
    out += _server.readAllStandardOutput();
    m = ready.match(QString::fromUtf8(out));
    return m.hasMatch() || _server.state() == QProcess::NotRunning;
  }, 60000);
  if (!m.hasMatch()) return "no ready line from the demo server: " + QString::fromUtf8(out);
  _serverBase = QStringLiteral("http://127.0.0.1:%1/").arg(m.captured(1));
  // The service start gets the file in the server's folder; base.json was only the server's input.
  _scenarioFile = path("www/scenario.json");
  qputenv("TESSARDD_PATH", simPath().toUtf8());
  qputenv("TESSARD_SIM_SCENARIO", _scenarioFile.toUtf8());
  qputenv("TESSARD_UPDATE_URL", serverUrl("update.json").toUtf8());
  qputenv("TESSARD_FIRMWARE_URL", serverUrl(firmwareManifest).toUtf8());
  qputenv("XDG_CACHE_HOME", path("cache").toUtf8());
  return {};
}

QString SimRig::serverUrl(const QString& name) const { return _serverBase + name; }

QString SimRig::scenarioFile() const { return _scenarioFile; }

QString SimRig::startService() {
  std::optional<DaemonStartResult> result;
  // Set before the outcome is known, so disconnect() also stops the daemon after a start that
  // failed or timed out.
  _started = true;
  _daemon.start([&](const DaemonStartResult& r) { result = r; });
  if (!simWait([&] { return result.has_value(); }, 60000))
    return QStringLiteral("the service start did not end");
  if (!result->ok()) return result->errorText();
  _port = result->handshake().port;
  _token = result->handshake().token;
  return {};
}

QString SimRig::connect() {
  // An early return here or below leaves what was started for disconnect() to end.
  if (QString error = startService(); !error.isEmpty()) return error;
  _connection = std::make_shared<GrpcConnection>(_port, _token);
  std::optional<CallResult<v1::GetInfoResponse>> info;
  QObject receiver;
  _connection->getInfo(&receiver, [&](const CallResult<v1::GetInfoResponse>& r) { info = r; });
  if (!simWait([&] { return info.has_value(); })) return QStringLiteral("GetInfo did not end");
  if (!info->ok()) return info->errorText();
  _version = QString::fromStdString(info->value().daemon_version());
  _hub.attach(_connection, _version);
  return {};
}

void SimRig::disconnect() {
  if (!_started) return;
  // Cleared at once, so a second call, such as the destructor's after an explicit disconnect(),
  // does nothing.
  _started = false;
  bool done = false;
  // Stream, connection and daemon end in this order, each waited for before the next. A step that
  // outlasts its wait does not keep the later ones from running.
  _hub.shutdownStream([&] { done = true; });
  simWait([&] { return done; });
  if (_connection) {
    done = false;
    _connection->terminate([&] { done = true; });
    simWait([&] { return done; });
  }
  done = false;
  _daemon.stop([&] { done = true; });
  simWait([&] { return done; });
}

bool SimRig::control(const QByteArray& line) {
  const QByteArray pipe = QFile::encodeName(path(QStringLiteral("control")));
  int fd = -1;
  // The pipe opens for writing only once the sim holds it open for reading.
  if (!simWait([&] {
        // Without O_NONBLOCK, opening a pipe that has no reader would block the thread; with it
        // the open fails at once and is tried again. A pipe that does not exist yet is retried the
        // same way.
        fd = ::open(pipe.constData(), O_WRONLY | O_NONBLOCK);
        return fd >= 0;
      }))
    return false;
  const QByteArray text = line + '\n';
  // The line goes out in a single write, and a short write counts as failure.
  const bool ok = ::write(fd, text.constData(), static_cast<size_t>(text.size())) == text.size();
  ::close(fd);
  return ok;
}

QJsonArray SimRig::dumpState() {
  // Each dump gets a new name (state1.json, then state2.json), so an earlier dump is never read as
  // the answer to this request.
  const QString file = path(QStringLiteral("state%1.json").arg(++_dumps));
  if (!control("state " + QFile::encodeName(file))) return {};
  QJsonArray all;
  simWait([&] {
    QFile f(file);
    if (!f.open(QIODevice::ReadOnly)) return false;
    all = QJsonDocument::fromJson(f.readAll()).array();
    // A half-written file does not parse and gives an empty array, so it is read again. A dump
    // that really lists no devices looks the same and takes the full 5 seconds.
    return !all.isEmpty();
  }, 5000);
  return all;
}

QJsonObject SimRig::deviceState(const QString& model) {
  // Every call asks for a new dump; to compare several devices at one moment, search a single
  // dumpState() result. With two devices of one model, the first listed is returned.
  for (const QJsonValue& d : dumpState())
    if (d.toObject()["model"].toString() == model) return d.toObject();
  return {};
}

}  // namespace tessard::app
