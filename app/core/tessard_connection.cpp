/*
 * Turns typed service calls into generic ones and brings their results back to the UI thread. Each
 * typed method builds a request and goes through unary() or stream() to start(), which makes a
 * CallHandle and, unless terminated, hands it to startCall(). The transport answers through
 * postItem() and postEnd(), which queue work to the UI thread; there the items are delivered in
 * order, then the end, then callbacks waiting for the finish. Cancelling silences the receiver's
 * callbacks, yet the call finishes only when its end is delivered. terminate() relies on that to
 * close the transport last.
 */
#include "app/core/tessard_connection.h"

#include <QCoreApplication>
#include <QMetaObject>

#include <array>
#include <utility>

namespace tessard::app {

namespace {

// What the app knows of each operation: its name, and whether it answers with a stream.
struct MethodRow {
  const char* name;
  bool streaming;
};
enum class CallShape { unary, stream, endless };
// Rows are found by the enum's value, so their order must be that of TessardMethod. The shapes
// stream and endless both count as streaming.
constexpr std::array<MethodRow, kTessardMethodCount> kMethods = {{
#define TESSARD_METHOD_ROW(Name, operation, Request, Reply, shape)                                 \
  {#Name, CallShape::shape != CallShape::unary},
    TESSARD_CALLS(TESSARD_METHOD_ROW)
#undef TESSARD_METHOD_ROW
}};

// The position is the gRPC status code: 0 is OK, 14 is UNAVAILABLE, 16 is UNAUTHENTICATED.
constexpr std::array<const char*, 17> kStatusNames = {
    "OK",        "CANCELLED",         "UNKNOWN",      "INVALID_ARGUMENT", "DEADLINE_EXCEEDED",
    "NOT_FOUND", "ALREADY_EXISTS",    "PERMISSION_DENIED", "RESOURCE_EXHAUSTED",
    "FAILED_PRECONDITION", "ABORTED", "OUT_OF_RANGE", "UNIMPLEMENTED", "INTERNAL",
    "UNAVAILABLE", "DATA_LOSS",       "UNAUTHENTICATED",
};

// Runs f on the UI thread, later. Dropped when there is no application (the process is ending).
void postToUi(std::function<void()> f) {
  QCoreApplication* app = QCoreApplication::instance();
  if (!app) return;
  // Queued even when the caller is already on the UI thread, so f never runs inside the caller.
  QMetaObject::invokeMethod(app, std::move(f), Qt::QueuedConnection);
}

std::string utf8(const QString& s) { return s.toStdString(); }

}  // namespace

const char* methodName(TessardMethod method) {
  return kMethods.at(static_cast<size_t>(method)).name;
}

bool isStreaming(TessardMethod method) {
  return kMethods.at(static_cast<size_t>(method)).streaming;
}

QString grpcStatusName(int code) {
  if (code < 0 || code >= static_cast<int>(kStatusNames.size())) return QStringLiteral("UNKNOWN");
  return QString::fromLatin1(kStatusNames[static_cast<size_t>(code)]);
}

QString grpcErrorText(const CallStatus& status) {
  return grpcStatusName(status.code) + QStringLiteral(": ") + status.message;
}

// --- CallHandle ---------------------------------------------------------------------------------

CallHandle::CallHandle(TessardMethod method, QObject* receiver, GenericItemFn onItem,
                       GenericEndFn onEnd)
    : _method(method), _receiver(receiver), _onItem(std::move(onItem)), _onEnd(std::move(onEnd)) {}

// The end is not produced here: it comes through postEnd(), and only then is the call finished.
void CallHandle::cancel() {
  // Set first, so that postItem() turns new items away. One that slipped past its check is dropped
  // by deliverItem(), which reads the flag again.
  _cancelled.store(true);
  {
    // What waits is never delivered, and the transport no longer reads the holder's clock, which
    // may go before the call does.
    std::lock_guard lock(_itemsMutex);
    _held = false;
    _clock = {};
    _items.clear();
  }
  stopTransport();
}

// finished runs once the end has been delivered, not when the stop has been asked for; on a call
// already finished it runs before this returns.
void CallHandle::cancel(std::function<void()> finished) {
  cancel();
  whenFinished(std::move(finished));
}

// Neither _finished nor _waiters has a lock: this belongs on the UI thread, where deliverEnd()
// uses them.
void CallHandle::whenFinished(std::function<void()> f) {
  if (!f) return;
  if (_finished) {
    f();
    return;
  }
  _waiters.push_back(std::move(f));
}

// Inside, cancel is the parameter, not the method. It is called with the lock released, so that it
// may come back into this handle.
void CallHandle::setTransportCancel(std::function<void()> cancel) {
  bool stopNow = false;
  {
    std::lock_guard lock(_transportMutex);
    if (_transportStopped) {
      stopNow = true;
    } else {
      _transportCancel = cancel;
    }
  }
  // Cancelled before the transport had a way to stop: stop it now.
  if (stopNow && cancel) cancel();
}

// The function is moved out under the lock and called after it, so it runs at most once and may
// itself use the handle.
void CallHandle::stopTransport() {
  std::function<void()> f;
  {
    std::lock_guard lock(_transportMutex);
    if (_transportStopped) return;
    _transportStopped = true;
    f = std::move(_transportCancel);
  }
  if (f) f();
}

// Turning the hold off posts one take for everything that waited. The exchange comes last in the
// test, so _takePosted is set only when a take is needed.
void CallHandle::holdItems(bool held, Clock clock) {
  {
    std::lock_guard lock(_itemsMutex);
    _held = held;
    _clock = held ? std::move(clock) : Clock();
    if (held || _items.empty() || std::exchange(_takePosted, true)) return;
  }
  postTakeItems();
}

void CallHandle::takeItems() {
  // One at a time: an item's receiver may run a nested event loop, whose turns take the next ones
  // in their order.
  for (;;) {
    // The lock covers only the queue: during the delivery the transport may add items and the
    // receiver may cancel, which empties it.
    Waiting next;
    {
      std::lock_guard lock(_itemsMutex);
      if (_items.empty()) return;
      next = std::move(_items.front());
      _items.pop_front();
    }
    // _arrival is that of the item being delivered; a nested turn sets its own and puts this one
    // back.
    const auto outer = std::exchange(_arrival, next.arrival);
    deliverItem(next.item);
    _arrival = outer;
  }
}

void CallHandle::postTakeItems() {
  postToUi([self = shared_from_this()] {
    {
      std::lock_guard lock(self->_itemsMutex);
      // Cleared before the items are taken: one arriving during the taking posts a new take, at
      // worst one that finds the queue empty.
      self->_takePosted = false;
    }
    self->takeItems();
  });
}

void CallHandle::postItem(std::shared_ptr<const Message> item) {
  if (_cancelled.load()) return;
  {
    std::lock_guard lock(_itemsMutex);
    // The clock is read under the lock, so after cancel() or the end of a hold the transport no
    // longer uses it.
    _items.push_back({std::move(item), _held && _clock ? std::optional(_clock()) : std::nullopt});
    // While held, the first kMostHeld items wait without a post; one more posts a take that drains
    // them all. Unheld, a burst shares one take.
    if ((_held && _items.size() <= kMostHeld) || std::exchange(_takePosted, true)) return;
  }
  postTakeItems();
}

// hold is only captured: what it owns lives as long as the posted closure, so through the delivery
// of the end. The end is posted for a cancelled call too, as whenFinished() depends on it.
void CallHandle::postEnd(CallStatus status, std::shared_ptr<const Message> reply,
                         std::shared_ptr<const void> hold) {
  // The items before the end come first, held or not.
  postToUi([self = shared_from_this(), status = std::move(status), reply = std::move(reply),
            hold = std::move(hold)] {
    self->takeItems();
    self->deliverEnd(status, reply);
  });
}

void CallHandle::deliverItem(const std::shared_ptr<const Message>& item) {
  if (_cancelled.load() || _finished) return;
  if (!_receiver) {
    // Nobody listens any more: stop the stream rather than read it to no one.
    cancel();
    return;
  }
  if (_onItem) _onItem(item);
}

void CallHandle::deliverEnd(const CallStatus& status, const std::shared_ptr<const Message>& reply) {
  if (_finished) return;
  // Set before any callback, so a second end is ignored and whenFinished() called from a callback
  // runs its function at once.
  _finished = true;
  {
    // The transport is gone: its cancel must not be called any more.
    std::lock_guard lock(_transportMutex);
    _transportStopped = true;
    _transportCancel = nullptr;
  }
  GenericEndFn onEnd = std::move(_onEnd);
  _onEnd = nullptr;
  // A cancelled call, or one whose receiver is null or gone, ends without a report; the waiters
  // below run all the same.
  if (!_cancelled.load() && _receiver && onEnd) onEnd(status, reply);
  _onItem = nullptr;
  auto waiters = std::move(_waiters);
  _waiters.clear();
  for (auto& w : waiters) w();
}

// --- TessardConnection ---------------------------------------------------------------------------

TessardConnection::TessardConnection() : _alive(std::make_shared<bool>(true)) {}

// The finish step of terminate() checks *_alive, so it is cleared before the cancels below.
TessardConnection::~TessardConnection() {
  *_alive = false;
  // Whatever is still running reaches no one.
  for (auto& weak : _live) {
    if (auto call = weak.lock()) call->cancel();
  }
}

CallHandlePtr TessardConnection::start(TessardMethod method,
                                       std::shared_ptr<const google::protobuf::Message> request,
                                       QObject* receiver, CallHandle::GenericItemFn onItem,
                                       CallHandle::GenericEndFn onEnd) {
  auto call = std::make_shared<CallHandle>(method, receiver, std::move(onItem), std::move(onEnd));
  // The call never reaches startCall(): its end is posted, so the caller has the handle before
  // onEnd runs.
  if (_terminated) {
    call->postEnd(CallStatus{kStatusCancelled, QStringLiteral("connection terminated")});
    return call;
  }
  // Finished and released calls are dropped at each start, so the list does not grow with the
  // calls made. The entries are weak: _live keeps no call alive.
  std::erase_if(_live, [](const std::weak_ptr<CallHandle>& w) {
    auto c = w.lock();
    return !c || c->isFinished();
  });
  _live.push_back(call);
  startCall(call, std::move(request));
  return call;
}

// done runs once with the result, or not at all when the call is cancelled or its receiver goes
// first.
template <typename Reply>
CallHandlePtr TessardConnection::unary(TessardMethod method,
                                       std::shared_ptr<const google::protobuf::Message> request,
                                       QObject* receiver, ReplyFn<Reply> done) {
  auto onEnd = [done = std::move(done)](const CallStatus& status,
                                        std::shared_ptr<const google::protobuf::Message> message) {
    if (!done) return;
    auto reply = std::dynamic_pointer_cast<const Reply>(message);
    // An OK status whose message is missing or of another type becomes code 13, INTERNAL, so a
    // callback given OK also has a reply.
    if (status.ok() && !reply) {
      done(CallResult<Reply>(CallStatus{13, QStringLiteral("reply of the wrong type")}, nullptr));
      return;
    }
    done(CallResult<Reply>(status, status.ok() ? reply : nullptr));
  };
  return start(method, std::move(request), receiver, nullptr, std::move(onEnd));
}

template <typename Item>
CallHandlePtr TessardConnection::stream(TessardMethod method,
                                        std::shared_ptr<const google::protobuf::Message> request,
                                        QObject* receiver, ItemFn<Item> onItem, EndFn onEnd) {
  auto item = [onItem =
                   std::move(onItem)](std::shared_ptr<const google::protobuf::Message> message) {
    // An item of another type is passed over without an error, and the stream goes on.
    auto typed = std::dynamic_pointer_cast<const Item>(message);
    if (typed && onItem) onItem(std::move(typed));
  };
  auto end = [onEnd = std::move(onEnd)](const CallStatus& status,
                                        std::shared_ptr<const google::protobuf::Message>) {
    if (onEnd) onEnd(status);
  };
  CallHandlePtr call = start(method, std::move(request), receiver, std::move(item), std::move(end));
  // A stream nobody will read is stopped as soon as its receiver goes, not at its next item.
  // (Unary calls run on: a dialog that saves and closes must not lose its save.)
  if (receiver) {
    // Captures a weak pointer, as a strong one would keep the call alive for as long as the
    // receiver.
    QObject::connect(receiver, &QObject::destroyed, [weak = std::weak_ptr<CallHandle>(call)] {
      if (auto c = weak.lock()) c->cancel();
    });
  }
  return call;
}

CallHandlePtr TessardConnection::getInfo(QObject* receiver, ReplyFn<v1::GetInfoResponse> done) {
  return unary<v1::GetInfoResponse>(TessardMethod::GetInfo, std::make_shared<v1::GetInfoRequest>(),
                                    receiver, std::move(done));
}

CallHandlePtr TessardConnection::subscribe(QObject* receiver, ItemFn<v1::DeviceUpdate> onItem,
                                           EndFn onEnd) {
  auto request = std::make_shared<v1::SubscribeRequest>();
  request->set_page("app");
  return stream<v1::DeviceUpdate>(TessardMethod::Subscribe, std::move(request), receiver,
                                  std::move(onItem), std::move(onEnd));
}

namespace {
// The request for calls that name a model and nothing else, such as listing profiles or starting
// calibration.
std::shared_ptr<v1::DeviceRef> deviceRef(const QString& modelId) {
  auto r = std::make_shared<v1::DeviceRef>();
  r->set_model_id(utf8(modelId));
  return r;
}
// Loading and deleting a profile both send this. The name goes out as given, so callers pass the
// wire name, not the displayed one.
std::shared_ptr<v1::ProfileRef> profileRef(const QString& modelId, const QString& name) {
  auto r = std::make_shared<v1::ProfileRef>();
  r->set_model_id(utf8(modelId));
  r->set_name(utf8(name));
  return r;
}
}  // namespace

CallHandlePtr TessardConnection::getConfig(const QString& modelId, QObject* receiver,
                                           ReplyFn<v1::ConfigReply> done) {
  return unary<v1::ConfigReply>(TessardMethod::GetConfig, deviceRef(modelId), receiver,
                                std::move(done));
}

CallHandlePtr TessardConnection::applyConfig(const QString& modelId, const v1::DeviceConfig& config,
                                             QObject* receiver, ReplyFn<v1::CommandReply> done) {
  return applyConfig(modelId, config, true, receiver, std::move(done));
}

CallHandlePtr TessardConnection::applyConfig(const QString& modelId, const v1::DeviceConfig& config,
                                             bool save, QObject* receiver,
                                             ReplyFn<v1::CommandReply> done) {
  // The request takes its own copy of config, so the caller's may change or go once this returns.
  auto request = std::make_shared<v1::ApplyConfigRequest>();
  request->set_model_id(utf8(modelId));
  *request->mutable_config() = config;
  request->set_save(save);
  return unary<v1::CommandReply>(TessardMethod::ApplyConfig, std::move(request), receiver,
                                 std::move(done));
}

CallHandlePtr TessardConnection::listProfiles(const QString& modelId, QObject* receiver,
                                              ReplyFn<v1::ProfileList> done) {
  return unary<v1::ProfileList>(TessardMethod::ListProfiles, deviceRef(modelId), receiver,
                                std::move(done));
}

CallHandlePtr TessardConnection::loadProfile(const QString& modelId, const QString& name,
                                             QObject* receiver, ReplyFn<v1::ConfigReply> done) {
  return unary<v1::ConfigReply>(TessardMethod::LoadProfile, profileRef(modelId, name), receiver,
                                std::move(done));
}

CallHandlePtr TessardConnection::saveProfile(const QString& modelId, const QString& name,
                                             const v1::DeviceConfig& config, QObject* receiver,
                                             ReplyFn<v1::CommandReply> done) {
  auto request = std::make_shared<v1::SaveProfileRequest>();
  request->set_model_id(utf8(modelId));
  request->set_name(utf8(name));
  *request->mutable_config() = config;
  return unary<v1::CommandReply>(TessardMethod::SaveProfile, std::move(request), receiver,
                                 std::move(done));
}

CallHandlePtr TessardConnection::deleteProfile(const QString& modelId, const QString& name,
                                               QObject* receiver, ReplyFn<v1::CommandReply> done) {
  return unary<v1::CommandReply>(TessardMethod::DeleteProfile, profileRef(modelId, name), receiver,
                                 std::move(done));
}

CallHandlePtr TessardConnection::testHaptics(const QString& modelId, quint32 channel,
                                             quint32 frequency, QObject* receiver,
                                             ReplyFn<v1::CommandReply> done) {
  auto request = std::make_shared<v1::TestHapticsRequest>();
  request->set_model_id(utf8(modelId));
  request->set_channel(channel);
  request->set_frequency(frequency);
  // Fixed for every test: callers choose only the model, channel and frequency, and the duration
  // is 2000 ms, two seconds.
  request->set_amplitude(100);
  request->set_duration_ms(2000);
  return unary<v1::CommandReply>(TessardMethod::TestHaptics, std::move(request), receiver,
                                 std::move(done));
}

CallHandlePtr TessardConnection::testLeds(const QString& modelId, quint32 port, quint32 pattern,
                                          quint32 durationMs, QObject* receiver,
                                          ReplyFn<v1::CommandReply> done) {
  auto request = std::make_shared<v1::TestLedsRequest>();
  request->set_model_id(utf8(modelId));
  request->set_port(port);
  request->set_pattern(pattern);
  request->set_duration_ms(durationMs);
  return unary<v1::CommandReply>(TessardMethod::TestLeds, std::move(request), receiver,
                                 std::move(done));
}

CallHandlePtr TessardConnection::startCalibration(const QString& modelId, QObject* receiver,
                                                  ReplyFn<v1::CommandReply> done) {
  return unary<v1::CommandReply>(TessardMethod::StartCalibration, deviceRef(modelId), receiver,
                                 std::move(done));
}

CallHandlePtr TessardConnection::stopCalibration(const QString& modelId, QObject* receiver,
                                                 ReplyFn<v1::CommandReply> done) {
  return unary<v1::CommandReply>(TessardMethod::StopCalibration, deviceRef(modelId), receiver,
                                 std::move(done));
}

CallHandlePtr TessardConnection::checkForUpdate(QObject* receiver, ReplyFn<v1::UpdateStatus> done) {
  return unary<v1::UpdateStatus>(TessardMethod::CheckForUpdate,
                                 std::make_shared<v1::CheckForUpdateRequest>(), receiver,
                                 std::move(done));
}

CallHandlePtr TessardConnection::downloadUpdate(QObject* receiver,
                                                ItemFn<v1::UpdateProgress> onItem, EndFn onEnd) {
  // As a stream, this is cancelled when its receiver is destroyed, so the receiver has to live as
  // long as the download is wanted.
  return stream<v1::UpdateProgress>(TessardMethod::DownloadUpdate,
                                    std::make_shared<v1::StartUpdateRequest>(), receiver,
                                    std::move(onItem), std::move(onEnd));
}

CallHandlePtr TessardConnection::applyUpdate(QObject* receiver, ReplyFn<v1::CommandReply> done) {
  // A unary call: destroying the receiver does not cancel it, only its result goes unreported.
  return unary<v1::CommandReply>(TessardMethod::ApplyUpdate,
                                 std::make_shared<v1::ApplyUpdateRequest>(), receiver,
                                 std::move(done));
}

CallHandlePtr TessardConnection::checkDeviceFirmware(QObject* receiver,
                                                     ReplyFn<v1::FirmwareStatusReply> done) {
  return unary<v1::FirmwareStatusReply>(TessardMethod::CheckDeviceFirmware,
                                        std::make_shared<v1::FirmwareStatusRequest>(), receiver,
                                        std::move(done));
}

CallHandlePtr TessardConnection::startDeviceFirmwareUpdate(const QString& modelId,
                                                           QObject* receiver,
                                                           ItemFn<v1::FirmwareProgress> onItem,
                                                           EndFn onEnd) {
  auto request = std::make_shared<v1::StartDeviceFirmwareUpdateRequest>();
  request->set_model_id(utf8(modelId));
  // Here too the receiver's destruction cancels the call, so it should outlast the update.
  return stream<v1::FirmwareProgress>(TessardMethod::StartDeviceFirmwareUpdate, std::move(request),
                                      receiver, std::move(onItem), std::move(onEnd));
}

CallHandlePtr TessardConnection::getDeviceAccessStatus(QObject* receiver,
                                                       ReplyFn<v1::DeviceAccessStatus> done) {
  return unary<v1::DeviceAccessStatus>(TessardMethod::GetDeviceAccessStatus,
                                       std::make_shared<v1::DeviceAccessRequest>(), receiver,
                                       std::move(done));
}

CallHandlePtr TessardConnection::enableDeviceAccess(QObject* receiver,
                                                    ReplyFn<v1::DeviceAccessResult> done) {
  // Sends the same request type as getDeviceAccessStatus(); the method alone tells asking from
  // enabling.
  return unary<v1::DeviceAccessResult>(TessardMethod::EnableDeviceAccess,
                                       std::make_shared<v1::DeviceAccessRequest>(), receiver,
                                       std::move(done));
}

// Refuses new calls, cancels the running ones and closes the transport once the last has ended;
// done runs after that. Called again meanwhile, its done joins the same list, and the second
// finish finds the transport closed and no one waiting.
void TessardConnection::terminate(std::function<void()> done) {
  _terminated = true;
  if (done) _terminateWaiters.push_back(std::move(done));

  auto finish = [this, alive = _alive] {
    // The connection may have been destroyed while the cancelled calls were ending; then no member
    // may be touched, and done is not called.
    if (!*alive) return;
    if (!_closed) {
      _closed = true;
      _live.clear();
      closeTransport();
    }
    // Taken out first: a waiter may call terminate() again or destroy the connection, and nothing
    // here touches a member afterwards.
    auto waiters = std::move(_terminateWaiters);
    _terminateWaiters.clear();
    for (auto& w : waiters) w();
  };

  std::vector<CallHandlePtr> running;
  for (auto& weak : _live) {
    if (auto call = weak.lock(); call && !call->isFinished()) running.push_back(std::move(call));
  }
  if (running.empty()) {
    // Posted, so that done does not run inside terminate().
    postToUi(finish);
    return;
  }
  // With three calls the count goes 3, 2, 1, 0, and the last to end runs finish. It is shared
  // because the callbacks outlive this function.
  auto remaining = std::make_shared<size_t>(running.size());
  for (auto& call : running) {
    call->cancel([remaining, finish] {
      if (--*remaining == 0) finish();
    });
  }
}

}  // namespace tessard::app
