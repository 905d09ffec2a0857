#include "app/core/grpc_connection.h"

#include "proto/tessard.grpc.pb.h"

#include <grpcpp/grpcpp.h>

#include <mutex>

namespace tessard::app {

namespace {

using Message = google::protobuf::Message;
using Async = v1::Tessard::Stub::async_interface;

CallStatus toStatus(const grpc::Status& s) {
  return CallStatus{static_cast<int>(s.error_code()), QString::fromStdString(s.error_message())};
}

// The way from a cancel on the UI thread to a call on grpc's threads: valid until the call is done.
struct CancelGuard {
  std::mutex mutex;
  grpc::ClientContext* context = nullptr;

  void cancel() {
    std::lock_guard lock(mutex);
    if (context) context->TryCancel();
  }
  void release() {
    std::lock_guard lock(mutex);
    context = nullptr;
  }
};

void prepare(grpc::ClientContext& context, const std::string& token, const CallHandlePtr& call,
             const std::shared_ptr<CancelGuard>& guard) {
  // grpc++ has no default call options: the token goes on every context.
  context.AddMetadata("authorization", token);
  guard->context = &context;
  call->setTransportCancel([weak = std::weak_ptr<CancelGuard>(guard)] {
    if (auto g = weak.lock()) g->cancel();
  });
}

template <typename Request, typename Reply>
using UnaryFn = void (Async::*)(grpc::ClientContext*, const Request*, Reply*, std::function<void(grpc::Status)>);

template <typename Request, typename Reply>
void startUnary(Async* async, const std::string& token, const CallHandlePtr& call,
                std::shared_ptr<const Message> request, UnaryFn<Request, Reply> method) {
  struct State {
    grpc::ClientContext context;
    std::shared_ptr<const Message> request;
    std::shared_ptr<Reply> reply = std::make_shared<Reply>();
    std::shared_ptr<CancelGuard> guard = std::make_shared<CancelGuard>();
    CallHandlePtr call;
  };
  auto* state = new State;
  state->request = std::move(request);
  state->call = call;
  prepare(state->context, token, call, state->guard);
  (async->*method)(&state->context, static_cast<const Request*>(state->request.get()), state->reply.get(),
                   [state](grpc::Status status) {
                     // The context may be deleted inside its own callback.
                     std::unique_ptr<State> owner(state);
                     owner->guard->release();
                     if (status.ok()) {
                       owner->call->postEnd(CallStatus{}, owner->reply);
                     } else {
                       owner->call->postEnd(toStatus(status));
                     }
                   });
}

template <typename Request, typename Item>
using StreamFn = void (Async::*)(grpc::ClientContext*, const Request*, grpc::ClientReadReactor<Item>*);

template <typename Request, typename Item>
class StreamReactor final : public grpc::ClientReadReactor<Item> {
 public:
  StreamReactor(const CallHandlePtr& call, std::shared_ptr<const Message> request)
      : _call(call), _request(std::move(request)), _guard(std::make_shared<CancelGuard>()) {}

  void start(Async* async, const std::string& token, StreamFn<Request, Item> method) {
    prepare(_context, token, _call, _guard);
    (async->*method)(&_context, static_cast<const Request*>(_request.get()), this);
    this->StartRead(&_item);
    this->StartCall();
  }

  void OnReadDone(bool ok) override {
    if (!ok) return;  // the stream is over; OnDone follows
    _call->postItem(std::make_shared<Item>(std::move(_item)));
    _item.Clear();
    this->StartRead(&_item);
  }

  void OnDone(const grpc::Status& status) override {
    _guard->release();
    _call->postEnd(toStatus(status));
    delete this;
  }

