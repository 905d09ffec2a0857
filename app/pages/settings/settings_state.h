#pragma once
// The settings page without its screen: this computer's device access (the load, Enable and its
// reload), auto apply, and what follows a device's firmware update. The page shows it and
// forwards the user's actions; language, theme and software updates belong to their controllers.

#include "app/core/tessard_connection.h"

#include <QObject>
#include <QPointer>

#include <functional>
#include <optional>
#include <vector>

namespace tessard::app {

class AppLocalizations;
class DeviceHub;
class FirmwareController;
class UpdateController;
enum class UpdatePhase;

// --- What the page shows, as free functions ---

// Which form the device-access card takes; none: the section is hidden.
enum class AccessForm { none, enabled, enable, copy };
AccessForm accessForm(const std::optional<v1::DeviceAccessStatus>& status);

// An update is offered while one is available, downloading or downloaded.
bool updateOffered(UpdatePhase phase);
// The software-update card's description.
QString softwareUpdateDescription(const AppLocalizations& l10n,
                                  const std::optional<QString>& daemonVersion, UpdatePhase phase,
                                  const std::optional<v1::UpdateStatus>& status);

// The firmware section: a single card (checking; none), or an optional error card over the devices.
enum class FirmwareLayout { checking, none, devices };
FirmwareLayout firmwareLayout(bool checking, size_t deviceCount);

inline constexpr int kAutoApplyIntervals[] = {5, 10, 15};

// How an Enable ended: access granted (told once the new status is stored), refused by the
// service, or the call itself failed.
enum class EnableOutcome { granted, refused, failed };

class SettingsPageState : public QObject {
  Q_OBJECT

 public:
  // Any of the three may be null. A notification of any of them loads a status not yet stored.
  SettingsPageState(DeviceHub* hub, UpdateController* updates, FirmwareController* firmware,
                    QObject* parent = nullptr);
  ~SettingsPageState() override;

  const std::optional<v1::DeviceAccessStatus>& access() const { return _access; }
  bool enabling() const { return _enabling; }
  bool loadingAccess() const { return _loading; }
  bool autoApply() const { return _autoApply; }
  int autoApplySeconds() const { return _autoApplySeconds; }
  TessardConnection* connection() const;

  // One load at a time; `done` runs once a load that started after this call has ended (at once
  // without a connection). Replies reach only a state that still exists.
  void loadAccess(std::function<void()> done = {});
  // One Enable at a time; on success the status is loaded again before `enableEnded`.
  void enableAccess();
  // The manual command, when there is one to copy (copying nothing would report success).
  std::optional<QString> commandToCopy() const;

  void setAutoApply(bool on);
  // The interval at `index` of kAutoApplyIntervals; any other index keeps the interval.
  void chooseAutoApplyInterval(int index);
  int autoApplyIndex() const;

  // A device's firmware update ended: after a success the controller looks for the flashed
  // version (`firmwareFlashed` first), otherwise it checks again.
  void firmwareUpdateEnded(const v1::FirmwareInfo& device, bool ok);

 signals:
  // The state or a controller it follows changed: the page redraws.
  void changed();
  // `error`: the service's text (refused) or the call's (failed); empty when granted.
  void enableEnded(tessard::app::EnableOutcome outcome, const QString& error);
  void firmwareFlashed(const QString& displayName, quint32 version);

 private:
  void onNotify();

  QPointer<DeviceHub> _hub;
  QPointer<FirmwareController> _firmware;

  bool _autoApply = false;
  int _autoApplySeconds = 5;
  std::optional<v1::DeviceAccessStatus> _access;
  bool _enabling = false;
  bool _loading = false;
  bool _reloadAfter = false; // an Enable's reload waits for the running load
  std::vector<std::function<void()>> _loadWaiters;
};

} // namespace tessard::app
