#pragma once
// What every device page does with its device, apart from its own edit model and its screen:
// it follows the device through the hub, loads its configuration and profiles, keeps the
// baseline for the dirty test, coalesces live writes in a 40 ms window, applies, resets and
// handles profiles. The page gives its edit model as a DevicePageModel and draws from the
// signals; nothing here needs a screen.
//
//   _controller = new DevicePageController(hub, QStringLiteral("pedals"), &_model, this);
//   connect(_controller, &DevicePageController::modelsChanged, this, &Page::redrawCards);
//   connect(_controller, &DevicePageController::messageForBar, this,
//           [this](const QString& text) { MessageBar::show(this, text); });
//   _controller->start();
//   ...  _model.brake.bottomDz = 12; _controller->edited();   // a user edit

#include "app/core/clock.h"
#include "app/core/device_hub.h"
#include "app/core/profile_names.h"

#include <QObject>
#include <QString>
#include <QStringList>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

class QDialog;

namespace tessard::app {

// The profiles a ProfileList offers: "Default Profile", then its other names in the order received.
QStringList profileListFrom(const v1::ProfileList& list);

// Why a command did not happen: the call's own error ("UNAVAILABLE: …") when it failed as a whole
// (the service gone), the service's text when it was refused; none when it was carried out.
std::optional<QString> commandError(const CallResult<v1::CommandReply>& r);
// The message bar's text for a command that did not happen, from its error.
using FailedText = QString (*)(const QString& error);
QString applyFailedText(const QString& error);   // "Apply failed: {error}"
QString saveFailedText(const QString& error);    // "Save failed: {error}"
QString analogFailedText(const QString& error);  // "Analog settings failed: {error}"

// The page's own part: its edit model(s) and their baseline.
class DevicePageModel {
 public:
  virtual ~DevicePageModel() = default;
  // A loaded configuration (GetConfig): take it when it holds this page's kind; false leaves the
  // models as they are.
  virtual bool loadConfig(const v1::DeviceConfig& config) = 0;
  // A loaded profile (LoadProfile); by default like a loaded configuration.
  virtual bool loadProfile(const v1::DeviceConfig& config) { return loadConfig(config); }
  // The configuration the edit models stand for.
  virtual v1::DeviceConfig buildConfig() const = 0;
  virtual void snapshotBaseline() = 0;
  // False while there is no baseline; else whether any model differs from it.
  virtual bool dirty() const = 0;
  // Factory values.
  virtual void reset() = 0;
  // After a device's load put its configuration in (configTaken: loadConfig took it), before the
  // baseline is taken.
  virtual void deviceLoaded(bool configTaken, const v1::Capabilities& caps) {
    (void)configTaken;
    (void)caps;
  }
};

class DevicePageController : public QObject {
  Q_OBJECT

 public:
  static constexpr std::chrono::milliseconds kLiveWriteWindow{40};

  // `group` is the page's group word ("pedals"); the model lives as long as the controller.
  DevicePageController(DeviceHub* hub, QString group, DevicePageModel* model,
                    QObject* parent = nullptr, OneShotTimerFactory timers = {});
  ~DevicePageController() override;

  // Listens to the hub and syncs once.
  void start();
  // Loads send GetConfig and ListProfiles at once and use both replies together (default: one
  // after the other).
  void setLoadTogether(bool together) { _loadTogether = together; }
  // Cancels the armed write, stops listening; replies that come later are dropped.
  void teardown();
  bool isAlive() const { return _alive; }

  DeviceHub* hub() const { return _hub; }
  TessardConnection* connection() const;
  const std::optional<QString>& modelId() const { return _modelId; }
  const std::optional<QString>& deviceName() const { return _deviceName; }
  const std::optional<QString>& loadedModelId() const { return _loadedModelId; }
  // Of the device last loaded.
  const v1::Capabilities& capabilities() const { return _capabilities; }
  bool isLoading() const { return _loading; }
  bool isShown() const { return _modelId.has_value(); }
  const QStringList& profiles() const { return _profiles; }
  const QString& activeProfile() const { return _activeProfile; }
  int toolbarRevision() const { return _toolbarRevision; }
  bool writePending() const { return _writePending; }
  bool writeArmed() const { return _timer && _timer->isActive(); }
  bool dirty() const { return _model->dirty(); }

