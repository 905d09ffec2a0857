#pragma once
// The app's software update: asks the service whether a newer release exists, has it download and
// verify the release while showing the progress, asks it to install, then ends the app so the
// updater can swap the folders. One per run, made by the root view with the app's hub.
//
// Overlapping requests are settled by the phase alone: a call that does not fit the phase does
// nothing. Every change ends with changed().
//
//   auto* updates = new UpdateController(hub, this);
//   connect(updates, &UpdateController::changed, button,
//           [=] { button->setBadge(updates->badge()); });
//   updates->togglePanel();

#include "app/core/app_shutdown.h"
#include "app/core/tessard_connection.h"

#include <QObject>
#include <QPointer>
#include <QString>

#include <chrono>
#include <functional>
#include <optional>

namespace tessard::app {

class AppLocalizations;
class DeviceHub;

enum class UpdatePhase {
  idle,
  checking,
  upToDate,
  available,
  downloading,
  downloaded,
  installing,
  error
};
enum class UpdateErrorKind { check, download, install, daemon };

// A stream item's progress as the controller keeps it: limited to 0..1, NaN as 0.
double clampProgress(double progress);
// "13%" for 0.126: the progress times 100, halves away from zero.
QString progressPercentText(double progress);
// The error line of the panel for a failure of this kind (absent: the generic text).
QString updateErrorText(const AppLocalizations& l10n, std::optional<UpdateErrorKind> kind,
                        const QString& message);

inline constexpr char kAutoCheckPreference[] = "update.autoCheckOnStartup";
inline constexpr std::chrono::milliseconds kExitAfterInstall{300};

class UpdateController : public QObject {
  Q_OBJECT

 public:
  // How the app ends after a successful install; tests replace both.
  struct Exit {
    Delay delay;                          // empty: a real one-shot timer
    std::function<void(int)> endProcess;  // empty: flush and _exit, no shutdown hooks
  };

  // Reads the preference and listens to the hub (which must outlive the controller).
  explicit UpdateController(DeviceHub* hub, QObject* parent = nullptr);
  UpdateController(DeviceHub* hub, Exit exit, QObject* parent = nullptr);
  // Stops listening to the hub and cancels a running download stream.
  ~UpdateController() override;

  UpdatePhase phase() const { return _phase; }
  // The last successful CheckForUpdate reply; kept through later failures.
  const std::optional<v1::UpdateStatus>& status() const { return _status; }
  double progress() const { return _progress; }
  std::optional<UpdateErrorKind> errorKind() const { return _errorKind; }
  const QString& errorMessage() const { return _errorMessage; }
  // The panel's error line for the current failure.
  QString errorText(const AppLocalizations& l10n) const {
    return updateErrorText(l10n, _errorKind, _errorMessage);
  }
  bool panelOpen() const { return _panelOpen; }
  bool autoCheck() const { return _autoCheck; }
  // The title bar's dot on the update button: something to fetch or install is waiting.
  bool badge() const;

  // From idle, upToDate, available or error, with a connection.
  void check();
  // From available, with a connection: opens the DownloadUpdate stream.
  void download();
  // While downloading: back to available (idle without an offer), then the stream is cancelled.
  void cancelDownload();
  // From downloaded, with a connection: ApplyUpdate; on success the process ends 300 ms later.
  void install();
  // Shows the panel; checks when idle or up to date.
  void openPanel();
  void closePanel();
  void togglePanel();
  // Changes and stores the preference; starts no check.
  void setAutoCheck(bool on);

 signals:
  void changed();

 private:
  void onHub();
  void maybeAutoCheck();
  void fail(UpdateErrorKind kind, const QString& message);
  void clearError();
  void onProgress(const v1::UpdateProgress& item);
  TessardConnection* connection() const;

  QPointer<DeviceHub> _hub;
  Exit _exit;
  UpdatePhase _phase = UpdatePhase::idle;
  std::optional<v1::UpdateStatus> _status;
  double _progress = 0;
  std::optional<UpdateErrorKind> _errorKind;
  QString _errorMessage;
  bool _panelOpen = false;
  bool _autoCheck = true;
  bool _autoChecked = false;
  CallHandlePtr _downloadSub;
};

}  // namespace tessard::app
