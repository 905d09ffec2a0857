#include "app/core/grpc_connection.h"

#include "app/core/grpc_channel.h"
#include "proto/tessard.grpc.pb.h"

#include <grpcpp/grpcpp.h>

#include <mutex>
#include <utility>

namespace tessard::app {

namespace {

using Message = google::protobuf::Message;
using Async = v1::Tessard::Stub::async_interface;

CallStatus toStatus(const grpc::Status& s) {
  return CallStatus{static_cast<int>(s.error_code()), QString::fromStdString(s.error_message())};
}

// A cancel from the UI thread holds the call's state alive while it runs: grpc may finish the
// call inside TryCancel, and the context must not go away under it. No lock is held meanwhile.
template <typename State>
void installCancel(const CallHandlePtr& call, const std::shared_ptr<State>& state) {
  call->setTransportCancel([weak = std::weak_ptr<State>(state)] {
    if (auto alive = weak.lock()) alive->context.TryCancel();
  });
}

template <typename Request, typename Reply>
using UnaryFn = void (Async::*)(grpc::ClientContext*, const Request*, Reply*,
                                std::function<void(grpc::Status)>);

// What a call's end carries back to the UI thread besides its result: the channel. The last
// reference to a channel must not go on grpc's own threads (its destruction shuts down the
// completion queue they run on), so each call hands its reference to the UI thread, after its
// context is gone.
using ChannelRef = std::shared_ptr<grpc::Channel>;

template <typename Request, typename Reply>
void startUnary(Async* async, const ChannelRef& channel, const std::string& token,
                const CallHandlePtr& call, std::shared_ptr<const Message> request,
                UnaryFn<Request, Reply> method) {
  struct State {
    grpc::ClientContext context;
    std::shared_ptr<const Message> request;
    std::shared_ptr<Reply> reply = std::make_shared<Reply>();
    CallHandlePtr call;
    ChannelRef channel;
  };
  auto state = std::make_shared<State>();
  state->request = std::move(request);
  state->call = call;
  state->channel = channel;
  // grpc++ has no default call options: the token goes on every context.
  state->context.AddMetadata("authorization", token);
  installCancel(call, state);
  State* s = state.get();
  (async->*method)(&s->context, static_cast<const Request*>(s->request.get()), s->reply.get(),
                   [state](grpc::Status status) mutable {
                     // Our hold on the context ends here, inside its own callback, where grpc
                     // allows it to go.
                     std::shared_ptr<State> own = std::move(state);
                     CallHandlePtr handle = own->call;
                     ChannelRef keep = own->channel;
                     std::shared_ptr<Reply> reply = status.ok() ? own->reply : nullptr;
                     own.reset();
                     handle->postEnd(status.ok() ? CallStatus{} : toStatus(status),
                                     std::move(reply), std::move(keep));
                   });
}

template <typename Request, typename Item>
using StreamFn = void (Async::*)(grpc::ClientContext*, const Request*,
                                 grpc::ClientReadReactor<Item>*);

template <typename Request, typename Item>
class StreamReactor final : public grpc::ClientReadReactor<Item> {
 public:
  grpc::ClientContext context;

  static void start(Async* async, const ChannelRef& channel, const std::string& token,
                    const CallHandlePtr& call, std::shared_ptr<const Message> request,
                    StreamFn<Request, Item> method) {
    auto reactor = std::make_shared<StreamReactor>(call, std::move(request));
    reactor->_channel = channel;
    reactor->_self = reactor;  // released in OnDone
    reactor->context.AddMetadata("authorization", token);
    installCancel(call, reactor);
    StreamReactor* r = reactor.get();
    (async->*method)(&r->context, static_cast<const Request*>(r->_request.get()), r);
    r->StartRead(&r->_item);
    r->StartCall();
  }

  StreamReactor(const CallHandlePtr& call, std::shared_ptr<const Message> request)
      : _call(call), _request(std::move(request)) {}

  void OnReadDone(bool ok) override {
    if (!ok) return;  // the stream is over; OnDone follows
    _call->postItem(std::make_shared<Item>(std::move(_item)));
    _item.Clear();
    this->StartRead(&_item);
  }

  void OnDone(const grpc::Status& status) override {
    CallHandlePtr handle = _call;
    ChannelRef keep = _channel;
    CallStatus end = toStatus(status);
    _self.reset();  // may free this reactor: only locals from here on
    handle->postEnd(std::move(end), nullptr, std::move(keep));
  }

