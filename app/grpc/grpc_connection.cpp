#include "app/grpc/grpc_connection.h"

#include "app/core/grpc_transport.h"
#include "app/grpc/grpc_channel.h"
#include "proto/tessard.grpc.pb.h"

#include <grpcpp/grpcpp.h>
#include <pthread.h>

#include <cstddef>
#include <memory>
#include <thread>
#include <utility>

namespace tessard::app {

namespace {

using Message = google::protobuf::Message;
using ServiceStub = v1::Tessard::Stub;

CallStatus toStatus(const grpc::Status& s) {
  return CallStatus{static_cast<int>(s.error_code()), QString::fromStdString(s.error_message())};
}

// The tag of a call's operation on the queue below: the queue's thread hands it the outcome.
class Step {
 public:
  virtual void done(bool ok) = 0;

 protected:
  ~Step() = default;
};

// One completion queue for the calls of every connection, read by one thread of the app's own.
// grpc's callback API runs on a pool of half as many threads as cores, which hand the socket's
// poll on to one another at every read: two wake-ups per stream item where one thread reading one
// queue wakes once. Made with the first call and never torn down, so grpc itself stays up for the
// life of the process: torn down and made again, as when a connection was dropped and a new one
// made, a queue of grpc's own was seen polled after it was freed.
grpc::CompletionQueue* callQueue() {
  static grpc::CompletionQueue* queue = [] {
    auto* q = new grpc::CompletionQueue;  // never freed: process exit must not tear grpc down
    std::thread([q] {
      pthread_setname_np(pthread_self(), "grpc_calls");
      void* tag = nullptr;
      bool ok = false;
      while (q->Next(&tag, &ok)) static_cast<Step*>(tag)->done(ok);
    }).detach();
    return q;
  }();
  return queue;
}

// A cancel from the UI thread holds the call's state alive while it runs: the queue's thread may
// finish the call meanwhile, and the context must not go away under TryCancel.
template <typename State>
void installCancel(const CallHandlePtr& call, const std::shared_ptr<State>& state) {
  call->setTransportCancel([weak = std::weak_ptr<State>(state)] {
    if (auto alive = weak.lock()) alive->context.TryCancel();
  });
}

// What a call's end carries back to the UI thread besides its result: the channel, so that the
// last reference to it goes there, after the call's context.
using ChannelRef = std::shared_ptr<grpc::Channel>;

// What every call holds; it holds itself from its start until its end has been handed on.
template <typename Derived>
class CallState : public Step {
 public:
  grpc::ClientContext context;

 protected:
  // Takes the state's own hold; call it before the first operation, which may end at once.
  void begin(std::shared_ptr<Derived> self, const ChannelRef& channel, const std::string& token,
             const CallHandlePtr& call, std::shared_ptr<const Message> request) {
    _call = call;
    _channel = channel;
    _request = std::move(request);
    // grpc++ has no default call options: the token goes on every context.
    context.AddMetadata("authorization", token);
    installCancel(call, self);
    _self = std::move(self);
  }

  // The call is over: releases the state (only locals are used after that) and posts the end.
  void end(CallStatus status, std::shared_ptr<const Message> reply) {
    std::shared_ptr<Derived> own = std::move(_self);
    CallHandlePtr handle = _call;
    ChannelRef keep = _channel;
    own.reset();  // may free this state
    handle->postEnd(std::move(status), std::move(reply), std::move(keep));
  }

  template <typename Request>
  const Request& request() const {
    return static_cast<const Request&>(*_request);
  }

  CallHandlePtr _call;

 private:
  std::shared_ptr<Derived> _self;
  ChannelRef _channel;
  std::shared_ptr<const Message> _request;
};

template <typename Request, typename Reply>
using PrepareUnary = std::unique_ptr<grpc::ClientAsyncResponseReader<Reply>> (ServiceStub::*)(
    grpc::ClientContext*, const Request&, grpc::CompletionQueue*);

template <typename Request, typename Reply>
class UnaryCall final : public CallState<UnaryCall<Request, Reply>> {
 public:
  static void start(ServiceStub* stub, const ChannelRef& channel, const std::string& token,
                    const CallHandlePtr& call, std::shared_ptr<const Message> request,
                    PrepareUnary<Request, Reply> prepare) {
    auto state = std::make_shared<UnaryCall>();
    UnaryCall* c = state.get();
    c->begin(std::move(state), channel, token, call, std::move(request));
    c->_reader = (stub->*prepare)(&c->context, c->template request<Request>(), callQueue());
    c->_reader->StartCall();
    c->_reader->Finish(c->_reply.get(), &c->_status, static_cast<Step*>(c));
  }

  void done(bool) override {
    // The status tells how the call ended, whatever the queue says of the operation.
    const bool ok = _status.ok();
    this->end(ok ? CallStatus{} : toStatus(_status), ok ? _reply : nullptr);
  }

