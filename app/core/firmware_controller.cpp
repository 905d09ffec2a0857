/*
 * Keeps the last firmware list and error text, fetched through the hub's connection, and emits
 * changed() as a check starts and finishes. Hub changes, panel openings and the rounds after a
 * flash all go through check(), which runs one call at a time and folds requests made meanwhile
 * into one follow-up. After a flash, refreshRound alternates a wait with a check until isRunning
 * finds the wanted version or the rounds run out.
 */
#include "app/core/firmware_controller.h"

#include "app/core/device_hub.h"
#include "l10n/app_localizations.h"

#include <QStringList>

#include <algorithm>
#include <utility>

namespace tessard::app {

// A QSet has no fixed order, so the ids are sorted to make equal sets give equal keys: "b" and "a"
// always give "a,b".
QString connectedModelsKey(const QSet<QString>& modelIds) {
  QStringList ids(modelIds.begin(), modelIds.end());
  std::sort(ids.begin(), ids.end());
  return ids.join(QLatin1Char(','));
}

FirmwareController::FirmwareController(DeviceHub* hub, QObject* parent)
    : FirmwareController(hub, Delay{}, parent) {}

FirmwareController::FirmwareController(DeviceHub* hub, Delay delay, QObject* parent)
    : QObject(parent), _hub(hub), _delay(std::move(delay)) {
  if (!_delay) _delay = realDelay();
  if (_hub) connect(_hub, &DeviceHub::changed, this, &FirmwareController::onHub);
}

FirmwareController::~FirmwareController() {
  if (_hub) disconnect(_hub, nullptr, this, nullptr);
}

TessardConnection* FirmwareController::connection() const {
  return _hub ? _hub->connection() : nullptr;
}

bool FirmwareController::updateAvailable() const {
  return std::any_of(_devices.begin(), _devices.end(),
                     [](const auto& d) { return d.update_available(); });
}

std::vector<v1::FirmwareInfo> FirmwareController::actionable() const {
  std::vector<v1::FirmwareInfo> out;
  for (const auto& d : _devices)
    if (d.update_available()) out.push_back(d);
  return out;
}

bool FirmwareController::hasStrandedDevice() const {
  return std::any_of(_devices.begin(), _devices.end(),
                     [](const auto& d) { return d.in_bootloader(); });
}

QString FirmwareController::errorText(const AppLocalizations& l10n) const {
  if (_errorMessage.isEmpty()) return {};
  // A failed call's text gets the localized wrapper; text that came inside a successful reply is
  // shown as it is.
  return _localError ? l10n.firmwareCheckError(_errorMessage) : _errorMessage;
}

QString FirmwareController::versionLine(const AppLocalizations& l10n,
                                        const v1::FirmwareInfo& info) {
  // The bootloader case comes first, so a stranded device shows no version even when an update is
  // available. Otherwise a current version of 0 reads as unknown, and an available update wraps
  // that base line: current 0x102 and latest 0x110 give "0102" inside the base and "0110" beside
  // it.
  if (info.in_bootloader()) return l10n.firmwareStranded();
  const QString base = info.current_version() != 0
                           ? l10n.firmwareVersionCurrent(hex4(info.current_version()))
                           : l10n.firmwareVersionUnknown();
  if (!info.update_available()) return base;
  return l10n.firmwareVersionNewer(base, hex4(info.latest_version()));
}

QString FirmwareController::hex4(quint32 value) {
  return QString::number(value, 16).toUpper().rightJustified(4, QLatin1Char('0'));
}

void FirmwareController::onHub() {
  // Returns before _lastKey is touched, so a set seen without a connection is still checked at the
  // first change that comes with one.
  if (!connection()) return;
  const QString key = connectedModelsKey(_hub->connectedModels());
  // The hub's signal also comes when the set of models is the same. _lastKey starts empty, so an
  // empty set at the start causes no check either.
  if (key == _lastKey) return;
  _lastKey = key;
  check();
}

void FirmwareController::check(std::function<void()> done) {
  TessardConnection* conn = connection();
  if (!conn || _checking) {
    if (conn) _recheck = true;
    if (done) done();
    return;
  }
  _checking = true;
  emit changed();
  conn->checkDeviceFirmware(
      this, [this, done = std::move(done)](const CallResult<v1::FirmwareStatusReply>& r) {
        // A failed call leaves _devices alone, so views keep the last list beside the error. A
        // successful one replaces the list and may still carry an error text.
        if (r.ok()) {
          _devices.assign(r.value().devices().begin(), r.value().devices().end());
          _errorMessage = QString::fromStdString(r.value().error());
          _localError = false;
        } else {
          _errorMessage = r.errorText();
          _localError = true;
        }
        // Must be cleared before the check(done) below, which would otherwise only mark another
        // re-check and start no call. Three requests during one check set the same flag and so
        // lead to one more call.
        _checking = false;
        emit changed();
        if (_recheck) {
          _recheck = false;
          check(done);
        } else if (done) {
          done();
        }
      });
}

bool FirmwareController::isRunning(const QString& modelId, quint32 version) const {
  const std::string id = modelId.toStdString();
  // The first entry with the id decides, even if a later one matches; a device missing from the
  // list counts as not running, so the rounds go on.
  for (const auto& d : _devices) {
    if (d.model_id() != id) continue;
    return !d.in_bootloader() && d.current_version() == version;
  }
  return false;
}

void FirmwareController::refreshAfterFlash(const QString& modelId, quint32 version,
                                           std::function<void()> done) {
  refreshRound(modelId, version, 1, std::move(done));
}

void FirmwareController::refreshRound(const QString& modelId, quint32 version, int round,
                                      std::function<void()> done) {
  // The wait can outlast the controller, so the callbacks hold a QPointer and stop without running
  // done once it is gone.
  QPointer<FirmwareController> self(this);
  _delay(kFirmwareRefreshInterval, [self, modelId, version, round, done = std::move(done)] {
    if (!self) return;
    self->check([self, modelId, version, round, done] {
      if (!self) return;
      // Rounds count from 1, so with 6 rounds of 2 s the last check starts no earlier than 12 s
      // after the flash; done then runs whether or not the device came back.
      if (self->isRunning(modelId, version) || round >= kFirmwareRefreshRounds) {
        if (done) done();
        return;
      }
      self->refreshRound(modelId, version, round + 1, done);
    });
  });
}

void FirmwareController::openPanel() {
  if (_panelOpen) return;
  _panelOpen = true;
  emit changed();
  check();
}

void FirmwareController::closePanel() {
  if (!_panelOpen) return;
  _panelOpen = false;
  emit changed();
}

void FirmwareController::togglePanel() { _panelOpen ? closePanel() : openPanel(); }

}  // namespace tessard::app

#include "moc_firmware_controller.cpp"
