#pragma once
// The one live stream of device updates, shared by every view, and the last presence of each
// device model the service has reported.
//
// attach() opens the single Subscribe call. Each item first updates the hub's table (and emits
// changed() when the set of connected model ids differs from the previous item's), then goes out
// to everyone through updateReceived(). changed() is also emitted once by attach(); it is never
// emitted for input values, configurations or names: views that need those listen to
// updateReceived() themselves, and only while their page is on screen (DeviceStreamBuilder).
// On the home page the telemetry sampler holds the stream (holdStream): its items wait on the
// transport's side and come in at the sampler's ticks, instead of each waking the UI thread. With
// the window off screen the root view holds it, on any page, until the window is back.
// Errors and the end of the stream are ignored: there is no reconnection, and the table keeps its
// last state until the start screen, seeing the service end, has the hub forget it
// (forgetDevices) and later attaches the restarted service's connection.
//
// The start screen also tells the hub how the service's bring-up stands (setServicePhase). From a
// failure once a service has served (the hub was attached) until the first item of the service
// that follows, the hub reports an outage: meanwhile no view can know which devices are plugged
// in, so the views that would say so show the service's state instead and offer its retry
// (retryService, heard by the start screen).
//
//   connect(hub, &DeviceHub::changed, this, [this] { follow(hub->connectedDevice("pedals")); });
//   connect(hub, &DeviceHub::updateReceived, this, [this](DeviceHub::UpdatePtr u) {
//     if (const auto* p = deviceIn(*u, _modelId)) showInput(*p);
//   });

#include "app/core/tessard_connection.h"

#include <QObject>
#include <QSet>
#include <QString>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

namespace tessard::app {

// The start screen's phase of bringing the service up.
enum class DaemonPhase { starting, connecting, connected, error };

// The service not serving the views: the phase it is in (error, or the steps of a retry up to the
// restarted service's first item) and, in phase error, the failure's text.
struct ServiceOutage {
  DaemonPhase phase = DaemonPhase::error;
  QString error;
  bool operator==(const ServiceOutage&) const = default;
};

// The first presence of `modelId` in the item, or null (points into `update`).
const v1::DevicePresence* deviceIn(const v1::DeviceUpdate& update, const QString& modelId);

class DeviceHub : public QObject {
  Q_OBJECT

 public:
  using UpdatePtr = std::shared_ptr<const v1::DeviceUpdate>;
  // A presence within the item it came in, which it keeps.
  using Presence = std::shared_ptr<const v1::DevicePresence>;

  explicit DeviceHub(QObject* parent = nullptr);
  ~DeviceHub() override;

  // Opens the live stream on `connection` and notifies; the hub shares in holding it. A second
  // attach replaces the first subscription.
  void attach(std::shared_ptr<TessardConnection> connection, const QString& daemonVersion);
  // The same for a connection the caller keeps alive as long as the hub uses it (tests).
  void attach(TessardConnection* connection, const QString& daemonVersion);
  bool isAttached() const { return _connection != nullptr; }
  // Null until attach.
  TessardConnection* connection() const { return _connection; }
  // Empty until attach.
  std::optional<QString> daemonVersion() const { return _daemonVersion; }

  // The last presence of every model id ever reported, in the order each was first stored.
  const std::vector<Presence>& devices() const { return _devices; }
  // The stored presence of a model, or null.
  const v1::DevicePresence* device(const QString& modelId) const;
  // The model ids connected in the last item.
  const QSet<QString>& connectedModels() const { return _connectedModels; }
  // The first stored presence that is connected and of this group ("pedals", "handbrake", ...).
  std::optional<v1::DevicePresence> connectedDevice(const QString& group) const;
  // The groups of the stored presences that are connected.
  QSet<QString> connectedGroups() const;
  int connectedCount() const;
  // How many take updateReceived() now: only the views of the page on screen should.
  int streamListeners() const;

  // Holding the stream: its items wait until the holder takes them (takeHeldItems), as it does at
  // a steady pace of its own (the sampler's ticks), or until it lets go; at most
  // CallHandle::kMostHeld wait, one more comes in with them. Every view gets them then, in order,
  // none lost. The first item of a stream comes at once, so the devices show as soon as they are
  // known. A holder that times what it gets gives its clock: the held items are stamped on it as
  // they come in (it is read on the transport's thread), and itemArrival() tells, while an item
  // is delivered, when it came. A holder holds once however often it asks.
  using Clock = CallHandle::Clock;
  void holdStream(const QObject* holder, Clock clock = {});
  void releaseStream(const QObject* holder);
  void takeHeldItems();
  bool isStreamHeld() const { return !_holders.empty(); }
  std::optional<std::chrono::milliseconds> itemArrival() const;

  // The service has gone: stops listening and forgets every presence, so every view shows no
  // device; notifies (when there was something to forget) and sends the views one empty item. The
  // connection and the version stay until the next attach, so a call made meanwhile fails with
  // its own error instead of doing nothing.
  void forgetDevices();

  // The start screen's phase and error: phase error once attached begins an outage (if none is
  // going on), the other phases carry it on; the first item received in phase connected ends it.
  // Emits outageChanged() when the outage begins, changes or ends.
  void setServicePhase(DaemonPhase phase, const QString& error = {});
  // The outage going on, or none.
  const std::optional<ServiceOutage>& outage() const { return _outage; }
  // The groups connected when the outage began, kept until it ends.
  const QSet<QString>& lastSeenGroups() const { return _lastSeenGroups; }
  // A retry asked for during an outage in phase error (a Retry button outside the start screen):
  // emits retryRequested(). Does nothing otherwise, so a retry runs once.
  void retryService();

  // Stops the hub's listening: cancels the Subscribe call and runs `done` (on the UI thread) once
  // the call has ended. At once when there is nothing to stop.
  void shutdownStream(std::function<void()> done = {});
  // Cancels without waiting; no signal is emitted afterwards.
  void dispose();
  bool isDisposed() const { return _disposed; }

 signals:
  // On attach, and when the set of connected model ids changes.
  void changed();
  // Every item of the live stream, after the hub's table has taken it.
  void updateReceived(DeviceHub::UpdatePtr update);
  void outageChanged();
  void retryRequested();

 private:
  void onUpdate(const UpdatePtr& update);
  void applyHold();
  // Cancels the stream and lets go of it.
  void stopStream();

  TessardConnection* _connection = nullptr;
  std::shared_ptr<TessardConnection> _heldConnection;
  std::optional<QString> _daemonVersion;
  CallHandlePtr _stream;
  std::vector<Presence> _devices;
  std::unordered_map<std::string, size_t> _index;
  QSet<QString> _connectedModels;
  std::vector<std::string> _connectedIds;  // as the last item listed them
  std::optional<ServiceOutage> _outage;
  QSet<QString> _lastSeenGroups;
  using Holder = std::pair<const QObject*, Clock>;
  std::vector<Holder> _holders;
  bool _served = false;  // the stream has delivered its first item
  bool _disposed = false;
};

}  // namespace tessard::app