  // Follows the hub's connected device of the group.
  void syncDevice();
  // A user edit of the models has happened: the toolbar redraws, a live write is scheduled.
  void edited();
  void scheduleLiveWrite();
  void liveWrite();
  // The window's end calls `write` instead of liveWrite() (a page that follows its own writes).
  void setLiveWriter(std::function<void()> write) { _liveWriter = std::move(write); }
  // Saves everything on the device (only while a device is shown).
  void apply();
  // Factory values, written live; the baseline stays.
  void reset();
  // By value: frameChanged() lets the page's bars replace the list the caller's name lies in.
  void selectProfile(QString name);
  void saveProfile(const QString& name);
  void deleteProfile();

  // Puts new values into the models in one update (outside an edit), then writes them live.
  void replaceModels(const std::function<void()>& change);
  // Snapshot in one update (the page is clean).
  void snapshotBaseline();
  // The offered profiles and the active one, set by a page's own profile steps.
  void setProfiles(const QStringList& profiles, const QString& active);
  // Saves the given state with save = true; `failedText` makes the message of a failure.
  void applySaved(FailedText failedText);
  // A command's end: when it did not happen (failed or refused), `failedText` with its error goes
  // to the message bar and the result is true; false when it was carried out.
  bool reportFailure(const CallResult<v1::CommandReply>& r, FailedText failedText);

  // An analogue outputs dialog, the same on every page that has one. It edits a copy of the block
  // of the model shown when it opened (`openedFor`); what it hands back reaches the models, and
  // through them the device, only while the page still shows that model, so one device's outputs
  // never reach another. `put` puts the dialog's block (or, on Cancel, the saved one) into the
  // page's models.
  bool shows(const QString& modelId) const { return _alive && _modelId == modelId; }
  // A live edit of the dialog: put it, redraw the toolbar, write live.
  void analogEdited(const QString& openedFor, const std::function<void()>& put);
  // The dialog closed: without a result the saved block goes back (written live); with one the
  // result is put and the whole page saved ("Analog settings failed: …" on a refusal).
  void analogClosed(const QString& openedFor, bool withResult, const std::function<void()>& put);
  // Closes the dialog as cancelled as soon as the page no longer shows `openedFor` (another
  // device loaded, or none).
  void closeWhenModelChanges(QDialog* dialog, const QString& openedFor);

 signals:
  // The device, the loading state, the profiles or the active profile changed.
  void frameChanged();
  // The edit models were replaced as a whole (load, reset, profile): every card redraws.
  void modelsChanged();
  // The toolbar's inputs changed (dirty, connection).
  void toolbarChanged();
  // A short message for the bar at the bottom of the window.
  void messageForBar(const QString& text);

 private:
  void loadDevice(const QString& modelId, const QString& displayName, const v1::Capabilities& caps);
  void loadTogether(const QString& modelId, const QString& displayName,
                    const v1::Capabilities& caps);
  void finishLoad(const QString& modelId, const QString& displayName, const v1::Capabilities& caps,
                  const v1::ConfigReply& reply, const v1::ProfileList& list);
  void setProfilesFrom(const v1::ProfileList& list);
  void bumpToolbar();

  QPointer<DeviceHub> _hub;
  QString _group;
  DevicePageModel* _model;
  OneShotTimerFactory _timers;
  std::unique_ptr<OneShotTimer> _timer;
  std::function<void()> _liveWriter;
  QMetaObject::Connection _hubChanged;
  bool _alive = true;
  bool _started = false;
  bool _loadTogether = false;

  std::optional<QString> _modelId;
  std::optional<QString> _deviceName;
  std::optional<QString> _loadedModelId;
  v1::Capabilities _capabilities;
  bool _loading = false;
  QStringList _profiles{kDefaultProfile};
  QString _activeProfile = kDefaultProfile;
  bool _writePending = false;
  int _toolbarRevision = 0;
};

}  // namespace tessard::app
