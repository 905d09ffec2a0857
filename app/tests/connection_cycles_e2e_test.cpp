// grpc++ connections made and dropped many times against tessardd-sim in another process, as the
// end-to-end tests and a service restart do: with no server in this process, dropping the last
// connection leaves no other grpc object holding the library, so every round ends with the
// library's own clean-up racing grpc's threads finishing the last calls.
#include "app/grpc/grpc_connection.h"
#include "app/tests/support/sim_rig.h"
#include "app/tests/support/wait.h"

#include <QObject>

#include <gtest/gtest.h>

namespace tessard::app {
namespace {

constexpr int kRounds = 200;

class ConnectionCycles : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!SimRig::simBuilt()) GTEST_SKIP() << "tessardd-sim is not built";
    ASSERT_TRUE(
        rig.useScenario(SimRig::scenarioOf(QJsonArray{SimRig::device("pedals_basic")})).isEmpty());
    const QString error = rig.startService();
    ASSERT_TRUE(error.isEmpty()) << error.toStdString();
  }

  SimRig rig;
};

// One round: a unary call and a stream, ended the three ways the app ends them.
void round(int port, const QString& token, int i) {
  auto connection = std::make_shared<GrpcConnection>(port, token);
  QObject receiver;
  std::optional<CallResult<v1::GetInfoResponse>> info;
  connection->getInfo(&receiver, [&](const CallResult<v1::GetInfoResponse>& r) { info = r; });
  int items = 0;
  CallHandlePtr stream =
      connection->subscribe(&receiver, [&](std::shared_ptr<const v1::DeviceUpdate>) { ++items; });
  // A failed GetInfo ends the wait too, so its error is what the failure shows.
  WAIT_VERIFY_WITH_TIMEOUT(info.has_value() && (!info->ok() || items > 0), kSimWaitMs);
  ASSERT_TRUE(info->ok()) << info->errorText().toStdString();
  switch (i % 3) {
    case 0:  // the stream cancelled, then the connection terminated
      stream->cancel();
      break;
    case 1:  // a unary call still running when the connection is terminated
      connection->getInfo(&receiver, [](const CallResult<v1::GetInfoResponse>&) {});
      break;
    default:  // terminated with the stream live
      break;
  }
  bool done = false;
  connection->terminate([&] { done = true; });
  WAIT_VERIFY_WITH_TIMEOUT(done, kSimWaitMs);
  // The connection (and with it the channel) goes on the UI thread, at once.
}

TEST_F(ConnectionCycles, ManyConnectionsComeAndGoWithoutAFault) {
  for (int i = 0; i < kRounds; ++i) {
    SCOPED_TRACE(i);
    round(rig.port(), rig.token(), i);
    if (HasFailure()) return;
  }
}

}  // namespace
}  // namespace tessard::app
