/*
 * Drives the app's update through one phase value: a check leads to available or up to date, a
 * download to downloaded, and an install to the end of the process. Each step starts only from the
 * phases that allow it, asks the hub for the connection and returns at once; the reply later moves
 * the phase on. Views learn of it through changed() and read the state back. A failure puts the
 * phase at error together with a kind and a message, from which updateErrorText() makes the text
 * to show.
 */
#include "app/core/update_controller.h"

#include "app/core/device_hub.h"
#include "app/core/preferences.h"
#include "l10n/app_localizations.h"

#include <cmath>
#include <utility>

namespace tessard::app {

double clampProgress(double progress) {
  // Written so that NaN falls to 0: a NaN percentage cannot be rounded.
  if (!(progress > 0)) return 0;
  if (progress > 1) return 1;
  return progress;
}

// For example, 0.005 gives "1%" and 0.996 already gives "100%", so the text can reach 100 before
// the download is complete.
QString progressPercentText(double progress) {
  const double percent = std::round(clampProgress(progress) * 100.0);  // halves away from zero
  return QString::number(static_cast<int>(percent)) + QLatin1Char('%');
}

// Without a kind the general failure text is used. A daemon message is shown as it came, while the
// other kinds wrap theirs in a translated sentence.
QString updateErrorText(const AppLocalizations& l10n, std::optional<UpdateErrorKind> kind,
                        const QString& message) {
  if (!kind) return l10n.updateFailedBody();
  switch (*kind) {
    case UpdateErrorKind::check:
      return l10n.updateCheckError(message);
    case UpdateErrorKind::download:
      return l10n.updateDownloadError(message);
    case UpdateErrorKind::install:
      return message.isEmpty() ? l10n.updateInstallError() : l10n.updateInstallErrorDetail(message);
    case UpdateErrorKind::daemon:
      return message;
  }
  return l10n.updateFailedBody();
}

UpdateController::UpdateController(DeviceHub* hub, QObject* parent)
    : UpdateController(hub, Exit{}, parent) {}

UpdateController::UpdateController(DeviceHub* hub, Exit exit, QObject* parent)
    : QObject(parent), _hub(hub), _exit(std::move(exit)) {
  // Members of Exit left empty get the real delay and process end, so a caller may replace either
  // one alone.
  if (!_exit.delay) _exit.delay = realDelay();
  if (!_exit.endProcess) _exit.endProcess = [](int code) { endProcess(code); };
  if (_hub) connect(_hub, &DeviceHub::changed, this, &UpdateController::onHub);
  // The store is read at once: QSettings answers synchronously, so there is no window in which
  // a hub notification could see the start value instead of the stored one.
  const QVariant stored = readPreference(QString::fromLatin1(kAutoCheckPreference));
  _autoCheck = stored.isValid() ? stored.toBool() : true;
  // Covers a hub that is connected already; otherwise onHub() tries again on its next change. A
  // check begun here emits changed() before anyone can be connected to it, so the creator has to
  // read the phase itself.
  maybeAutoCheck();
}

UpdateController::~UpdateController() {
  if (_hub) disconnect(_hub, nullptr, this, nullptr);
  if (_downloadSub) _downloadSub->cancel();
}

bool UpdateController::badge() const {
  return _phase == UpdatePhase::available || _phase == UpdatePhase::downloading ||
         _phase == UpdatePhase::downloaded;
}

// Asked for anew at each step instead of being kept, and null without a hub or a connection, so
// callers test it first.
TessardConnection* UpdateController::connection() const {
  return _hub ? _hub->connection() : nullptr;
}

void UpdateController::onHub() { maybeAutoCheck(); }

void UpdateController::maybeAutoCheck() {
  if (_autoChecked || !_autoCheck || !connection()) return;
  // Set before the check, so the automatic check runs once per controller however often the hub
  // changes. While the preference is off the flag stays clear.
  _autoChecked = true;
  check();
}

// Sets the state without emitting; the caller emits changed() afterwards.
void UpdateController::fail(UpdateErrorKind kind, const QString& message) {
  _phase = UpdatePhase::error;
  _errorKind = kind;
  _errorMessage = message;
}

void UpdateController::clearError() {
  _errorKind.reset();
  _errorMessage.clear();
}

void UpdateController::check() {
  TessardConnection* conn = connection();
  if (!conn) return;
  // A check now would overwrite the phase of a running step or forget a finished download. After
  // an error it is allowed, which is the way back to available.
  if (_phase == UpdatePhase::checking || _phase == UpdatePhase::downloading ||
      _phase == UpdatePhase::downloaded || _phase == UpdatePhase::installing)
    return;
  _phase = UpdatePhase::checking;
  clearError();
  emit changed();
  conn->checkForUpdate(this, [this](const CallResult<v1::UpdateStatus>& r) {
    if (r.ok()) {
      _status = r.value();
      _phase = r.value().available() ? UpdatePhase::available : UpdatePhase::upToDate;
    } else {
      fail(UpdateErrorKind::check, r.errorText());
    }
    emit changed();
  });
}

void UpdateController::download() {
  TessardConnection* conn = connection();
  if (!conn || _phase != UpdatePhase::available) return;
  _phase = UpdatePhase::downloading;
  _progress = 0;
  clearError();
  emit changed();
  // The end clears only its own stream: after a cancel and a new download the old one is not ours.
  auto self = std::make_shared<std::weak_ptr<CallHandle>>();
  // The handle exists only once this call returns, so the end callback finds it through the shared
  // box filled below. The box holds it weakly and does not keep the stream alive.
  _downloadSub = conn->downloadUpdate(
      this, [this](std::shared_ptr<const v1::UpdateProgress> item) { onProgress(*item); },
      [this, self](const CallStatus& end) {
        if (_downloadSub && _downloadSub == self->lock()) _downloadSub.reset();
        // A failed end counts only while the phase is still downloading: after READY, ERROR or a
        // cancel the outcome is already settled.
        if (end.ok() || _phase != UpdatePhase::downloading) return;
        fail(UpdateErrorKind::download, grpcErrorText(end));
        emit changed();
      });
  *self = _downloadSub;
}

void UpdateController::onProgress(const v1::UpdateProgress& item) {
  switch (item.stage()) {
    case v1::UpdateProgress::DOWNLOADING:
      _progress = clampProgress(item.progress());
      break;
    case v1::UpdateProgress::READY:
      _phase = UpdatePhase::downloaded;
      _progress = 1;
      break;
    case v1::UpdateProgress::ERROR:
      fail(UpdateErrorKind::daemon, QString::fromStdString(item.message()));
      break;
    default:
      break;
  }
  emit changed();
}

void UpdateController::cancelDownload() {
  if (_phase != UpdatePhase::downloading) return;
  // The phase leaves downloading before the stream is cancelled, so the end this causes is not
  // reported as a download error.
  _phase = _status && _status->available() ? UpdatePhase::available : UpdatePhase::idle;
  _progress = 0;
  emit changed();
  if (CallHandlePtr sub = std::exchange(_downloadSub, nullptr)) sub->cancel();
}

void UpdateController::install() {
  TessardConnection* conn = connection();
  if (!conn || _phase != UpdatePhase::downloaded) return;
  _phase = UpdatePhase::installing;
  clearError();
  emit changed();
  conn->applyUpdate(this, [this](const CallResult<v1::CommandReply>& r) {
    if (r.ok() && r.value().ok()) {
      // The service ends itself 1.5 s after its reply; the updater waits for both of us.
      auto end = _exit.endProcess;
      // The callback holds a copy of the function and not this, so the process still ends if the
      // controller is gone by then.
      _exit.delay(kExitAfterInstall, [end] { end(0); });
      return;
    }
    if (r.ok()) {
      const QString error = QString::fromStdString(r.value().error());
      // A refusal with a reason shows the service's own words; one without falls back to the
      // general install text.
      fail(error.isEmpty() ? UpdateErrorKind::install : UpdateErrorKind::daemon, error);
    } else {
      fail(UpdateErrorKind::install, r.errorText());
    }
    emit changed();
  });
}

void UpdateController::openPanel() {
  if (_panelOpen) return;
  _panelOpen = true;
  emit changed();
  // Opening the panel looks for news only when nothing is pending; a found update, a running step
  // or an error stays on view.
  if (_phase == UpdatePhase::idle || _phase == UpdatePhase::upToDate) check();
}

void UpdateController::closePanel() {
  if (!_panelOpen) return;
  _panelOpen = false;
  emit changed();
}

void UpdateController::togglePanel() { _panelOpen ? closePanel() : openPanel(); }

// Starts no check itself: once switched on, the next hub change does, if none has run
// automatically yet.
void UpdateController::setAutoCheck(bool on) {
  _autoCheck = on;
  emit changed();
  // A store that cannot be written leaves the new value for this run only.
  writePreference(QString::fromLatin1(kAutoCheckPreference), on);
}

}  // namespace tessard::app

#include "moc_update_controller.cpp"
