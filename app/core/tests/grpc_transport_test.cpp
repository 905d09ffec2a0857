// The app's transport when its library is not there: a program of the core's areas has no
// app_grpc.so beside it, as an installation that lost the file would not.
#include "app/core/grpc_transport.h"
#include "app/tests/support/wait.h"

#include <QObject>
#include <QTest>

#include <gtest/gtest.h>

#include <optional>

namespace tessard::app {
namespace {

// Every call of a connection made then ends UNAVAILABLE with the reason (the file it looked
// for), unary calls and streams alike; the start screen shows that text, and nothing crashes.
TEST(GrpcTransport, WithoutItsLibraryEveryCallEndsUnavailableWithTheReason) {
  startLoadingGrpc();
  startLoadingGrpc();  // once
  auto connection = grpcConnectionFactory()(1, QStringLiteral("token"));
  ASSERT_NE(connection, nullptr);
  QObject receiver;
  std::optional<CallStatus> info;
  connection->getInfo(&receiver, [&](const CallResult<v1::GetInfoResponse>& r) {
    EXPECT_FALSE(r.ok());
    info = r.status();
  });
  std::optional<CallStatus> stream;
  int items = 0;
  connection->subscribe(
      &receiver, [&](std::shared_ptr<const v1::DeviceUpdate>) { ++items; },
      [&](const CallStatus& end) { stream = end; });
  WAIT_VERIFY(info && stream);
  for (const CallStatus& end : {*info, *stream}) {
    EXPECT_EQ(end.code, kStatusUnavailable);
    EXPECT_TRUE(end.message.startsWith(QStringLiteral("the service client could not be loaded: ")))
        << end.message.toStdString();
    EXPECT_TRUE(end.message.contains(QStringLiteral("app_grpc.so"))) << end.message.toStdString();
  }
  EXPECT_EQ(items, 0);
  bool terminated = false;
  connection->terminate([&] { terminated = true; });
  WAIT_VERIFY(terminated);
}

}  // namespace
}  // namespace tessard::app
