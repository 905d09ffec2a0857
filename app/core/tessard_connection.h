#pragma once
// The app's only way to the service: one thin method per operation of tessard.v1.Tessard.
//
// Every method builds its request, starts one call and returns at once. Results arrive later on
// the UI thread, through the callbacks given, and only while `receiver` (required) exists: a
// result for a receiver that is gone is dropped; a stream is cancelled when its receiver goes,
// while a unary call still runs to its end on the service. A cancelled call delivers nothing
// more, not even items already queued.
// A stream's items can also be held on the transport's side, to be taken in one turn of the UI
// thread that comes anyway (CallHandle::holdItems) instead of each waking it.
//
//   _connection->getConfig(modelId, this, [this](const CallResult<v1::ConfigReply>& r) {
//     // r.errorText() reads like "UNAUTHENTICATED: invalid or missing token"
//     if (!r.ok()) return showError(r.errorText());
//     load(r.value());
//   });
//
//   _stream = _connection->downloadUpdate(this,
//       [this](std::shared_ptr<const v1::UpdateProgress> item) { onProgress(*item); },
//       [this](const CallStatus& end) { if (!end.ok()) fail(grpcErrorText(end)); });
//   ...
//   _stream->cancel();   // nothing more arrives
//
//   connection->terminate([] { /* every call has ended; the connection is closed */ });
//
// Implementations (grpc++, and the scripted fake for tests) provide only startCall() and
// closeTransport(); the requests, the delivery rules and terminate() live here, once.

#include "proto/tessard.pb.h"
#include "proto/tessard_calls.h"

