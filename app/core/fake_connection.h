#pragma once
// A scripted TessardConnection for tests. Every call is recorded with its request. How a call is
// answered is set per method: held (the default; the test answers it later through its FakeCall),
// answered with a fixed reply, failed with a status, or, for streams, fed a fixed list of items.
// Results are delivered like the real connection's: queued on the UI thread (let the event loop
// run: QCoreApplication::processEvents() or QTRY_*), dropped for a receiver that is gone.
//
//   FakeConnection fake;
//   fake.setReply(TessardMethod::GetConfig, configReply);
//   fake.setFailure(TessardMethod::ListProfiles, {16, "invalid or missing token"});
//   page.load();
//   auto* sub = fake.lastCall(TessardMethod::Subscribe);
//   sub->push(update);                   // one DeviceUpdate to the subscriber
//   EXPECT_EQ(fake.lastRequest<v1::ApplyConfigRequest>(TessardMethod::ApplyConfig).save(), false);

#include "app/core/tessard_connection.h"

#include <map>
#include <optional>
#include <stdexcept>
#include <string>

namespace tessard::app {

class FakeCall {
 public:
  using Message = google::protobuf::Message;
  FakeCall(CallHandlePtr call, std::shared_ptr<const Message> request);

  TessardMethod method() const { return _call->method(); }
  const Message& request() const { return *_request; }
  template <typename T>
  const T& requestAs() const { return dynamic_cast<const T&>(*_request); }

  // The caller (or terminate) cancelled it.
  bool isCancelled() const { return _cancelled; }
  // Answered, failed, ended or cancelled: nothing more can be sent.
  bool isEnded() const { return _ended; }

  // Unary: the reply (of the method's reply type).
  void answer(const Message& reply);
  // Unary or stream: a failed end.
  void fail(int code, const QString& message);
  void fail(const CallStatus& status) { fail(status.code, status.message); }
  // Stream: one item, then (when the test says) the end.
  void push(const Message& item);
  void end(const CallStatus& status = {});

 private:
  friend class FakeConnection;
  void onCancelled();

  CallHandlePtr _call;
  std::shared_ptr<const Message> _request;
  bool _cancelled = false;
  bool _ended = false;
};

class FakeConnection : public TessardConnection {
 public:
  using Message = google::protobuf::Message;

  // How later calls of `method` are answered (each replaces the method's earlier setting).
  void setHold(TessardMethod method);
  void setReply(TessardMethod method, const Message& reply);
  void setFailure(TessardMethod method, const CallStatus& status);
  // Streams: each call gets these items, then `end` (no end: the stream stays open).
  void setStream(TessardMethod method, const std::vector<std::shared_ptr<const Message>>& items,
                 std::optional<CallStatus> end = CallStatus{});

  // Every call in the order made.
  const std::vector<std::shared_ptr<FakeCall>>& calls() const { return _calls; }
  std::vector<FakeCall*> callsOf(TessardMethod method) const;
  int callCount(TessardMethod method) const;
  // The newest call of `method`, or nullptr.
  FakeCall* lastCall(TessardMethod method) const;
  // The same call shared, for a test that keeps it across clearCalls().
  std::shared_ptr<FakeCall> heldCall(TessardMethod method) const;
  // The newest call's request (fails the test by exception when there is none or of another type).
  template <typename T>
  const T& lastRequest(TessardMethod method) const {
    FakeCall* call = lastCall(method);
    if (!call) throw std::runtime_error(std::string("no call of ") + methodName(method));
    return call->requestAs<T>();
  }
  // Streams still open (not ended, not cancelled).
  int openStreams(TessardMethod method) const;
  void clearCalls() { _calls.clear(); }

  // terminate() has closed the transport.
  bool isClosed() const { return _closed; }

 protected:
  void startCall(const CallHandlePtr& call, std::shared_ptr<const Message> request) override;
  void closeTransport() override { _closed = true; }

 private:
  struct Script {
    enum class Kind { hold, reply, failure, stream } kind = Kind::hold;
    std::shared_ptr<const Message> reply;
    CallStatus status;
    std::vector<std::shared_ptr<const Message>> items;
    std::optional<CallStatus> end;
  };
  std::map<TessardMethod, Script> _scripts;
  std::vector<std::shared_ptr<FakeCall>> _calls;
  bool _closed = false;
};

}  // namespace tessard::app
