// The connection's requests, its delivery rules and terminate, on the scripted fake.
#include "app/core/fake_connection.h"
#include "app/tests/support/wait.h"

#include <QCoreApplication>
#include <QObject>
#include <QTest>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/text_format.h>
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include <numeric>
#include <string>
#include <vector>

namespace tessard::app {
namespace {

using google::protobuf::util::MessageDifferencer;

// One pass over the events that are already posted. The negative checks need it: a callback that
// must not run can't be waited for, so the test gives queued deliveries their chance and then
// looks.
void drain() { QCoreApplication::processEvents(); }

// The text is the code's name, a colon and the message. The edges are code 0, which keeps the
// separator after an empty message, and 17, one past the last gRPC code, which falls back to
// UNKNOWN.
TEST(GrpcErrorText, NamesTheCode) {
  struct Case { int code; const char* message; const char* text; };
  const Case cases[] = {
      {16, "invalid or missing token", "UNAUTHENTICATED: invalid or missing token"},
      {14, "failed to connect to all addresses", "UNAVAILABLE: failed to connect to all addresses"},
      {9, "device is not connected", "FAILED_PRECONDITION: device is not connected"},
      {5, "unknown model 'x'", "NOT_FOUND: unknown model 'x'"},
      {0, "", "OK: "},
      {17, "odd", "UNKNOWN: odd"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(grpcErrorText({c.code, QString::fromUtf8(c.message)}), QString::fromUtf8(c.text))
        << c.code;
  }
}

// The methods are the service's, in its order: a call added to the .proto but not to the list,
// or moved, would otherwise reach the service under another call's name.
TEST(TessardMethods, FollowTheServiceDescriptor) {
  // The pool knows the service only when the code generated from the .proto is linked in;
  // otherwise the result is null and nothing below could be read.
  const google::protobuf::ServiceDescriptor* service =
      google::protobuf::DescriptorPool::generated_pool()->FindServiceByName("tessard.v1.Tessard");
  ASSERT_NE(service, nullptr);
  // Checked before the loop and fatal, so that each index cast to TessardMethod below has an entry
  // in the list.
  ASSERT_EQ(kTessardMethodCount, service->method_count());
  for (int i = 0; i < service->method_count(); ++i) {
    const google::protobuf::MethodDescriptor* m = service->method(i);
    // The enum's value is the method's index in the descriptor, so a swap of two entries shows up
    // as two wrong names.
    const auto method = static_cast<TessardMethod>(i);
    EXPECT_EQ(methodName(method), m->name());
    EXPECT_EQ(isStreaming(method), m->server_streaming()) << m->name();
  }
}

// Each method builds the request of its operation.
TEST(TessardConnectionRequests, EachMethodSendsItsRequest) {
  FakeConnection fake;
  QObject receiver;
  v1::DeviceConfig config;
  config.mutable_wheel_hub()->set_mode(3);

  // Compares the latest call of a method with a request written as text. An ASSERT in a lambda
  // returns from the lambda only, so a missing call is reported and the remaining methods are
  // still tried.
  auto expect = [&](TessardMethod method, const std::string& textProto) {
    FakeCall* call = fake.lastCall(method);
    ASSERT_NE(call, nullptr) << methodName(method);
    // New() makes an empty message of the request's own type, which lets this one lambda serve
    // every request type.
    std::unique_ptr<google::protobuf::Message> want(call->request().New());
    ASSERT_TRUE(google::protobuf::TextFormat::ParseFromString(textProto, want.get())) << textProto;
    EXPECT_TRUE(MessageDifferencer::Equals(*want, call->request()))
        << methodName(method) << ": " << call->request().ShortDebugString();
  };
  // Generic, so one empty callback fits each reply type. The replies don't matter here: no event
  // pass runs between a call and its check, so the request must be on record when the method
  // returns.
  auto ignoreReply = [](const auto&) {};
  auto ignoreItem = [](auto) {};
  auto ignoreEnd = [](const CallStatus&) {};

  fake.getInfo(&receiver, ignoreReply);
  expect(TessardMethod::GetInfo, "");
  // The page is not an argument: the connection fills in "app" itself.
  fake.subscribe(&receiver, ignoreItem);
  expect(TessardMethod::Subscribe, R"(page: "app")");
  fake.getConfig("pedals-v2", &receiver, ignoreReply);
  expect(TessardMethod::GetConfig, R"(model_id: "pedals-v2")");
  // The overload without the flag saves; the next call passes false to the other overload to get
  // the opposite.
  fake.applyConfig("hub", config, &receiver, ignoreReply);
  expect(TessardMethod::ApplyConfig,
         R"(model_id: "hub" config { wheel_hub { mode: 3 } } save: true)");
  fake.applyConfig("hub", config, false, &receiver, ignoreReply);
  expect(TessardMethod::ApplyConfig,
         R"(model_id: "hub" config { wheel_hub { mode: 3 } } save: false)");
  fake.listProfiles("bb", &receiver, ignoreReply);
  expect(TessardMethod::ListProfiles, R"(model_id: "bb")");
  // The name goes out as UTF-8: U+00FC becomes the two bytes written below in octal, 303 274. That
  // expected text is an ordinary literal because a raw one would not read the escapes.
  fake.loadProfile("bb", QString::fromUtf8("3-Rennen \u00fc"), &receiver, ignoreReply);
  expect(TessardMethod::LoadProfile, "model_id: \"bb\" name: \"3-Rennen \303\274\"");
  fake.saveProfile("bb", "Race", config, &receiver, ignoreReply);
  expect(TessardMethod::SaveProfile,
         R"(model_id: "bb" name: "Race" config { wheel_hub { mode: 3 } })");
  fake.deleteProfile("bb", "Race", &receiver, ignoreReply);
  expect(TessardMethod::DeleteProfile, R"(model_id: "bb" name: "Race")");
  // The caller gives just channel and frequency; amplitude 100 and 2000 ms are the connection's
  // own values.
  fake.testHaptics("hx", 2, 300, &receiver, ignoreReply);
  expect(TessardMethod::TestHaptics,
         R"(model_id: "hx" channel: 2 frequency: 300 amplitude: 100 duration_ms: 2000)");
  // A duration of 0 goes out as 0, with no default put in its place.
  fake.testLeds("led", 1, 4, 0, &receiver, ignoreReply);
  expect(TessardMethod::TestLeds, R"(model_id: "led" port: 1 pattern: 4 duration_ms: 0)");
  fake.startCalibration("p", &receiver, ignoreReply);
  expect(TessardMethod::StartCalibration, R"(model_id: "p")");
  fake.stopCalibration("p", &receiver, ignoreReply);
  expect(TessardMethod::StopCalibration, R"(model_id: "p")");
  fake.checkForUpdate(&receiver, ignoreReply);
  expect(TessardMethod::CheckForUpdate, "");
  fake.downloadUpdate(&receiver, ignoreItem, ignoreEnd);
  expect(TessardMethod::DownloadUpdate, "");
  fake.applyUpdate(&receiver, ignoreReply);
  expect(TessardMethod::ApplyUpdate, "");
  fake.checkDeviceFirmware(&receiver, ignoreReply);
  expect(TessardMethod::CheckDeviceFirmware, "");
  fake.startDeviceFirmwareUpdate("hb", &receiver, ignoreItem, ignoreEnd);
  expect(TessardMethod::StartDeviceFirmwareUpdate, R"(model_id: "hb")");
  fake.getDeviceAccessStatus(&receiver, ignoreReply);
  expect(TessardMethod::GetDeviceAccessStatus, "");
  fake.enableDeviceAccess(&receiver, ignoreReply);
  expect(TessardMethod::EnableDeviceAccess, "");
  // One call per line above, with ApplyConfig counted twice for its two overloads; a method that
  // sent a second request would raise the total.
  EXPECT_EQ(fake.calls().size(), 20u);
}

// save = false is set explicitly, so it is on the wire even though it is the default.
TEST(TessardConnectionRequests, UnsavedApplyIsStillAnExplicitField) {
  FakeConnection fake;
  QObject receiver;
  fake.applyConfig("p", v1::DeviceConfig(), false, &receiver, [](const auto&) {});
  const auto& request = fake.lastRequest<v1::ApplyConfigRequest>(TessardMethod::ApplyConfig);
  EXPECT_FALSE(request.save());
  EXPECT_TRUE(request.has_config());
}

// The reply is scripted before the call, so it could be given at once. It must still wait for the
// event loop, which lets a caller store the returned handle before its callback runs.
TEST(TessardConnectionDelivery, RepliesArriveLaterOnTheEventLoop) {
  FakeConnection fake;
  QObject receiver;
  v1::GetInfoResponse info;
  info.set_daemon_version("3.1.4");
  info.set_protocol_version(10);
  fake.setReply(TessardMethod::GetInfo, info);
  std::optional<CallResult<v1::GetInfoResponse>> got;
  fake.getInfo(&receiver, [&](const CallResult<v1::GetInfoResponse>& r) { got = r; });
  EXPECT_FALSE(got) << "delivered inside the call";
  WAIT_VERIFY(got.has_value());
  ASSERT_TRUE(got->ok());
  EXPECT_EQ(got->value().daemon_version(), "3.1.4");
  EXPECT_EQ(got->value().protocol_version(), 10u);
}

// The result keeps the raw code beside the text made from it, so a caller can branch on 16 without
// parsing the words.
TEST(TessardConnectionDelivery, FailureCarriesStatusAndText) {
  FakeConnection fake;
  QObject receiver;
  fake.setFailure(TessardMethod::GetConfig, {16, "invalid or missing token"});
  std::optional<CallResult<v1::ConfigReply>> got;
  fake.getConfig("p", &receiver, [&](const CallResult<v1::ConfigReply>& r) { got = r; });
  WAIT_VERIFY(got.has_value());
  EXPECT_FALSE(got->ok());
  EXPECT_EQ(got->status().code, 16);
  EXPECT_EQ(got->errorText(), "UNAUTHENTICATED: invalid or missing token");
}

// Nothing is scripted for ApplyConfig, so the call stays open through an event pass until the test
// answers it.
TEST(TessardConnectionDelivery, HeldCallAnsweredByTheTest) {
  FakeConnection fake;
  QObject receiver;
  std::optional<CallResult<v1::CommandReply>> got;
  fake.applyConfig("p", v1::DeviceConfig(), &receiver,
                   [&](const CallResult<v1::CommandReply>& r) { got = r; });
  drain();
  EXPECT_FALSE(got);
  v1::CommandReply reply;
  reply.set_error("missing or invalid config");
  fake.lastCall(TessardMethod::ApplyConfig)->answer(reply);
  WAIT_VERIFY(got.has_value());
  // A refusal by the service is still a call that succeeded: ok() speaks for the call, error() for
  // the operation. Callers have to look at both.
  ASSERT_TRUE(got->ok());
  EXPECT_EQ(got->value().error(), "missing or invalid config");
}

TEST(TessardConnectionDelivery, NothingReachesAReceiverThatIsGone) {
  FakeConnection fake;
  bool called = false;
  auto receiver = std::make_unique<QObject>();
  fake.getConfig("p", receiver.get(), [&](const auto&) { called = true; });
  bool itemSeen = false;
  fake.subscribe(receiver.get(), [&](auto) { itemSeen = true; });
  // The receiver goes while both calls are open; the answer and the item come only afterwards and
  // must find nobody to call.
  receiver.reset();
  fake.lastCall(TessardMethod::GetConfig)->answer(v1::ConfigReply());
  FakeCall* sub = fake.lastCall(TessardMethod::Subscribe);
  sub->push(v1::DeviceUpdate());
  drain();
  // A second pass, for anything the first one may itself have posted.
  drain();
  EXPECT_FALSE(called);
  EXPECT_FALSE(itemSeen);
  // A stream nobody listens to is stopped.
  EXPECT_TRUE(sub->isCancelled());
}

// The stream stops when its receiver goes, even with no item in sight; a unary call runs on.
TEST(TessardConnectionDelivery, ReceiverGoneCancelsStreamsButNotUnaryCalls) {
  FakeConnection fake;
  auto receiver = std::make_unique<QObject>();
  fake.startDeviceFirmwareUpdate("hb", receiver.get(), [](auto) {}, [](const CallStatus&) {});
  fake.saveProfile("p", "Race", v1::DeviceConfig(), receiver.get(), [](const auto&) {});
  // No event pass follows, so the stream has to be cancelled by the receiver's destruction itself
  // and not by a later delivery that finds it gone.
  receiver.reset();
  EXPECT_TRUE(fake.lastCall(TessardMethod::StartDeviceFirmwareUpdate)->isCancelled());
  EXPECT_FALSE(fake.lastCall(TessardMethod::SaveProfile)->isCancelled());
}

TEST(TessardConnectionDelivery, StreamItemsInOrderThenTheEnd) {
  FakeConnection fake;
  QObject receiver;
  std::vector<v1::FirmwareProgress::Stage> stages;
  std::optional<CallStatus> end;
  fake.startDeviceFirmwareUpdate(
      "hb", &receiver,
      [&](std::shared_ptr<const v1::FirmwareProgress> p) { stages.push_back(p->stage()); },
      [&](const CallStatus& s) { end = s; });
  FakeCall* call = fake.lastCall(TessardMethod::StartDeviceFirmwareUpdate);
  for (auto stage : {v1::FirmwareProgress::CHECKING, v1::FirmwareProgress::FLASHING,
                     v1::FirmwareProgress::SUCCESS}) {
    v1::FirmwareProgress p;
    p.set_stage(stage);
    call->push(p);
  }
  call->end();
  // Waiting for the end is enough: it comes after the items, so the list of stages is complete by
  // then.
  WAIT_VERIFY(end.has_value());
  EXPECT_TRUE(end->ok());
  // The extra parentheses keep the macro from splitting the braced list at its commas.
  EXPECT_EQ(stages, (std::vector{v1::FirmwareProgress::CHECKING, v1::FirmwareProgress::FLASHING,
                                 v1::FirmwareProgress::SUCCESS}));
}

// Items already queued when the caller cancels are not delivered, nor is the end.
TEST(TessardConnectionDelivery, CancelledStreamDeliversNothingMore) {
  FakeConnection fake;
  QObject receiver;
  int items = 0;
  bool ended = false;
  auto handle = fake.subscribe(
      &receiver, [&](auto) { ++items; }, [&](const CallStatus&) { ended = true; });
  FakeCall* call = fake.lastCall(TessardMethod::Subscribe);
  call->push(v1::DeviceUpdate());
  // The first item proves that the stream delivers; without it, a count that stays put would prove
  // nothing.
  WAIT_COMPARE(items, 1);
  call->push(v1::DeviceUpdate());
  call->push(v1::DeviceUpdate());
  bool finished = false;
  // The cancel has a callback of its own, which tells that the call is wound up. It is separate
  // from the stream's end callback, which must stay silent.
  handle->cancel([&] { finished = true; });
  EXPECT_TRUE(call->isCancelled());
  WAIT_VERIFY(finished);
  drain();
  EXPECT_EQ(items, 1);
  EXPECT_FALSE(ended);
}

// Cancelling from inside the item callback stops the rest of the batch.
TEST(TessardConnectionDelivery, CancelInsideTheItemCallback) {
  FakeConnection fake;
  QObject receiver;
  int items = 0;
  // Declared before the callback that captures it by reference. That works because items come
  // later on the event loop, when subscribe has returned and the handle is set.
  CallHandlePtr handle;
  handle = fake.subscribe(&receiver, [&](auto) {
    ++items;
    handle->cancel();
  });
  FakeCall* call = fake.lastCall(TessardMethod::Subscribe);
  call->push(v1::DeviceUpdate());
  call->push(v1::DeviceUpdate());
  // Both items were queued together, so once the call is finished the second has had its turn and
  // been dropped.
  WAIT_VERIFY(handle->isFinished());
  EXPECT_EQ(items, 1);
}

// Item k of a test stream: one device named "k".
v1::DeviceUpdate numbered(int k) {
  v1::DeviceUpdate u;
  u.add_devices()->set_model_id(std::to_string(k));
  return u;
}

// Held, a stream's items wait to be taken, and come in their order whichever way they come:
// taken, released, before the end, or past the most that may wait.
TEST(TessardConnectionDelivery, HeldItemsWaitToBeTakenAndKeepTheirOrder) {
  FakeConnection fake;
  QObject receiver;
  std::vector<int> got;  // -1: the end
  auto handle = fake.subscribe(
      &receiver,
      [&](std::shared_ptr<const v1::DeviceUpdate> u) {
        got.push_back(std::stoi(u->devices(0).model_id()));
      },
      [&](const CallStatus&) { got.push_back(-1); });
  FakeCall* call = fake.lastCall(TessardMethod::Subscribe);
  int next = 0;
  // The numbering runs on through the whole test, so at each step the full expected sequence is
  // upTo(next).
  auto push = [&](int n) {
    for (int i = 0; i < n; ++i) call->push(numbered(next++));
  };
  // The numbers from 0 up to but not including n: upTo(3) is 0, 1, 2.
  auto upTo = [](int n) {
    std::vector<int> v(static_cast<size_t>(n));
    std::iota(v.begin(), v.end(), 0);
    return v;
  };

  push(1);
  WAIT_COMPARE(got.size(), size_t{1});
  handle->holdItems(true);
  push(2);
  drain();
  EXPECT_EQ(got, upTo(1)) << "held items wait";
  // Taking delivers inside the call: items 1 and 2 are checked right after it with no event pass.
  handle->takeItems();
  EXPECT_EQ(got, upTo(3));

  push(2);
  // Ending the hold brings items 3 and 4 without a take.
  handle->holdItems(false);
  WAIT_COMPARE(got.size(), size_t{5});
  EXPECT_EQ(got, upTo(5));

  handle->holdItems(true);
  // Fills the hold to its limit. With a limit of 4, say, items 5 to 8 would wait here and item 9
  // would bring 5 to 9 together, 10 in all, which is the 6 + kMostHeld awaited below.
  push(static_cast<int>(CallHandle::kMostHeld));
  drain();
  EXPECT_EQ(got.size(), size_t{5}) << "up to the most held wait";
  push(1);
  WAIT_COMPARE(got.size(), 6 + CallHandle::kMostHeld);
  EXPECT_EQ(got, upTo(next)) << "one more comes with all before it";

  // The hold is not lifted before the end, so the end itself has to bring these two first; the -1
  // in last place shows the order.
  push(2);
  call->end();
  WAIT_VERIFY(handle->isFinished());
  std::vector<int> want = upTo(next);
  want.push_back(-1);
  EXPECT_EQ(got, want) << "the held items, then the end";
}

// Held items of a call cancelled meanwhile are never delivered, taken or not.
TEST(TessardConnectionDelivery, HeldItemsOfACancelledCallNeverCome) {
  FakeConnection fake;
  QObject receiver;
  int items = 0;
  auto handle = fake.subscribe(&receiver, [&](auto) { ++items; });
  FakeCall* call = fake.lastCall(TessardMethod::Subscribe);
  handle->holdItems(true);
  call->push(v1::DeviceUpdate());
  call->push(v1::DeviceUpdate());
  bool finished = false;
  // Cancelled before the take and the release, the two ways by which held items would otherwise
  // come out.
  handle->cancel([&] { finished = true; });
  handle->takeItems();
  handle->holdItems(false);
  WAIT_VERIFY(finished);
  drain();
  EXPECT_EQ(items, 0);
}

TEST(TessardConnectionTerminate, CancelsLiveCallsThenCloses) {
  FakeConnection fake;
  QObject receiver;
  bool unaryDelivered = false;
  int items = 0;
  fake.getInfo(&receiver, [&](const auto&) { unaryDelivered = true; });
  fake.subscribe(&receiver, [&](auto) { ++items; });
  // Queued but not delivered when terminate is called, so it must be dropped along with the open
  // reply.
  fake.lastCall(TessardMethod::Subscribe)->push(v1::DeviceUpdate());
  bool done = false;
  fake.terminate([&] { done = true; });
  // The calls are cancelled inside terminate, but its callback comes later, when the connection
  // has closed.
  EXPECT_FALSE(done);
  EXPECT_TRUE(fake.lastCall(TessardMethod::GetInfo)->isCancelled());
  EXPECT_TRUE(fake.lastCall(TessardMethod::Subscribe)->isCancelled());
  WAIT_VERIFY(done);
  EXPECT_TRUE(fake.isClosed());
  EXPECT_FALSE(unaryDelivered);
  EXPECT_EQ(items, 0);

  // A call after the end fails at once rather than hanging.
  std::optional<CallResult<v1::GetInfoResponse>> late;
  fake.getInfo(&receiver, [&](const CallResult<v1::GetInfoResponse>& r) { late = r; });
  WAIT_VERIFY(late.has_value());
  EXPECT_EQ(late->errorText(), "CANCELLED: connection terminated");
  // The late call is refused before it is started: the fake still counts only the first one.
  EXPECT_EQ(fake.callCount(TessardMethod::GetInfo), 1);
}

// With no call to wait for, the callback must still come, and a second terminate must answer its
// own caller and not just the first.
TEST(TessardConnectionTerminate, CompletesWithNothingRunningAndWhenCalledTwice) {
  FakeConnection fake;
  int done = 0;
  fake.terminate([&] { ++done; });
  fake.terminate([&] { ++done; });
  WAIT_COMPARE(done, 2);
  EXPECT_TRUE(fake.isClosed());
}

}  // namespace
}  // namespace tessard::app