#include <QObject>
#include <QPointer>
#include <QString>

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace tessard::app {

namespace v1 = ::tessard::v1;

// The service's operations, in its order (proto/tessard_calls.h). The app calls every one but
// StartUpdate.
enum class TessardMethod {
#define TESSARD_METHOD(Name, ...) Name,
  TESSARD_CALLS(TESSARD_METHOD)
#undef TESSARD_METHOD
};
#define TESSARD_COUNT_METHOD(...) +1
inline constexpr int kTessardMethodCount = 0 TESSARD_CALLS(TESSARD_COUNT_METHOD);
#undef TESSARD_COUNT_METHOD

// The operation's name as in its path "/tessard.v1.Tessard/{name}".
const char* methodName(TessardMethod method);
bool isStreaming(TessardMethod method);

// How a call ended: a gRPC status code (0 = OK) and its message.
struct CallStatus {
  int code = 0;
  QString message;
  bool ok() const { return code == 0; }
  bool operator==(const CallStatus&) const = default;
};

// Status codes the app names itself.
inline constexpr int kStatusCancelled = 1;
inline constexpr int kStatusUnavailable = 14;
inline constexpr int kStatusUnauthenticated = 16;

// "OK", "CANCELLED", ..., "UNAUTHENTICATED"; a number outside 0..16 reads "UNKNOWN".
QString grpcStatusName(int code);
// The one text for a failed call, used app-wide: "{CODE_NAME}: {message}".
QString grpcErrorText(const CallStatus& status);

// The outcome of a unary call: the reply, or the failure.
template <typename Reply>
class CallResult {
 public:
  CallResult(CallStatus status, std::shared_ptr<const Reply> reply)
      : _status(std::move(status)), _reply(std::move(reply)) {}
  bool ok() const { return _status.ok() && _reply; }
  // Only when ok().
  const Reply& value() const { return *_reply; }
  std::shared_ptr<const Reply> shared() const { return _reply; }
  const CallStatus& status() const { return _status; }
  QString errorText() const { return grpcErrorText(_status); }

 private:
  CallStatus _status;
  std::shared_ptr<const Reply> _reply;
};

template <typename Reply>
using ReplyFn = std::function<void(const CallResult<Reply>&)>;
template <typename Item>
using ItemFn = std::function<void(std::shared_ptr<const Item>)>;
using EndFn = std::function<void(const CallStatus&)>;

// One call in flight, shared by its transport (any thread) and the UI side.
class CallHandle : public std::enable_shared_from_this<CallHandle> {
 public:
  using Message = google::protobuf::Message;
  using GenericItemFn = std::function<void(std::shared_ptr<const Message>)>;
  using GenericEndFn = std::function<void(const CallStatus&, std::shared_ptr<const Message>)>;

  CallHandle(TessardMethod method, QObject* receiver, GenericItemFn onItem, GenericEndFn onEnd);

  TessardMethod method() const { return _method; }

  // --- UI thread ---
  // Nothing more is delivered from here on; the transport is told to stop.
  void cancel();
  // Cancels, then runs `finished` (on the UI thread, whether or not the receiver still exists)
  // once the transport has ended the call; at once when it already has.
  void cancel(std::function<void()> finished);
  bool isCancelled() const { return _cancelled.load(); }
  // The transport has ended the call (its end was handled on the UI thread).
  bool isFinished() const { return _finished; }
  // Runs `f` on the UI thread once the call is finished (at once when it is).
  void whenFinished(std::function<void()> f);
  // Held, a stream's items wait here instead of each waking the UI thread, until takeItems();
  // released, what waits comes at once. Either way they come in order, and a cancelled call
  // delivers none. At most kMostHeld wait: one more wakes the UI thread as if released.
  // Held items are stamped on `clock` as they come in; it is read on the transport's thread
  // until the hold ends or the call is cancelled.
  using Clock = std::function<std::chrono::milliseconds()>;
  static constexpr size_t kMostHeld = 16;
  void holdItems(bool held, Clock clock = {});
  // Delivers the items that wait, now.
  void takeItems();
  // While an item is delivered: when it came in, when it was held on a clock.
  std::optional<std::chrono::milliseconds> arrival() const { return _arrival; }

  // --- transport side, any thread ---
  // How to stop the call underneath; called at most once, from the UI thread.
  void setTransportCancel(std::function<void()> cancel);
  // One stream item.
  void postItem(std::shared_ptr<const Message> item);
  // The end of the call: its status and, for a unary call that succeeded, the reply. Exactly once.
  // `hold` is released on the UI thread, after the end was handled (the transport keeps what must
  // not be freed on its own threads alive with it).
  void postEnd(CallStatus status, std::shared_ptr<const Message> reply = nullptr,
               std::shared_ptr<const void> hold = nullptr);

 private:
  // The UI thread takes the waiting items at its next turn (once _takePosted is set).
  void postTakeItems();
  void deliverItem(const std::shared_ptr<const Message>& item);
  void deliverEnd(const CallStatus& status, const std::shared_ptr<const Message>& reply);
  void stopTransport();

  const TessardMethod _method;
  QPointer<QObject> _receiver;
  GenericItemFn _onItem;
  GenericEndFn _onEnd;
  std::atomic<bool> _cancelled{false};
  bool _finished = false;
  std::vector<std::function<void()>> _waiters;
  struct Waiting {
    std::shared_ptr<const Message> item;
    std::optional<std::chrono::milliseconds> arrival;
  };
  std::mutex _itemsMutex;
  std::deque<Waiting> _items;  // not yet delivered
  bool _held = false;
  Clock _clock;
  bool _takePosted = false;
  std::optional<std::chrono::milliseconds> _arrival;  // of the item being delivered
  std::mutex _transportMutex;
  std::function<void()> _transportCancel;
  bool _transportStopped = false;
};

using CallHandlePtr = std::shared_ptr<CallHandle>;

class TessardConnection {
 public:
  TessardConnection();
  virtual ~TessardConnection();
  TessardConnection(const TessardConnection&) = delete;
  TessardConnection& operator=(const TessardConnection&) = delete;

  CallHandlePtr getInfo(QObject* receiver, ReplyFn<v1::GetInfoResponse> done);
  // Page "app".
  CallHandlePtr subscribe(QObject* receiver, ItemFn<v1::DeviceUpdate> onItem, EndFn onEnd = {});
  CallHandlePtr getConfig(const QString& modelId, QObject* receiver, ReplyFn<v1::ConfigReply> done);
  // Saves (save = true).
  CallHandlePtr applyConfig(const QString& modelId, const v1::DeviceConfig& config,
                            QObject* receiver, ReplyFn<v1::CommandReply> done);
  CallHandlePtr applyConfig(const QString& modelId, const v1::DeviceConfig& config, bool save,
                            QObject* receiver, ReplyFn<v1::CommandReply> done);
  CallHandlePtr listProfiles(const QString& modelId, QObject* receiver,
                             ReplyFn<v1::ProfileList> done);
  CallHandlePtr loadProfile(const QString& modelId, const QString& name, QObject* receiver,
                            ReplyFn<v1::ConfigReply> done);
  CallHandlePtr saveProfile(const QString& modelId, const QString& name,
                            const v1::DeviceConfig& config, QObject* receiver,
                            ReplyFn<v1::CommandReply> done);
  CallHandlePtr deleteProfile(const QString& modelId, const QString& name, QObject* receiver,
                              ReplyFn<v1::CommandReply> done);
  // Amplitude 100, 2000 ms.
  CallHandlePtr testHaptics(const QString& modelId, quint32 channel, quint32 frequency,
                            QObject* receiver, ReplyFn<v1::CommandReply> done);
  // Duration 0 stops a running test.
  CallHandlePtr testLeds(const QString& modelId, quint32 port, quint32 pattern, quint32 durationMs,
                         QObject* receiver, ReplyFn<v1::CommandReply> done);
  CallHandlePtr startCalibration(const QString& modelId, QObject* receiver,
                                 ReplyFn<v1::CommandReply> done);
  CallHandlePtr stopCalibration(const QString& modelId, QObject* receiver,
                                ReplyFn<v1::CommandReply> done);
  CallHandlePtr checkForUpdate(QObject* receiver, ReplyFn<v1::UpdateStatus> done);
  CallHandlePtr downloadUpdate(QObject* receiver, ItemFn<v1::UpdateProgress> onItem, EndFn onEnd);
  CallHandlePtr applyUpdate(QObject* receiver, ReplyFn<v1::CommandReply> done);
  CallHandlePtr checkDeviceFirmware(QObject* receiver, ReplyFn<v1::FirmwareStatusReply> done);
  CallHandlePtr startDeviceFirmwareUpdate(const QString& modelId, QObject* receiver,
                                          ItemFn<v1::FirmwareProgress> onItem, EndFn onEnd);
  CallHandlePtr getDeviceAccessStatus(QObject* receiver, ReplyFn<v1::DeviceAccessStatus> done);
  CallHandlePtr enableDeviceAccess(QObject* receiver, ReplyFn<v1::DeviceAccessResult> done);

  // Cancels every live call and, once all have ended, closes the transport and runs `done` on
  // the UI thread. Never blocks. Calls made afterwards fail at once with CANCELLED
  // "connection terminated". The connection must outlive `done`.
  void terminate(std::function<void()> done);
  bool isTerminated() const { return _terminated; }

 protected:
  // Starts the call underneath: request is the method's request message; the transport posts
  // items and the end to `call` (reply type: the method's reply message) and may install a
  // transport cancel.
  virtual void startCall(const CallHandlePtr& call,
                         std::shared_ptr<const google::protobuf::Message> request) = 0;
  // Called once, on the UI thread, after terminate's calls have all ended.
  virtual void closeTransport() {}

 private:
  CallHandlePtr start(TessardMethod method,
                      std::shared_ptr<const google::protobuf::Message> request, QObject* receiver,
                      CallHandle::GenericItemFn onItem, CallHandle::GenericEndFn onEnd);
  template <typename Reply>
  CallHandlePtr unary(TessardMethod method,
                      std::shared_ptr<const google::protobuf::Message> request, QObject* receiver,
                      ReplyFn<Reply> done);
  template <typename Item>
  CallHandlePtr stream(TessardMethod method,
                       std::shared_ptr<const google::protobuf::Message> request, QObject* receiver,
                       ItemFn<Item> onItem, EndFn onEnd);

  std::vector<std::weak_ptr<CallHandle>> _live;
  bool _terminated = false;
  bool _closed = false;
  std::vector<std::function<void()>> _terminateWaiters;
  std::shared_ptr<bool> _alive;
};

// Makes the connection to the service's loopback port with its session token.
using ConnectionFactory =
    std::function<std::shared_ptr<TessardConnection>(int port, const QString& token)>;

}  // namespace tessard::app