 private:
  std::unique_ptr<grpc::ClientAsyncResponseReader<Reply>> _reader;
  std::shared_ptr<Reply> _reply = std::make_shared<Reply>();
  grpc::Status _status;
};

// A stream item read into an arena of its own: the fields and strings of an item of the live
// stream are a few dozen small pieces, made on the queue's thread and dropped on the UI thread
// when the next item has replaced it. In one block that holds the arena's first bytes they cost
// one allocation and one free, where each piece on the heap costs both, cold in the cache.
template <typename Item>
struct ArenaItem {
  static constexpr size_t kFirstBlock = 4096;  // a live item takes about half
  alignas(std::max_align_t) char first[kFirstBlock];
  google::protobuf::Arena arena{first, kFirstBlock};
  Item* item = google::protobuf::Arena::CreateMessage<Item>(&arena);

  // A fresh item to read into, held by its arena.
  static std::shared_ptr<Item> make() {
    auto held = std::make_shared<ArenaItem>();
    Item* item = held->item;
    return std::shared_ptr<Item>(std::move(held), item);
  }
};

template <typename Request, typename Item>
using PrepareStream = std::unique_ptr<grpc::ClientAsyncReader<Item>> (ServiceStub::*)(
    grpc::ClientContext*, const Request&, grpc::CompletionQueue*);

// One operation at a time: the start, then reads until one fails, then the status.
template <typename Request, typename Item>
class StreamCall final : public CallState<StreamCall<Request, Item>> {
 public:
  static void start(ServiceStub* stub, const ChannelRef& channel, const std::string& token,
                    const CallHandlePtr& call, std::shared_ptr<const Message> request,
                    PrepareStream<Request, Item> prepare) {
    auto state = std::make_shared<StreamCall>();
    StreamCall* c = state.get();
    c->begin(std::move(state), channel, token, call, std::move(request));
    c->_reader = (stub->*prepare)(&c->context, c->template request<Request>(), callQueue());
    c->_reader->StartCall(static_cast<Step*>(c));
  }

  void done(bool ok) override {
    switch (_phase) {
      case Phase::reading:
        if (ok) this->_call->postItem(std::exchange(_item, nullptr));
        [[fallthrough]];
      case Phase::starting:
        if (ok) {
          _phase = Phase::reading;
          _item = ArenaItem<Item>::make();
          _reader->Read(_item.get(), static_cast<Step*>(this));
        } else {
          // The stream is over (or never began): its status follows.
          _phase = Phase::finishing;
          _reader->Finish(&_status, static_cast<Step*>(this));
        }
        return;
      case Phase::finishing:
        this->end(toStatus(_status), nullptr);
        return;
    }
  }

 private:
  enum class Phase { starting, reading, finishing };
  Phase _phase = Phase::starting;
  std::unique_ptr<grpc::ClientAsyncReader<Item>> _reader;
  std::shared_ptr<Item> _item;  // being read
  grpc::Status _status;
};

// Unary or stream, as the stub's method for the call says.
template <typename Request, typename Reply>
void startOn(ServiceStub* stub, const ChannelRef& channel, const std::string& token,
             const CallHandlePtr& call, std::shared_ptr<const Message> request,
             PrepareUnary<Request, Reply> prepare) {
  UnaryCall<Request, Reply>::start(stub, channel, token, call, std::move(request), prepare);
}

template <typename Request, typename Item>
void startOn(ServiceStub* stub, const ChannelRef& channel, const std::string& token,
             const CallHandlePtr& call, std::shared_ptr<const Message> request,
             PrepareStream<Request, Item> prepare) {
  StreamCall<Request, Item>::start(stub, channel, token, call, std::move(request), prepare);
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
  _channel.reset();
}

GrpcConnection::~GrpcConnection() = default;

void GrpcConnection::startCall(const CallHandlePtr& call, std::shared_ptr<const Message> request) {
  if (!_stub) {
    call->postEnd(CallStatus{kStatusCancelled, QStringLiteral("connection terminated")});
    return;
  }
  using S = ServiceStub;
  S* a = _stub->stub.get();
  const std::string& t = _token;
  auto r = std::move(request);
  switch (call->method()) {
#define TESSARD_START_CASE(Name, ...)                                                              \
  case TessardMethod::Name: return startOn(a, _channel, t, call, r, &S::PrepareAsync##Name);
    TESSARD_CALLS(TESSARD_START_CASE)
#undef TESSARD_START_CASE
  }
  call->postEnd(CallStatus{12, QStringLiteral("method not known to this app")});
}

}  // namespace tessard::app

// The library's entries, which app.so looks up when it loads it (app/core/grpc_transport.h).
extern "C" __attribute__((visibility("default"))) void tessard_grpc_start() {
  tessard::app::callQueue();
  // A channel is lazy: made and dropped it connects nowhere, but its making starts what every
  // channel shares.
  (void)tessard::app::makeServiceChannel(1);
}

extern "C" __attribute__((visibility("default"))) void tessard_grpc_connect(
    int port, const QString* token, std::shared_ptr<tessard::app::TessardConnection>* out) {
  *out = std::make_shared<tessard::app::GrpcConnection>(port, *token);
}