 private:
  std::shared_ptr<StreamReactor> _self;
  ChannelRef _channel;
  CallHandlePtr _call;
  std::shared_ptr<const Message> _request;
  Item _item;
};

template <typename Request, typename Item>
void startStream(Async* async, const ChannelRef& channel, const std::string& token,
                 const CallHandlePtr& call, std::shared_ptr<const Message> request,
                 StreamFn<Request, Item> method) {
  StreamReactor<Request, Item>::start(async, channel, token, call, std::move(request), method);
}

// grpc++ runs the callbacks of every channel on one shared completion queue and its threads,
// made with the first channel that calls and torn down with the last channel that goes, together
// with the library itself. Torn down and made again, as when a connection is dropped and a new one
// made (a service restart, the next end-to-end test), one of its threads was seen still polling
// the freed queue: an abort in grpc ("ref_counted.h:183 prior > 0") or a crash in
// grpc_completion_queue_next. So the channel of a closed connection that called is kept until the
// next such one closes: once made, the queue and the library stay for the life of the process.
void retire(ChannelRef channel) {
  static std::mutex mutex;
  static auto* retired = new ChannelRef;  // never freed: process exit must not tear grpc down
  ChannelRef older;
  {
    std::lock_guard lock(mutex);
    older = std::exchange(*retired, std::move(channel));
  }
}

}  // namespace

struct GrpcConnection::Stub {
  std::unique_ptr<v1::Tessard::Stub> stub;
};

GrpcConnection::GrpcConnection(int port, const QString& token)
    : _port(port), _token(token.toStdString()) {
  _channel = makeServiceChannel(port);
  _stub = std::make_unique<Stub>();
  _stub->stub = v1::Tessard::NewStub(_channel);
}

void GrpcConnection::closeTransport() {
  _stub.reset();
  if (_channel && _called) retire(std::move(_channel));
  _channel.reset();
}

GrpcConnection::~GrpcConnection() {
  _stub.reset();
  if (_channel && _called) retire(std::move(_channel));
}

void GrpcConnection::startCall(const CallHandlePtr& call, std::shared_ptr<const Message> request) {
  if (!_stub) {
    call->postEnd(CallStatus{kStatusCancelled, QStringLiteral("connection terminated")});
    return;
  }
  _called = true;
  Async* a = _stub->stub->async();
  const std::string& t = _token;
  auto r = std::move(request);
  switch (call->method()) {
    case TessardMethod::GetInfo: return startUnary(a, _channel, t, call, r, &Async::GetInfo);
    case TessardMethod::Subscribe: return startStream(a, _channel, t, call, r, &Async::Subscribe);
    case TessardMethod::GetConfig: return startUnary(a, _channel, t, call, r, &Async::GetConfig);
    case TessardMethod::ApplyConfig:
      return startUnary(a, _channel, t, call, r, &Async::ApplyConfig);
    case TessardMethod::ListProfiles:
      return startUnary(a, _channel, t, call, r, &Async::ListProfiles);
    case TessardMethod::LoadProfile:
      return startUnary(a, _channel, t, call, r, &Async::LoadProfile);
    case TessardMethod::SaveProfile:
      return startUnary(a, _channel, t, call, r, &Async::SaveProfile);
    case TessardMethod::DeleteProfile:
      return startUnary(a, _channel, t, call, r, &Async::DeleteProfile);
    case TessardMethod::TestHaptics:
      return startUnary(a, _channel, t, call, r, &Async::TestHaptics);
    case TessardMethod::TestLeds: return startUnary(a, _channel, t, call, r, &Async::TestLeds);
    case TessardMethod::StartCalibration:
      return startUnary(a, _channel, t, call, r, &Async::StartCalibration);
    case TessardMethod::StopCalibration:
      return startUnary(a, _channel, t, call, r, &Async::StopCalibration);
    case TessardMethod::CheckForUpdate:
      return startUnary(a, _channel, t, call, r, &Async::CheckForUpdate);
    case TessardMethod::DownloadUpdate:
      return startStream(a, _channel, t, call, r, &Async::DownloadUpdate);
    case TessardMethod::ApplyUpdate:
      return startUnary(a, _channel, t, call, r, &Async::ApplyUpdate);
    case TessardMethod::CheckDeviceFirmware:
      return startUnary(a, _channel, t, call, r, &Async::CheckDeviceFirmware);
    case TessardMethod::StartDeviceFirmwareUpdate:
      return startStream(a, _channel, t, call, r, &Async::StartDeviceFirmwareUpdate);
    case TessardMethod::GetDeviceAccessStatus:
      return startUnary(a, _channel, t, call, r, &Async::GetDeviceAccessStatus);
    case TessardMethod::EnableDeviceAccess:
      return startUnary(a, _channel, t, call, r, &Async::EnableDeviceAccess);
  }
  call->postEnd(CallStatus{12, QStringLiteral("method not known to this app")});
}

ConnectionFactory grpcConnectionFactory() {
  return [](int port, const QString& token) -> std::shared_ptr<TessardConnection> {
    return std::make_shared<GrpcConnection>(port, token);
  };
}

}  // namespace tessard::app
