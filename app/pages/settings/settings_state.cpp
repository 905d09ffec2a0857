/*
 * Holds the page's device access and auto apply state, and picks the form or text for what it
 * shows. Notifications from the hub and the controllers meet in onNotify(), which loads the access
 * status if none is held, then emits changed. Loads run one at a time, and callbacks that arrive
 * during one share a further load. Enabling access sends its request first and reports success
 * only after such a load has ended.
 */
#include "app/pages/settings/settings_state.h"

#include "app/core/device_hub.h"
#include "app/core/firmware_controller.h"
#include "app/core/update_controller.h"
#include "l10n/app_localizations.h"

#include <algorithm>
#include <iterator>

namespace tessard::app {

// The order decides: an enabled device access wins over can_auto_enable. Supported, not enabled
// and not automatic gives copy.
AccessForm accessForm(const std::optional<v1::DeviceAccessStatus>& status) {
  if (!status || !status->supported()) return AccessForm::none;
  if (status->enabled()) return AccessForm::enabled;
  return status->can_auto_enable() ? AccessForm::enable : AccessForm::copy;
}

bool updateOffered(UpdatePhase phase) {
  return phase == UpdatePhase::available || phase == UpdatePhase::downloading ||
         phase == UpdatePhase::downloaded;
}

QString softwareUpdateDescription(const AppLocalizations& l10n,
                                  const std::optional<QString>& daemonVersion, UpdatePhase phase,
                                  const std::optional<v1::UpdateStatus>& status) {
  // Tested first because both other texts need the daemon's version.
  if (!daemonVersion) return l10n.settingsSoftwareUpdateNoDaemon();
  if (updateOffered(phase))
    return l10n.settingsSoftwareUpdateAvailable(
        *daemonVersion, status ? QString::fromStdString(status->latest_version()) : QString());
  return l10n.settingsSoftwareUpdateCurrent(*daemonVersion);
}

// Known devices win over a running check, so 2 devices during a check still give devices; only a
// count of 0 lets checking show.
FirmwareLayout firmwareLayout(bool checking, size_t deviceCount) {
  if (deviceCount > 0) return FirmwareLayout::devices;
  return checking ? FirmwareLayout::checking : FirmwareLayout::none;
}

SettingsPageState::SettingsPageState(DeviceHub* hub, UpdateController* updates,
                                     FirmwareController* firmware, QObject* parent)
    : QObject(parent), _hub(hub), _firmware(firmware) {
  // Any of the three may be null and is then not listened to. With this as context, the
  // connections end with the state.
  if (hub) connect(hub, &DeviceHub::changed, this, &SettingsPageState::onNotify);
  if (updates) connect(updates, &UpdateController::changed, this, &SettingsPageState::onNotify);
  if (firmware) connect(firmware, &FirmwareController::changed, this, &SettingsPageState::onNotify);
}

SettingsPageState::~SettingsPageState() = default;

TessardConnection* SettingsPageState::connection() const {
  return _hub ? _hub->connection() : nullptr;
}

void SettingsPageState::onNotify() {
  // A failed load leaves _access empty, so the next notification tries again; once a status is
  // held, notifications no longer load it.
  if (!_access && connection()) loadAccess();
  emit changed();
}

// A notification during a load starts nothing; an Enable's reload runs after it (the running one
// may have been asked before the change).
void SettingsPageState::loadAccess(std::function<void()> done) {
  TessardConnection* conn = connection();
  if (!conn) {
    // Without a connection the callback still runs, at once, so its caller isn't left waiting.
    if (done) done();
    return;
  }
  if (_loading) {
    if (done) {
      _reloadAfter = true;
      _loadWaiters.push_back(std::move(done));
    }
    return;
  }
  _loading = true;
  conn->getDeviceAccessStatus(
      this, [this, done = std::move(done)](const CallResult<v1::DeviceAccessStatus>& r) {
        _loading = false;
        // A failed call keeps the status held before.
        if (r.ok()) _access = r.value();
        if (done) done();
        emit changed();
        if (_reloadAfter) {
          _reloadAfter = false;
          // The queue is emptied before the next load starts, so callbacks arriving during that
          // one form a new queue. Two callbacks queued here both run after the same single load.
          auto waiters = std::move(_loadWaiters);
          _loadWaiters.clear();
          loadAccess([waiters = std::move(waiters)] {
            for (const auto& w : waiters) w();
          });
        }
      });
}

void SettingsPageState::enableAccess() {
  TessardConnection* conn = connection();
  // A second request while one is running is dropped.
  if (!conn || _enabling) return;
  _enabling = true;
  emit changed();
  conn->enableDeviceAccess(this, [this](const CallResult<v1::DeviceAccessResult>& r) {
    // The page may go while it tells the user.
    QPointer<SettingsPageState> self(this);
    // Runs after enableEnded, so _enabling stays true while the receivers handle the outcome. The
    // guarded pointer covers a state destroyed by one of them.
    auto finish = [self] {
      if (!self) return;
      self->_enabling = false;
      emit self->changed();
    };
    if (!r.ok()) {
      emit enableEnded(EnableOutcome::failed, r.errorText());
      finish();
      return;
    }
    // The call itself can succeed while its answer says no; that is refused, with the answer's own
    // error, and not failed.
    if (!r.value().ok()) {
      emit enableEnded(EnableOutcome::refused, QString::fromStdString(r.value().error()));
      finish();
      return;
    }
    // The status is asked for again before granted is told; the callback runs even if that load
    // fails.
    loadAccess([self, finish] {
      if (!self) return;
      emit self->enableEnded(EnableOutcome::granted, QString());
      finish();
    });
  });
}

std::optional<QString> SettingsPageState::commandToCopy() const {
  if (!_access || _access->manual_command().empty()) return std::nullopt;
  return QString::fromStdString(_access->manual_command());
}

void SettingsPageState::setAutoApply(bool on) {
  _autoApply = on;
  emit changed();
}

void SettingsPageState::chooseAutoApplyInterval(int index) {
  // An index outside the table, such as the -1 of a combo box with no selection, keeps the current
  // seconds.
  if (index >= 0 && index < int(std::size(kAutoApplyIntervals)))
    _autoApplySeconds = kAutoApplyIntervals[index];
  emit changed();
}

int SettingsPageState::autoApplyIndex() const {
  // The distance from the table's start is the index, so seconds equal to the third entry give 2.
  return int(
      std::find(std::begin(kAutoApplyIntervals), std::end(kAutoApplyIntervals), _autoApplySeconds) -
      std::begin(kAutoApplyIntervals));
}

void SettingsPageState::firmwareUpdateEnded(const v1::FirmwareInfo& device, bool ok) {
  if (ok) {
    // Success is signalled before the refresh, which gets the flashed model and version; a failure
    // runs a new check instead.
    emit firmwareFlashed(QString::fromStdString(device.display_name()), device.latest_version());
    if (_firmware)
      _firmware->refreshAfterFlash(QString::fromStdString(device.model_id()),
                                   device.latest_version());
  } else if (_firmware) {
    _firmware->check();
  }
}

} // namespace tessard::app

#include "moc_settings_state.cpp"
