// The grpc++ connection against a small in-process server of the same schema.
#include "app/grpc/grpc_connection.h"

#include "app/tests/support/wait.h"
#include "proto/tessard.grpc.pb.h"

#include <QCoreApplication>
#include <QObject>
#include <QTest>
#include <QThread>

#include <arpa/inet.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <thread>

namespace tessard::app {
namespace {

// The service compares the whole authorization value with this, so the connection must send the
// bare token with no scheme word before it.
constexpr char kToken[] = "Ab3dEf6hIj9lMn2pQr5tUv8xYz1bCd4f";

// Answers as the service does: the token first, then GetInfo, an endless Subscribe and a
// GetConfig that waits until the client gives up.
class TestService final : public v1::Tessard::Service {
 public:
  // The counters are atomic because the handlers change them on grpc's threads while the test
  // polls them from its own. The plain members below need the mutex for the same reason.
  std::atomic<int> subscribeCancelled{0};
  std::atomic<int> configCancelled{0};
  std::atomic<int> streamsOpen{0};
  std::atomic<int> written{0};
  std::mutex mutex;
  std::vector<std::string> tokens;       // as seen, per call
  std::string subscribedPage;
  // Starts as true so that a false sent by the client shows as a change.
  bool savedFlag = true;
  bool sawSaveField = false;

  // Notes the token before judging it, so refused calls are on record too. A call without the
  // header is noted as an empty string and refused like a wrong token.
  grpc::Status check(grpc::ServerContext* context) {
    auto it = context->client_metadata().find("authorization");
    // Metadata values are views without a terminating zero, so the string is built from pointer
    // and length.
    std::string token = it == context->client_metadata().end()
                            ? ""
                            : std::string(it->second.data(), it->second.size());
    {
      std::lock_guard lock(mutex);
      tokens.push_back(token);
    }
    if (token != kToken)
      return grpc::Status(grpc::StatusCode::UNAUTHENTICATED, "invalid or missing token");
    return grpc::Status::OK;
  }

  grpc::Status GetInfo(grpc::ServerContext* context, const v1::GetInfoRequest*,
                       v1::GetInfoResponse* reply) override {
    if (auto s = check(context); !s.ok()) return s;
    reply->set_daemon_version("3.1.4");
    reply->set_protocol_version(10);
    return grpc::Status::OK;
  }

  grpc::Status ApplyConfig(grpc::ServerContext* context, const v1::ApplyConfigRequest* request,
                           v1::CommandReply* reply) override {
    if (auto s = check(context); !s.ok()) return s;
    std::lock_guard lock(mutex);
    savedFlag = request->save();
    reply->set_ok(true);
    return grpc::Status::OK;
  }

  grpc::Status GetConfig(grpc::ServerContext* context, const v1::DeviceRef*,
                         v1::ConfigReply*) override {
    if (auto s = check(context); !s.ok()) return s;
    while (!context->IsCancelled()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // Reached only by a call that passed the token check and was then cancelled, so a refused call
    // never counts here.
    ++configCancelled;
    return grpc::Status::CANCELLED;
  }

  grpc::Status Subscribe(grpc::ServerContext* context, const v1::SubscribeRequest* request,
                         grpc::ServerWriter<v1::DeviceUpdate>* writer) override {
    if (auto s = check(context); !s.ok()) return s;
    {
      std::lock_guard lock(mutex);
      subscribedPage = request->page();
    }
    ++streamsOpen;
    uint64_t tick = 0;
    while (!context->IsCancelled()) {
      v1::DeviceUpdate update;
      // Each stream counts from 1 without gaps, so the item at index i carries tick i + 1. The
      // order check in the held-items test rests on this.
      update.set_tick(++tick);
      // Write returns false once the stream is broken. Leaving by break instead of return still
      // lets the two counters below be updated.
      if (!writer->Write(update)) break;
      // Counts what the service has written, which can run ahead of what the client has delivered.
      ++written;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    --streamsOpen;
    ++subscribeCancelled;
    return grpc::Status::OK;
  }

  // Ends at once, without an item.
  grpc::Status StartDeviceFirmwareUpdate(grpc::ServerContext* context,
                                         const v1::StartDeviceFirmwareUpdateRequest*,
                                         grpc::ServerWriter<v1::FirmwareProgress>*) override {
    // With the right token this is an OK status and no item, which gives the client an empty but
    // successful stream.
    return check(context);
  }

  grpc::Status DownloadUpdate(grpc::ServerContext* context, const v1::StartUpdateRequest*,
                              grpc::ServerWriter<v1::UpdateProgress>* writer) override {
    if (auto s = check(context); !s.ok()) return s;
    v1::UpdateProgress p;
    // The error is only a stage inside the item. The call itself still ends with OK, so a client
    // must not mix up the two.
    p.set_stage(v1::UpdateProgress::ERROR);
    p.set_message("Already up to date");
    writer->Write(p);
    return grpc::Status::OK;
  }
};

// Gives each test its own service and server, so counters and recorded tokens start fresh. The
// server listens on loopback only.
class GrpcConnectionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    grpc::ServerBuilder builder;
    // Port 0 lets the system choose a free port, so parallel runs do not collide. BuildAndStart
    // writes the chosen number to _port, which is why it is checked only afterwards.
    builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &_port);
    builder.RegisterService(&_service);
    _server = builder.BuildAndStart();
    ASSERT_TRUE(_server);
    ASSERT_GT(_port, 0);
  }
  // A deadline of now cancels calls still open at once. Without a deadline, Shutdown would wait
  // for handlers such as Subscribe that end only when cancelled.
  void TearDown() override { _server->Shutdown(std::chrono::system_clock::now()); }

