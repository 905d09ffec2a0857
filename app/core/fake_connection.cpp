/*
 * Plays scripted answers to calls and keeps a FakeCall for each one, so a test can inspect
 * requests and drive calls by hand. startCall records the call, hooks up its cancel, then runs the
 * method's script through the same answer, fail, push and end that a test uses. The _ended flag
 * lets one end through per call and drops whatever is sent after it. A script is read when a call
 * starts, so changing it leaves earlier calls as they were.
 */
#include "app/core/fake_connection.h"

#include <stdexcept>

namespace tessard::app {

namespace {
// New() gives an empty message of m's runtime type, so the copy works through the base class and
// the caller may change or drop m afterwards.
std::shared_ptr<const google::protobuf::Message> clone(const google::protobuf::Message& m) {
  std::shared_ptr<google::protobuf::Message> copy(m.New());
  copy->CopyFrom(m);
  return copy;
}
}  // namespace

FakeCall::FakeCall(CallHandlePtr call, std::shared_ptr<const Message> request)
    : _call(std::move(call)), _request(std::move(request)) {}

void FakeCall::answer(const Message& reply) {
  if (_ended) return;
  _ended = true;
  _call->postEnd(CallStatus{}, clone(reply));
}

void FakeCall::fail(int code, const QString& message) {
  if (_ended) return;
  _ended = true;
  _call->postEnd(CallStatus{code, message});
}

void FakeCall::push(const Message& item) {
  if (_ended) return;
  _call->postItem(clone(item));
}

void FakeCall::end(const CallStatus& status) {
  if (_ended) return;
  _ended = true;
  _call->postEnd(status);
}

void FakeCall::onCancelled() {
  // Set even when the call has already ended, so isCancelled() still reports a late cancel
  // although no second end is posted.
  _cancelled = true;
  if (_ended) return;
  // As a real transport does: a cancelled call still ends underneath.
  _ended = true;
  _call->postEnd(CallStatus{kStatusCancelled, QStringLiteral("Cancelled")});
}

void FakeConnection::setHold(TessardMethod method) { _scripts[method] = Script{}; }

void FakeConnection::setReply(TessardMethod method, const Message& reply) {
  Script s;
  s.kind = Script::Kind::reply;
  s.reply = clone(reply);
  _scripts[method] = s;
}

void FakeConnection::setFailure(TessardMethod method, const CallStatus& status) {
  Script s;
  s.kind = Script::Kind::failure;
  s.status = status;
  _scripts[method] = s;
}

void FakeConnection::setStream(TessardMethod method,
                               const std::vector<std::shared_ptr<const Message>>& items,
                               std::optional<CallStatus> end) {
  Script s;
  s.kind = Script::Kind::stream;
  s.items = items;
  s.end = std::move(end);
  _scripts[method] = s;
}

std::vector<FakeCall*> FakeConnection::callsOf(TessardMethod method) const {
  std::vector<FakeCall*> out;
  for (const auto& c : _calls) {
    if (c->method() == method) out.push_back(c.get());
  }
  return out;
}

int FakeConnection::callCount(TessardMethod method) const {
  return static_cast<int>(callsOf(method).size());
}

// The shared pointer returned by heldCall is gone after this line; _calls keeps the object alive,
// so the raw pointer holds until clearCalls().
FakeCall* FakeConnection::lastCall(TessardMethod method) const { return heldCall(method).get(); }

std::shared_ptr<FakeCall> FakeConnection::heldCall(TessardMethod method) const {
  for (auto it = _calls.rbegin(); it != _calls.rend(); ++it)
    if ((*it)->method() == method) return *it;
  return nullptr;
}

int FakeConnection::openStreams(TessardMethod method) const {
  int n = 0;
  for (FakeCall* c : callsOf(method)) n += c->isEnded() ? 0 : 1;
  return n;
}

void FakeConnection::startCall(const CallHandlePtr& call, std::shared_ptr<const Message> request) {
  auto fake = std::make_shared<FakeCall>(call, std::move(request));
  _calls.push_back(fake);
  // The FakeCall owns the call handle, so a strong capture in the handle's cancel function could
  // keep both alive in a cycle.
  std::weak_ptr<FakeCall> weak = fake;
  call->setTransportCancel([weak] {
    if (auto f = weak.lock()) f->onCancelled();
  });
  // operator[] adds a default Script for a method never set, and its kind is hold.
  const Script& script = _scripts[call->method()];
  switch (script.kind) {
    case Script::Kind::hold:
      break;
    case Script::Kind::reply:
      fake->answer(*script.reply);
      break;
    case Script::Kind::failure:
      fake->fail(script.status);
      break;
    case Script::Kind::stream:
      for (const auto& item : script.items) fake->push(*item);
      // Without an end the call stays open, counts in openStreams and takes further items from the
      // test.
      if (script.end) fake->end(*script.end);
      break;
  }
}

}  // namespace tessard::app
