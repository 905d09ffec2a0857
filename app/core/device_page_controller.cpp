/*
 * Keeps one page's edit model in step with the connected device of its group. A hub notification
 * leads through syncDevice() and loadDevice() to two replies, the configuration and the profile
 * list, which finishLoad() puts in together. Edits travel the other way: they arm a timer, and at
 * the end of its window the model as it then stands is sent unsaved, while applySaved() sends it
 * at once with the save flag and moves the baseline on success. Replies come later, so the
 * callbacks test _alive before they touch the model. Nothing is followed before start(), and
 * teardown() is final.
 */
#include "app/core/device_page_controller.h"

#include "l10n/app_localizations.h"

#include <QDialog>

namespace tessard::app {

// The default name goes in first and is skipped where the service lists it, so it appears once
// even for an empty list: Wet, Default Profile, Dry becomes Default Profile, Wet, Dry.
QStringList profileListFrom(const v1::ProfileList& list) {
  QStringList names{kDefaultProfile};
  for (const std::string& n : list.names()) {
    const QString name = QString::fromStdString(n);
    if (name != kDefaultProfile) names << name;
  }
  return names;
}

// A call can succeed while its reply carries a refusal, so both levels are tested, the call first:
// value() is read only once the call is known to be ok. A refusal with an empty text still counts
// as a failure, because the optional then holds a value.
std::optional<QString> commandError(const CallResult<v1::CommandReply>& r) {
  if (!r.ok()) return r.errorText();
  if (!r.value().ok()) return QString::fromStdString(r.value().error());
  return std::nullopt;
}

// Like the two functions after it, falls back to English when no localization is current, so a
// failure still gets its message.
QString applyFailedText(const QString& error) {
  const AppLocalizations* l10n = AppLocalizations::current();
  return l10n ? l10n->errorApplyFailed(error) : QStringLiteral("Apply failed: ") + error;
}

QString saveFailedText(const QString& error) {
  const AppLocalizations* l10n = AppLocalizations::current();
  return l10n ? l10n->errorSaveFailed(error) : QStringLiteral("Save failed: ") + error;
}

QString analogFailedText(const QString& error) {
  const AppLocalizations* l10n = AppLocalizations::current();
  return l10n ? l10n->errorAnalogFailed(error) : QStringLiteral("Analog settings failed: ") + error;
}

// --- DevicePageController ---

DevicePageController::DevicePageController(DeviceHub* hub, QString group, DevicePageModel* model,
                                     QObject* parent, OneShotTimerFactory timers)
    : QObject(parent), _hub(hub), _group(std::move(group)), _model(model),
      _timers(std::move(timers)) {
  // scheduleLiveWrite() calls the factory without testing it, so an empty one is replaced here.
  if (!_timers) _timers = makeQtOneShotTimer;
}

DevicePageController::~DevicePageController() { teardown(); }

TessardConnection* DevicePageController::connection() const {
  return _hub ? _hub->connection() : nullptr;
}

void DevicePageController::start() {
  if (_started || !_alive) return;
  _started = true;
  if (_hub) _hubChanged = connect(_hub, &DeviceHub::changed, this, &DevicePageController::syncDevice);
  // A device already connected brings no further changed() until the set of connected models
  // differs, so the present state is read once here.
  syncDevice();
}

// Calls under way are not cancelled; their callbacks find _alive false. An edit still waiting in
// the window is not sent.
void DevicePageController::teardown() {
  if (!_alive) return;
  _alive = false;
  if (_timer) _timer->cancel();
  _writePending = false;
  disconnect(_hubChanged);
}

void DevicePageController::syncDevice() {
  if (!_alive || !_hub) return;
  const std::optional<v1::DevicePresence> presence = _hub->connectedDevice(_group);
  if (presence) {
    const QString id = QString::fromStdString(presence->model_id());
    // A changed() caused by another group's device finds the same id and stops here; loading again
    // would overwrite unsaved edits. A swap during a load is passed over too, and finishLoad()
    // catches it with its closing sync.
    if (id != _loadedModelId && !_loading)
      loadDevice(id, QString::fromStdString(presence->display_name()), presence->capabilities());
    return;
  }
  // During a first load _modelId is still empty, so an unplug passes without effect here;
  // finishLoad() then sets the id, and its closing sync clears it again.
  if (!_modelId) return;
  _modelId.reset();
  _deviceName.reset();
  // With the loaded id forgotten, the same model is loaded afresh when it is plugged in again.
  _loadedModelId.reset();
  emit frameChanged();
  bumpToolbar();
}

void DevicePageController::loadDevice(const QString& modelId, const QString& displayName,
                                   const v1::Capabilities& caps) {
  TessardConnection* conn = connection();
  if (!conn) return;
  // Every end of the load, good or bad, has to lower this again: left up, it would keep
  // syncDevice() from ever starting another load.
  _loading = true;
  emit frameChanged();
  if (_loadTogether) {
    loadTogether(modelId, displayName, caps);
    return;
  }
  conn->getConfig(
      modelId, this, [this, modelId, displayName, caps](const CallResult<v1::ConfigReply>& config) {
        if (!config.ok()) {
          // Not shown to the user; the next notification of the hub tries again.
          _loading = false;
          emit frameChanged();
          return;
        }
        TessardConnection* conn = connection();
        if (!_alive || !conn) {
          _loading = false;
          return;
        }
        // The configuration's reply is captured as a shared pointer because it must last until the
        // list arrives.
        conn->listProfiles(modelId, this,
                           [this, modelId, displayName, caps,
                            reply = config.shared()](const CallResult<v1::ProfileList>& list) {
                             if (!list.ok() || !_alive) {
                               _loading = false;
                               if (_alive) emit frameChanged();
                               return;
                             }
                             finishLoad(modelId, displayName, caps, *reply, list.value());
                           });
      });
}

void DevicePageController::loadTogether(const QString& modelId, const QString& displayName,
                                     const v1::Capabilities& caps) {
  TessardConnection* conn = connection();
  struct Pending {
    std::shared_ptr<const v1::ConfigReply> config;
    std::shared_ptr<const v1::ProfileList> list;
    int answered = 0;
    bool failed = false;
  };
  auto pending = std::make_shared<Pending>();
  auto settle = [this, pending, modelId, displayName, caps] {
    // The first reply only counts, even a failed one. If the configuration fails first, answered
    // is 1 and the load goes on; the list makes it 2 and the failure ends it. Ending sooner would
    // let a new load begin with a reply of the old one still to come.
    if (++pending->answered < 2) return;
    if (pending->failed || !_alive) {
      _loading = false;
      if (_alive) emit frameChanged();
      return;
    }
    finishLoad(modelId, displayName, caps, *pending->config, *pending->list);
  };
  conn->getConfig(modelId, this, [pending, settle](const CallResult<v1::ConfigReply>& r) {
    if (r.ok()) pending->config = r.shared(); else pending->failed = true;
    settle();
  });
  conn->listProfiles(modelId, this, [pending, settle](const CallResult<v1::ProfileList>& r) {
    if (r.ok()) pending->list = r.shared(); else pending->failed = true;
    settle();
  });
}

void DevicePageController::finishLoad(const QString& modelId, const QString& displayName,
                                   const v1::Capabilities& caps, const v1::ConfigReply& reply,
                                   const v1::ProfileList& list) {
  _modelId = modelId;
  _loadedModelId = modelId;
  _deviceName = displayName;
  _capabilities = caps;
  const bool taken = reply.present() && _model->loadConfig(reply.config());
  // Runs even when no configuration was present or the model refused it; the device still counts
  // as loaded.
  _model->deviceLoaded(taken, caps);
  // Taken after deviceLoaded(), so what that changes counts as clean, and on the model directly:
  // the controller's own snapshotBaseline() would emit signals before the profiles are set.
  _model->snapshotBaseline();
  setProfilesFrom(list);
  const QString active = QString::fromStdString(reply.active_profile());
  _activeProfile = active.isEmpty() ? kDefaultProfile : active;
  // Lowered before the closing syncDevice(), which would otherwise refuse to load a device swapped
  // in meanwhile.
  _loading = false;
  emit modelsChanged();
  emit frameChanged();
  bumpToolbar();
  // An unplug or a swap while the load waited gave no notification that could act on it.
  syncDevice();
}

void DevicePageController::setProfilesFrom(const v1::ProfileList& list) {
  _profiles = profileListFrom(list);
}

void DevicePageController::bumpToolbar() {
  ++_toolbarRevision;
  emit toolbarChanged();
}

void DevicePageController::edited() {
  if (!_alive) return;
  bumpToolbar();
  scheduleLiveWrite();
}

void DevicePageController::scheduleLiveWrite() {
  if (!_alive || !connection() || !_modelId) return;
  _writePending = true;
  if (!_timer) _timer = _timers();
  // Later edits do not extend the window, so a long drag keeps writing instead of waiting for its
  // end. Edits at 0, 15 and 30 ms give one write at 40 ms; one at 50 ms opens the next window.
  if (_timer->isActive()) return;
  _timer->start(kLiveWriteWindow, [this] {
    if (!_alive || !_writePending) return;
    _writePending = false;
    if (_liveWriter)
      _liveWriter();
    else
      liveWrite();
  });
}

void DevicePageController::liveWrite() {
  TessardConnection* conn = connection();
  // Tested again because the device may have gone since the write was scheduled.
  if (!_alive || !conn || !_modelId) return;
  // Unsaved, and the result is ignored: the baseline stays, so the page remains dirty until a save
  // succeeds.
  conn->applyConfig(*_modelId, _model->buildConfig(), false, this,
                    [](const CallResult<v1::CommandReply>&) {});
}

void DevicePageController::applySaved(FailedText failedText) {
  TessardConnection* conn = connection();
  if (!_alive || !conn || !_modelId) return;
  conn->applyConfig(*_modelId, _model->buildConfig(), true, this,
                    [this, failedText](const CallResult<v1::CommandReply>& r) {
                      if (!_alive || reportFailure(r, failedText)) return;
                      snapshotBaseline();
                    });
}

bool DevicePageController::reportFailure(const CallResult<v1::CommandReply>& r,
                                      FailedText failedText) {
  const std::optional<QString> error = commandError(r);
  if (error) emit messageForBar(failedText(*error));
  return error.has_value();
}

void DevicePageController::analogEdited(const QString& openedFor, const std::function<void()>& put) {
  if (!shows(openedFor)) return;
  put();
  edited();
}

void DevicePageController::analogClosed(const QString& openedFor, bool withResult,
                                     const std::function<void()>& put) {
  if (!shows(openedFor)) return;
  if (!withResult) {
    // A cancel has to write as well: live edits of the dialog may already have reached the device,
    // and restoring the models alone would leave it on the cancelled values.
    replaceModels(put);
    return;
  }
  put();
  emit modelsChanged();
  applySaved(analogFailedText);
}

void DevicePageController::closeWhenModelChanges(QDialog* dialog, const QString& openedFor) {
  if (!dialog) return;
  // Shared because the lambda needs the connection to end it, and that is known only after
  // connect() has returned.
  auto watch = std::make_shared<QMetaObject::Connection>();
  // Once: a closed dialog lingers until it is deleted, and must not finish twice.
  *watch =
      connect(this, &DevicePageController::frameChanged, dialog, [this, dialog, openedFor, watch] {
        if (shows(openedFor)) return;
        disconnect(*watch);
        dialog->reject();
      });
  connect(dialog, &QDialog::finished, this, [watch] { disconnect(*watch); });
  // The model may have changed before the watch began, and no frameChanged() would come for that.
  if (!shows(openedFor)) {
    disconnect(*watch);
    dialog->reject();
  }
}

void DevicePageController::apply() {
  applySaved(applyFailedText);
}

void DevicePageController::snapshotBaseline() {
  _model->snapshotBaseline();
  emit modelsChanged();
  bumpToolbar();
}

void DevicePageController::setProfiles(const QStringList& profiles, const QString& active) {
  if (!_alive) return;
  _profiles = profiles;
  _activeProfile = active;
  emit frameChanged();
}

// For values that did not come from the cards: unlike edited(), it also emits modelsChanged(), so
// the cards redraw.
void DevicePageController::replaceModels(const std::function<void()>& change) {
  if (!_alive) return;
  change();
  emit modelsChanged();
  bumpToolbar();
  scheduleLiveWrite();
}

void DevicePageController::reset() {
  replaceModels([this] { _model->reset(); });
}

void DevicePageController::selectProfile(QString name) {
  TessardConnection* conn = connection();
  if (!_alive || !conn || !_modelId) return;
  // The name shows as active before its values are read. They reach the device as a live write,
  // not a save, and the baseline stays, so a profile that differs from it leaves the page dirty.
  _activeProfile = name;
  emit frameChanged();
  const QString modelId = *_modelId;
  conn->loadProfile(modelId, name, this, [this, modelId](const CallResult<v1::ConfigReply>& r) {
    if (!r.ok() || !_alive || !r.value().present()) return;
    // The device changed while the profile was read: its values belong to the other model.
    if (_modelId != modelId) return;
    if (!_model->loadProfile(r.value().config())) return;
    emit modelsChanged();
    bumpToolbar();
    scheduleLiveWrite();
  });
}

void DevicePageController::saveProfile(const QString& name) {
  TessardConnection* conn = connection();
  if (!_alive || !conn || !_modelId || name.isEmpty()) return;
  const QString modelId = *_modelId;
  conn->saveProfile(modelId, name, _model->buildConfig(), this,
                    [this, modelId, name](const CallResult<v1::CommandReply>& r) {
                      if (!_alive || reportFailure(r, saveFailedText)) return;
                      TessardConnection* conn = connection();
                      if (!conn) return;
                      // The list is read back from the service, and the new name becomes active
                      // only together with the list.
                      conn->listProfiles(modelId, this,
                                         [this, name](const CallResult<v1::ProfileList>& list) {
                                           if (!list.ok() || !_alive) return;
                                           setProfilesFrom(list.value());
                                           _activeProfile = name;
                                           emit frameChanged();
                                         });
                    });
}

void DevicePageController::deleteProfile() {
  TessardConnection* conn = connection();
  if (!_alive || !conn || !_modelId || _activeProfile == kDefaultProfile) return;
  const QString modelId = *_modelId;
  conn->deleteProfile(
      modelId, _activeProfile, this, [this, modelId](const CallResult<v1::CommandReply>& r) {
        if (!r.ok() || !_alive) return; // the reply itself is not examined
        TessardConnection* conn = connection();
        if (!conn) return;
        conn->listProfiles(modelId, this, [this](const CallResult<v1::ProfileList>& list) {
          if (!list.ok() || !_alive) return;
          setProfilesFrom(list.value());
          // Only the name goes back to the default; the models keep their values and nothing is
          // written to the device.
          _activeProfile = kDefaultProfile;
          emit frameChanged();
        });
      });
}

}  // namespace tessard::app

#include "moc_device_page_controller.cpp"