  // Terminates and waits, so no call outlives the test's server.
  static void finish(GrpcConnection& connection) {
    bool done = false;
    connection.terminate([&] { done = true; });
    WAIT_VERIFY_WITH_TIMEOUT(done, 10000);
  }

  // Declared before the server, and so destroyed after it: the builder was given only a pointer to
  // the service, which must outlive the server.
  TestService _service;
  std::unique_ptr<grpc::Server> _server;
  int _port = 0;
};

TEST_F(GrpcConnectionTest, UnaryReplyOnTheUiThreadWithTheToken) {
  GrpcConnection connection(_port, kToken);
  QObject receiver;
  std::optional<CallResult<v1::GetInfoResponse>> got;
  bool onUiThread = false;
  connection.getInfo(&receiver, [&](const CallResult<v1::GetInfoResponse>& r) {
    // Only recorded here and checked after the wait, so that a reply on the wrong thread shows as
    // a failed expectation in the test body.
    onUiThread = QThread::currentThread() == QCoreApplication::instance()->thread();
    got = r;
  });
  WAIT_VERIFY_WITH_TIMEOUT(got.has_value(), 10000);
  ASSERT_TRUE(got->ok()) << got->errorText().toStdString();
  EXPECT_EQ(got->value().daemon_version(), "3.1.4");
  EXPECT_EQ(got->value().protocol_version(), 10u);
  EXPECT_TRUE(onUiThread);
  std::lock_guard lock(_service.mutex);
  // Comparing the whole list also proves that the one call reached the service exactly once.
  EXPECT_EQ(_service.tokens, std::vector<std::string>{kToken});
  finish(connection);
}

TEST_F(GrpcConnectionTest, WrongTokenIsUnauthenticated) {
  GrpcConnection connection(_port, "wrong");
  QObject receiver;
  std::optional<CallResult<v1::GetInfoResponse>> got;
  connection.getInfo(&receiver, [&](const CallResult<v1::GetInfoResponse>& r) { got = r; });
  WAIT_VERIFY_WITH_TIMEOUT(got.has_value(), 10000);
  EXPECT_FALSE(got->ok());
  // The text is the status code's name, a colon and the service's own message.
  EXPECT_EQ(got->errorText(), "UNAUTHENTICATED: invalid or missing token");

  // Streams carry the token too and fail the same way.
  std::optional<CallStatus> end;
  connection.subscribe(&receiver, [](auto) {}, [&](const CallStatus& s) { end = s; });
  WAIT_VERIFY_WITH_TIMEOUT(end.has_value(), 10000);
  EXPECT_EQ(grpcErrorText(*end), "UNAUTHENTICATED: invalid or missing token");
  finish(connection);
}

// A proxy set for the user's other programs must not carry the loopback call.
TEST_F(GrpcConnectionTest, ProxyVariablesAreNotUsed) {
  const QByteArray names[] = {"http_proxy", "https_proxy", "grpc_proxy", "no_proxy"};
  // The optional keeps a variable that was unset apart from one set to an empty value, so each is
  // put back as it was.
  std::vector<std::pair<QByteArray, std::optional<QByteArray>>> saved;
  for (const auto& n : names) {
    saved.emplace_back(n, qEnvironmentVariableIsSet(n.constData())
                              ? std::optional(qgetenv(n.constData()))
                              : std::nullopt);
  }
  qputenv("http_proxy", "http://127.0.0.1:9");
  qputenv("https_proxy", "http://127.0.0.1:9");
  qputenv("grpc_proxy", "http://127.0.0.1:9");
  // An inherited no_proxy that lists the loopback address would bypass the proxy, and the test
  // would pass without proving anything.
  qunsetenv("no_proxy");
  {
    // Created after the variables are set and gone before they are restored, so the connection
    // sees the proxy settings for its whole life.
    GrpcConnection connection(_port, kToken);
    QObject receiver;
    std::optional<CallResult<v1::GetInfoResponse>> got;
    connection.getInfo(&receiver, [&](const CallResult<v1::GetInfoResponse>& r) { got = r; });
    WAIT_VERIFY_WITH_TIMEOUT(got.has_value(), 10000);
    EXPECT_TRUE(got->ok()) << got->errorText().toStdString();
    finish(connection);
  }
  for (const auto& [n, v] : saved) {
    if (v) qputenv(n.constData(), *v);
    else qunsetenv(n.constData());
  }
}

TEST_F(GrpcConnectionTest, UnsavedApplyReachesTheServiceAsFalse) {
  GrpcConnection connection(_port, kToken);
  QObject receiver;
  bool done = false;
  // The flag starts as true in the service, so reading false afterwards shows that the explicit
  // argument was sent.
  connection.applyConfig("p", v1::DeviceConfig(), false, &receiver,
                         [&](const auto&) { done = true; });
  WAIT_VERIFY_WITH_TIMEOUT(done, 10000);
  {
    std::lock_guard lock(_service.mutex);
    EXPECT_FALSE(_service.savedFlag);
  }
  done = false;
  // The overload without the flag must save. The service holds false from the first call, so true
  // can only come from this one.
  connection.applyConfig("p", v1::DeviceConfig(), &receiver, [&](const auto&) { done = true; });
  WAIT_VERIFY_WITH_TIMEOUT(done, 10000);
  {
    std::lock_guard lock(_service.mutex);
    EXPECT_TRUE(_service.savedFlag);
  }
  finish(connection);
}

TEST_F(GrpcConnectionTest, RefusedPortFailsTheCall) {
  // A port nobody listens on: bind one, then let it go.
  int freePort = 0;
  {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), len), 0);
    // The address was bound with port 0, so the number the system chose has to be read back. It
    // comes in network byte order: bytes 0x9C 0x40 become 40000 through ntohs.
    ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    freePort = ntohs(addr.sin_port);
    ::close(fd);
  }
  // The fixture's server is still running, but this connection goes to the other port and must
  // report UNAVAILABLE through the normal reply callback.
  GrpcConnection connection(freePort, kToken);
  QObject receiver;
  std::optional<CallResult<v1::GetInfoResponse>> got;
  connection.getInfo(&receiver, [&](const CallResult<v1::GetInfoResponse>& r) { got = r; });
  WAIT_VERIFY_WITH_TIMEOUT(got.has_value(), 20000);
  EXPECT_EQ(got->status().code, kStatusUnavailable) << got->errorText().toStdString();
  finish(connection);
}

