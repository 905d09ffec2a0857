#pragma once
// The app's view of the connected devices' firmware: which can be flashed, their versions, which
// wait stranded in their bootloader. Checks with CheckDeviceFirmware when the set of connected
// devices changes, whenever the panel opens, and in rounds after a flash until the device is back.
// One per run, made by the root view with the app's hub.
//
// One check runs at a time; any number asked for meanwhile become one more check after it.
//
//   auto* firmware = new FirmwareController(hub, this);
//   connect(firmware, &FirmwareController::changed, button,
//           [=] { button->setBadge(firmware->badge()); });
//   // after FirmwareUpdateDialog::show(...) for `info`:
//   if (flashed)
//     firmware->refreshAfterFlash(QString::fromStdString(info.model_id()), info.latest_version());
//   else
//     firmware->check();

#include "app/core/app_shutdown.h"
#include "app/core/tessard_connection.h"

#include <QObject>
#include <QPointer>
#include <QSet>
#include <QString>

#include <chrono>
#include <functional>
#include <vector>

namespace tessard::app {

class AppLocalizations;
class DeviceHub;

inline constexpr std::chrono::milliseconds kFirmwareRefreshInterval{2000};
inline constexpr int kFirmwareRefreshRounds = 6;

// The model ids, sorted, joined with ",".
QString connectedModelsKey(const QSet<QString>& modelIds);

class FirmwareController : public QObject {
  Q_OBJECT

 public:
  // `delay` runs the waits between refresh rounds (empty: a real one-shot timer).
  explicit FirmwareController(DeviceHub* hub, QObject* parent = nullptr);
  FirmwareController(DeviceHub* hub, Delay delay, QObject* parent = nullptr);
  ~FirmwareController() override;

  // The devices of the last successful reply, in the service's order.
  const std::vector<v1::FirmwareInfo>& devices() const { return _devices; }
  // The reply's error text, or the failed call's text.
  const QString& errorMessage() const { return _errorMessage; }
  bool checking() const { return _checking; }
  bool panelOpen() const { return _panelOpen; }
  bool updateAvailable() const;
  // The title bar's dot on the firmware button.
  bool badge() const { return updateAvailable(); }
  // The devices with an update, in list order.
  std::vector<v1::FirmwareInfo> actionable() const;
  bool hasStrandedDevice() const;

  // The error line for views: "" when none; a failed call as "Firmware check failed: {error}";
  // the service's own text unchanged.
  QString errorText(const AppLocalizations& l10n) const;
  static QString versionLine(const AppLocalizations& l10n, const v1::FirmwareInfo& info);
  // Upper case, left-padded with "0" to 4 digits: 0x1A0 gives "01A0".
  static QString hex4(quint32 value);

  // One CheckDeviceFirmware; `done` runs when it (and the re-check it triggers) has ended. While
  // a check runs this only marks a re-check, and `done` runs at once. No connection: nothing.
  void check(std::function<void()> done = {});
  // Up to 6 rounds of a 2 s wait and a check, until the model's first entry is out of its
  // bootloader on `version`. `done` runs at the end.
  void refreshAfterFlash(const QString& modelId, quint32 version, std::function<void()> done = {});
  void openPanel();  // every opening checks
  void closePanel();
  void togglePanel();

 signals:
  void changed();

 private:
  void onHub();
  bool isRunning(const QString& modelId, quint32 version) const;
  void refreshRound(const QString& modelId, quint32 version, int round, std::function<void()> done);
  TessardConnection* connection() const;

  QPointer<DeviceHub> _hub;
  Delay _delay;
  std::vector<v1::FirmwareInfo> _devices;
  QString _errorMessage;
  bool _localError = false;
  bool _checking = false;
  bool _panelOpen = false;
  QString _lastKey;
  bool _recheck = false;
};

}  // namespace tessard::app
