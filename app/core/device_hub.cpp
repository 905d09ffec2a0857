#include "app/core/device_hub.h"

#include <QMetaMethod>

#include <algorithm>
#include <utility>

namespace tessard::app {

const v1::DevicePresence* deviceIn(const v1::DeviceUpdate& update, const QString& modelId) {
  const std::string id = modelId.toStdString();
  for (const auto& p : update.devices()) {
    if (p.model_id() == id) return &p;
  }
  return nullptr;
}

DeviceHub::DeviceHub(QObject* parent) : QObject(parent) {}

DeviceHub::~DeviceHub() { stopStream(); }

void DeviceHub::attach(std::shared_ptr<TessardConnection> connection,
                       const QString& daemonVersion) {
  if (_disposed || !connection) return;
  TessardConnection* raw = connection.get();
  attach(raw, daemonVersion);
  _heldConnection = std::move(connection);
}

void DeviceHub::attach(TessardConnection* connection, const QString& daemonVersion) {
  if (_disposed || !connection) return;
  _heldConnection.reset();
  stopStream();
  _connection = connection;
  _daemonVersion = daemonVersion;
  // Errors and the end are ignored: the table and the views keep their last state.
  _stream = connection->subscribe(this, [this](UpdatePtr update) { onUpdate(update); });
  _served = false;
  emit changed();
}

void DeviceHub::onUpdate(const UpdatePtr& update) {
  if (_disposed) return;
  if (!std::exchange(_served, true)) applyHold();
  // The table points into the items (each presence holds its item), so an item costs no copy; the
  // connected ids are compared as the item lists them, and a set is made only when they differ.
  size_t connected = 0;
  bool sameConnected = true;
  for (const auto& p : update->devices()) {
    auto [it, inserted] = _index.try_emplace(p.model_id(), _devices.size());
    Presence held(update, &p);
    if (inserted) {
      _devices.push_back(std::move(held));
    } else {
      _devices[it->second] = std::move(held);
    }
    if (!p.connected()) continue;
    if (connected >= _connectedIds.size()) {
      sameConnected = false;
      _connectedIds.push_back(p.model_id());
    } else if (_connectedIds[connected] != p.model_id()) {
      sameConnected = false;
      _connectedIds[connected] = p.model_id();
    }
    ++connected;
  }
  if (connected != _connectedIds.size()) {
    sameConnected = false;
    _connectedIds.resize(connected);
  }
  std::optional<QSet<QString>> models;
  if (!sameConnected) {
    models.emplace();
    for (const std::string& id : _connectedIds) models->insert(QString::fromStdString(id));
    if (*models == _connectedModels) models.reset();
  }
  // The restarted service serves again: its devices are the truth from here on.
  if (_outage && _outage->phase == DaemonPhase::connected) {
    _outage.reset();
    _lastSeenGroups.clear();
    emit outageChanged();
    if (_disposed) return;
  }
  if (models) {
    _connectedModels = std::move(*models);
    emit changed();
    if (_disposed) return;  // a listener of changed() may have ended the hub
  }
  emit updateReceived(update);
}

void DeviceHub::setServicePhase(DaemonPhase phase, const QString& error) {
  if (_disposed) return;
  // Only a service that has served is lost; a start that fails leaves the views as they are.
  if (!_outage && (phase != DaemonPhase::error || !_connection)) return;
  const ServiceOutage next{phase, phase == DaemonPhase::error ? error : QString()};
  if (_outage == next) return;
  // A service lost again before its restart served keeps what was seen before the first loss.
  if (!_outage) _lastSeenGroups = connectedGroups();
  _outage = next;
  emit outageChanged();
}

void DeviceHub::retryService() {
  if (_disposed || !_outage || _outage->phase != DaemonPhase::error) return;
  emit retryRequested();
}

const v1::DevicePresence* DeviceHub::device(const QString& modelId) const {
  auto it = _index.find(modelId.toStdString());
  return it == _index.end() ? nullptr : _devices[it->second].get();
}

std::optional<v1::DevicePresence> DeviceHub::connectedDevice(const QString& group) const {
  const std::string g = group.toStdString();
  for (const Presence& p : _devices) {
    if (p->connected() && p->group() == g) return *p;
  }
  return std::nullopt;
}

QSet<QString> DeviceHub::connectedGroups() const {
  QSet<QString> groups;
  for (const Presence& p : _devices) {
    if (p->connected()) groups.insert(QString::fromStdString(p->group()));
  }
  return groups;
}

int DeviceHub::connectedCount() const {
  int n = 0;
  for (const Presence& p : _devices) n += p->connected() ? 1 : 0;
  return n;
}

void DeviceHub::holdStream(const QObject* holder, Clock clock) {
  auto it = std::ranges::find(_holders, holder, &Holder::first);
  if (it == _holders.end()) {
    _holders.emplace_back(holder, std::move(clock));
  } else {
    it->second = std::move(clock);
  }
  applyHold();
}

void DeviceHub::releaseStream(const QObject* holder) {
  std::erase_if(_holders, [holder](const auto& h) { return h.first == holder; });
  applyHold();
}

void DeviceHub::takeHeldItems() {
  // Held apart: an item may have the hub replace its stream.
  if (CallHandlePtr stream = _stream) stream->takeItems();
}

std::optional<std::chrono::milliseconds> DeviceHub::itemArrival() const {
  return _stream ? _stream->arrival() : std::nullopt;
}

void DeviceHub::stopStream() {
  if (!_stream) return;
  _stream->cancel();
  _stream.reset();
}

void DeviceHub::applyHold() {
  if (!_stream) return;
  auto timed = std::ranges::find_if(_holders, [](const Holder& h) { return bool(h.second); });
  _stream->holdItems(!_holders.empty() && _served,
                     timed == _holders.end() ? Clock() : timed->second);
}

int DeviceHub::streamListeners() const {
  static const QByteArray signal =
      "2" + QMetaMethod::fromSignal(&DeviceHub::updateReceived).methodSignature();
  return receivers(signal.constData());
}

void DeviceHub::forgetDevices() {
  if (_disposed) return;
  stopStream();
  _served = false;
  const bool had = !_devices.empty() || !_connectedModels.isEmpty();
  _devices.clear();
  _index.clear();
  _connectedModels.clear();
  _connectedIds.clear();
  if (had) emit changed();
  if (_disposed) return;
  // Views that follow live values (the shifter's gear, the telemetry) take "nothing connected".
  emit updateReceived(std::make_shared<const v1::DeviceUpdate>());
}

void DeviceHub::shutdownStream(std::function<void()> done) {
  CallHandlePtr stream = std::move(_stream);
  _stream.reset();
  if (!stream) {
    if (done) done();
    return;
  }
  stream->cancel(std::move(done));
}

void DeviceHub::dispose() {
  _disposed = true;
  stopStream();
}

}  // namespace tessard::app

#include "moc_device_hub.cpp"