TEST_F(GrpcConnectionTest, StreamItemsThenCancelDeliversNothingMore) {
  GrpcConnection connection(_port, kToken);
  QObject receiver;
  int items = 0;
  bool ended = false;
  CallHandlePtr handle = connection.subscribe(
      &receiver, [&](auto) { ++items; }, [&](const CallStatus&) { ended = true; });
  WAIT_VERIFY_WITH_TIMEOUT(items >= 3, 10000);
  {
    std::lock_guard lock(_service.mutex);
    EXPECT_EQ(_service.subscribedPage, "app");
  }
  // Let more items queue up behind the cancel: none of them may arrive.
  const int seen = items;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  // The loop yields without running the event loop, so items stays at seen while the service
  // writes on. With seen at 3 it waits for 13 written items; the deadline keeps a stalled stream
  // from hanging the test.
  while (_service.written.load() < seen + 10 && std::chrono::steady_clock::now() < deadline) {
    QThread::yieldCurrentThread();
  }
  bool finished = false;
  handle->cancel([&] { finished = true; });
  WAIT_VERIFY_WITH_TIMEOUT(finished, 10000);
  // The client's cancel can complete before the handler notices it, so the service's counter is
  // waited for instead of read once.
  WAIT_COMPARE_WITH_TIMEOUT(_service.subscribeCancelled.load(), 1, 10000);
  // One more turn of the event loop would deliver anything still posted, which makes the unchanged
  // count below meaningful.
  QCoreApplication::processEvents();
  EXPECT_EQ(items, seen);
  // A stream the caller cancels does not report an end; only the callback given to cancel tells
  // that it is over.
  EXPECT_FALSE(ended);
  finish(connection);
}