 private:
  CallHandlePtr _call;
  std::shared_ptr<const Message> _request;
  std::shared_ptr<CancelGuard> _guard;
  grpc::ClientContext _context;
  Item _item;
};

template <typename Request, typename Item>
void startStream(Async* async, const std::string& token, const CallHandlePtr& call,
                 std::shared_ptr<const Message> request, StreamFn<Request, Item> method) {
  auto* reactor = new StreamReactor<Request, Item>(call, std::move(request));
  reactor->start(async, token, method);
}

}  // namespace

struct GrpcConnection::Stub {
  std::unique_ptr<v1::Tessard::Stub> stub;
};

GrpcConnection::GrpcConnection(int port, const QString& token) : _port(port), _token(token.toStdString()) {
  grpc::ChannelArguments args;
  // A proxy from http_proxy/grpc_proxy must never carry the loopback call.
  args.SetInt(GRPC_ARG_ENABLE_HTTP_PROXY, 0);
  // No retries: a failed call is the caller's to see.
  args.SetInt(GRPC_ARG_ENABLE_RETRIES, 0);
  // The authority names the port except the default one of TLS, as HTTP writes it.
  if (port == 443) args.SetString(GRPC_ARG_DEFAULT_AUTHORITY, "127.0.0.1");
  _channel = grpc::CreateCustomChannel("127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials(),
                                       args);
  _stub = std::make_unique<Stub>();
  _stub->stub = v1::Tessard::NewStub(_channel);
}

GrpcConnection::~GrpcConnection() = default;

void GrpcConnection::closeTransport() {
  _stub.reset();
  _channel.reset();
}

void GrpcConnection::startCall(const CallHandlePtr& call, std::shared_ptr<const Message> request) {
  if (!_stub) {
    call->postEnd(CallStatus{kStatusCancelled, QStringLiteral("connection terminated")});
    return;
  }
  Async* a = _stub->stub->async();
  const std::string& t = _token;
  auto r = std::move(request);
  switch (call->method()) {
    case TessardMethod::GetInfo: return startUnary(a, t, call, r, &Async::GetInfo);
    case TessardMethod::Subscribe: return startStream(a, t, call, r, &Async::Subscribe);
    case TessardMethod::GetConfig: return startUnary(a, t, call, r, &Async::GetConfig);
    case TessardMethod::ApplyConfig: return startUnary(a, t, call, r, &Async::ApplyConfig);
    case TessardMethod::ListProfiles: return startUnary(a, t, call, r, &Async::ListProfiles);
    case TessardMethod::LoadProfile: return startUnary(a, t, call, r, &Async::LoadProfile);
    case TessardMethod::SaveProfile: return startUnary(a, t, call, r, &Async::SaveProfile);
    case TessardMethod::DeleteProfile: return startUnary(a, t, call, r, &Async::DeleteProfile);
    case TessardMethod::TestHaptics: return startUnary(a, t, call, r, &Async::TestHaptics);
    case TessardMethod::TestLeds: return startUnary(a, t, call, r, &Async::TestLeds);
    case TessardMethod::StartCalibration: return startUnary(a, t, call, r, &Async::StartCalibration);
    case TessardMethod::StopCalibration: return startUnary(a, t, call, r, &Async::StopCalibration);
    case TessardMethod::CheckForUpdate: return startUnary(a, t, call, r, &Async::CheckForUpdate);
    case TessardMethod::DownloadUpdate: return startStream(a, t, call, r, &Async::DownloadUpdate);
    case TessardMethod::ApplyUpdate: return startUnary(a, t, call, r, &Async::ApplyUpdate);
    case TessardMethod::CheckDeviceFirmware: return startUnary(a, t, call, r, &Async::CheckDeviceFirmware);
    case TessardMethod::StartDeviceFirmwareUpdate:
      return startStream(a, t, call, r, &Async::StartDeviceFirmwareUpdate);
    case TessardMethod::GetDeviceAccessStatus: return startUnary(a, t, call, r, &Async::GetDeviceAccessStatus);
    case TessardMethod::EnableDeviceAccess: return startUnary(a, t, call, r, &Async::EnableDeviceAccess);
  }
  call->postEnd(CallStatus{12, QStringLiteral("method not known to this app")});
}

}  // namespace tessard::app