// Held, the stream's items wait on the transport's side, stamped there on the holder's clock,
// and come in their order, none missing, when taken and once released.
TEST_F(GrpcConnectionTest, HeldStreamItemsComeInTheirOrderWhenTaken) {
  GrpcConnection connection(_port, kToken);
  QObject receiver;
  std::vector<uint64_t> ticks;
  std::vector<std::optional<std::chrono::milliseconds>> arrivals;
  CallHandlePtr handle;
  // The item callback reads the handle while an item is being delivered, so the handle is declared
  // first and captured by reference.
  handle = connection.subscribe(&receiver, [&](std::shared_ptr<const v1::DeviceUpdate> u) {
    ticks.push_back(u->tick());
    arrivals.push_back(handle->arrival());
  });
  WAIT_VERIFY_WITH_TIMEOUT(!ticks.empty(), 10000);
  std::atomic<int> stamps{0};
  // The stamp function runs off the UI thread, hence the atomic counter. The fixed 7 ms marks held
  // items so they can be counted among the arrivals later.
  handle->holdItems(true, [&] {
    ++stamps;
    return std::chrono::milliseconds(7);
  });
  // Without a turn of the event loop, what comes meanwhile can only wait.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (stamps.load() < 5 && std::chrono::steady_clock::now() < deadline)
    QThread::yieldCurrentThread();
  ASSERT_GE(stamps.load(), 5);
  const size_t before = ticks.size();
  // Delivers the waiting items within the call itself: the next line checks them without a turn of
  // the event loop.
  handle->takeItems();
  EXPECT_GE(ticks.size(), before + 5);
  handle->holdItems(false);
  // Waiting for 40 more than before takes in the held items and also live ones after the release,
  // so the order check covers the change from one to the other.
  WAIT_VERIFY_WITH_TIMEOUT(ticks.size() >= before + 40, 10000);
  bool finished = false;
  handle->cancel([&] { finished = true; });
  WAIT_VERIFY_WITH_TIMEOUT(finished, 10000);
  for (size_t i = 0; i < ticks.size(); ++i) ASSERT_EQ(ticks[i], i + 1) << "item " << i;
  EXPECT_EQ(std::count(arrivals.begin(), arrivals.end(), std::chrono::milliseconds(7)),
            stamps.load())
      << "each held item has its stamp";
  finish(connection);
}

TEST_F(GrpcConnectionTest, StreamEndsWithItsStatus) {
  GrpcConnection connection(_port, kToken);
  QObject receiver;
  std::vector<std::string> messages;
  std::optional<CallStatus> end;
  // The returned handle is dropped on purpose of the check: the stream must run to its end without
  // anyone holding it.
  connection.downloadUpdate(
      &receiver,
      [&](std::shared_ptr<const v1::UpdateProgress> p) { messages.push_back(p->message()); },
      [&](const CallStatus& s) { end = s; });
  WAIT_VERIFY_WITH_TIMEOUT(end.has_value(), 10000);
  EXPECT_TRUE(end->ok());
  EXPECT_EQ(messages, std::vector<std::string>{"Already up to date"});
  finish(connection);
}

TEST_F(GrpcConnectionTest, StreamThatEndsAtOnceIsEmptyNotAnError) {
  GrpcConnection connection(_port, kToken);
  QObject receiver;
  int items = 0;
  std::optional<CallStatus> end;
  connection.startDeviceFirmwareUpdate(
      "hb", &receiver, [&](auto) { ++items; }, [&](const CallStatus& s) { end = s; });
  WAIT_VERIFY_WITH_TIMEOUT(end.has_value(), 10000);
  // An empty stream still calls the end callback, with an OK status; the absence of items must not
  // be turned into an error.
  EXPECT_TRUE(end->ok()) << grpcErrorText(*end).toStdString();
  EXPECT_EQ(items, 0);
  finish(connection);
}

TEST_F(GrpcConnectionTest, TerminateEndsOpenCallsAndCompletes) {
  GrpcConnection connection(_port, kToken);
  QObject receiver;
  int items = 0;
  bool configDelivered = false;
  connection.subscribe(&receiver, [&](auto) { ++items; });
  connection.getConfig("p", &receiver, [&](const auto&) { configDelivered = true; });
  // An item proves that the stream is open on the service before terminate is called.
  WAIT_VERIFY_WITH_TIMEOUT(items >= 1, 10000);
  bool done = false;
  connection.terminate([&] { done = true; });
  // Read right after terminate, before the event loop turns again, so an item delivered from then
  // on would show as a difference.
  const int seen = items;
  WAIT_VERIFY_WITH_TIMEOUT(done, 10000);
  WAIT_COMPARE_WITH_TIMEOUT(_service.subscribeCancelled.load(), 1, 10000);
  WAIT_COMPARE_WITH_TIMEOUT(_service.configCancelled.load(), 1, 10000);
  QCoreApplication::processEvents();
  EXPECT_EQ(items, seen);
  // The service leaves GetConfig only on cancellation, and terminate must drop that outcome
  // instead of passing it to the callback as a reply.
  EXPECT_FALSE(configDelivered);
}

TEST_F(GrpcConnectionTest, ReplyForAReceiverThatIsGoneIsDropped) {
  GrpcConnection connection(_port, kToken);
  bool delivered = false;
  auto receiver = std::make_unique<QObject>();
  auto handle = connection.getInfo(receiver.get(), [&](const auto&) { delivered = true; });
  // The event loop has not run since the call began, so the receiver is gone before a reply could
  // be delivered to it. The handle must still reach its finished state.
  receiver.reset();
  WAIT_VERIFY_WITH_TIMEOUT(handle->isFinished(), 10000);
  EXPECT_FALSE(delivered);
  finish(connection);
}

// A cancel of a stream that has ended must be a no-op, and one that meets the stream's end on
// grpc's threads must neither finish it twice nor free anything under grpc. Many rounds, so the
// cancel lands on every side of the end.
TEST_F(GrpcConnectionTest, CancelAfterTheEndOfAStreamDoesNothing) {
  GrpcConnection connection(_port, kToken);
  QObject receiver;
  for (int round = 0; round < 100; ++round) {
    int items = 0;
    int ends = 0;
    CallHandlePtr handle = connection.downloadUpdate(
        &receiver, [&](auto) { ++items; }, [&](const CallStatus&) { ++ends; });
    QTRY_VERIFY_WITH_TIMEOUT(handle->isFinished(), 10000);
    handle->cancel();
    bool finished = false;
    // On a finished call the callback must run inside cancel itself, as the next line checks it
    // without turning the event loop.
    handle->cancel([&] { finished = true; });
    EXPECT_TRUE(finished);
    QCoreApplication::processEvents();
    // Exactly one end: the late cancels may neither add a second one nor swallow the first.
    ASSERT_EQ(ends, 1) << "round " << round;
    ASSERT_EQ(items, 1) << "round " << round;
  }
  finish(connection);
}

TEST_F(GrpcConnectionTest, CancelAroundTheEndOfAStreamFinishesItOnce) {
  GrpcConnection connection(_port, kToken);
  QObject receiver;
  for (int round = 0; round < 200; ++round) {
    int ends = 0;
    CallHandlePtr handle;
    // Odd rounds cancel from the item's delivery (the stream's end is under way on grpc's
    // threads), even ones after a spin of varying length.
    handle = connection.downloadUpdate(
        &receiver,
        [&](auto) {
          if (round % 2) handle->cancel();
        },
        [&](const CallStatus&) { ++ends; });
    if (round % 2 == 0) {
      // The spin grows by 100 microseconds from one even round to the next, from 0 in round 0 to
      // 1900 in round 38, and starts again at 0 in round 40.
      const auto until =
          std::chrono::steady_clock::now() + std::chrono::microseconds(50 * (round % 40));
      while (std::chrono::steady_clock::now() < until) QCoreApplication::processEvents();
      handle->cancel();
    }
    bool finished = false;
    // In both kinds of round this is a further cancel of the same call. It must still complete,
    // whether the stream ended by itself or through the earlier cancel.
    handle->cancel([&] { finished = true; });
    QTRY_VERIFY_WITH_TIMEOUT(finished, 10000);
    EXPECT_TRUE(handle->isFinished());
    QCoreApplication::processEvents();
    // Either outcome is right: 0 when the cancel came first, 1 when the stream's end did.
    ASSERT_LE(ends, 1) << "round " << round;
  }
  // The channel goes only after every call's end: a cancelled call left behind must not keep
  // grpc's queue busy or run into a closed one.
  finish(connection);
}

}  // namespace
}  // namespace tessard::app
