// The hub's table and notifications, on the scripted connection.
#include "app/core/device_hub.h"

#include "app/core/fake_connection.h"
#include "app/tests/support/wait.h"

#include <QSignalSpy>
#include <QTest>

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <vector>

namespace tessard::app {
namespace {

struct P {
  const char* model;
  const char* group;
  bool connected;
};

v1::DeviceUpdate item(std::initializer_list<P> presences) {
  v1::DeviceUpdate u;
  for (const P& p : presences) {
    auto* d = u.add_devices();
    d->set_model_id(p.model);
    d->set_group(p.group);
    d->set_display_name(std::string("Name of ") + p.model);
    d->set_connected(p.connected);
  }
  return u;
}

QStringList sorted(const QSet<QString>& s) {
  QStringList l(s.begin(), s.end());
  l.sort();
  return l;
}

QStringList order(const DeviceHub& hub) {
  QStringList l;
  for (const auto& p : hub.devices()) l << QString::fromStdString(p->model_id());
  return l;
}

class DeviceHubTest : public ::testing::Test {
 protected:
  void attach() {
    hub.attach(&fake, "3.1.4");
    stream = fake.lastCall(TessardMethod::Subscribe);
    ASSERT_NE(stream, nullptr);
  }
  // Feeds one item and lets it arrive.
  void feed(const v1::DeviceUpdate& u) {
    QSignalSpy got(&hub, &DeviceHub::updateReceived);
    stream->push(u);
    WAIT_COMPARE(got.count(), 1);
  }

  FakeConnection fake;
  DeviceHub hub;
  FakeCall* stream = nullptr;
};

TEST_F(DeviceHubTest, AttachOpensOneSubscriptionAndNotifiesOnce) {
  QSignalSpy changed(&hub, &DeviceHub::changed);
  EXPECT_FALSE(hub.isAttached());
  EXPECT_FALSE(hub.daemonVersion().has_value());
  attach();
  EXPECT_EQ(changed.count(), 1);
  EXPECT_TRUE(hub.isAttached());
  EXPECT_EQ(hub.connection(), &fake);
  EXPECT_EQ(hub.daemonVersion(), QString("3.1.4"));
  EXPECT_EQ(fake.callCount(TessardMethod::Subscribe), 1);
  EXPECT_EQ(fake.lastRequest<v1::SubscribeRequest>(TessardMethod::Subscribe).page(), "app");
}

TEST(DeviceHubOwnership, SharedConnectionStaysWithTheHub) {
  DeviceHub hub;
  auto fake = std::make_shared<FakeConnection>();
  std::weak_ptr<FakeConnection> weak = fake;
  hub.attach(std::shared_ptr<TessardConnection>(fake), "3.1.4");
  fake.reset();
  ASSERT_FALSE(weak.expired());
  EXPECT_EQ(hub.connection(), weak.lock().get());
  EXPECT_EQ(weak.lock()->callCount(TessardMethod::Subscribe), 1);
}

// One item after another: what the table holds and whether the hub notified.
TEST_F(DeviceHubTest, NotifiesOnlyWhenTheConnectedSetChanges) {
  struct Step {
    const char* what;
    v1::DeviceUpdate update;
    bool notifies;
    QStringList connected;  // sorted
    QStringList devices;    // first-stored order
    int count;
    QStringList groups;     // sorted
  };
  const Step steps[] = {
      {"first item, nothing connected",
       item({{"pedals-a", "pedals", false}}),
       false,
       {},
       {"pedals-a"},
       0,
       {}},
      {"pedals connect",
       item({{"pedals-a", "pedals", true}}),
       true,
       {"pedals-a"},
       {"pedals-a"},
       1,
       {"pedals"}},
      {"same set again",
       item({{"pedals-a", "pedals", true}}),
       false,
       {"pedals-a"},
       {"pedals-a"},
       1,
       {"pedals"}},
      {"a handbrake joins, listed first",
       item({{"hb", "handbrake", true}, {"pedals-a", "pedals", true}}),
       true,
       {"hb", "pedals-a"},
       {"pedals-a", "hb"},
       2,
       {"handbrake", "pedals"}},
      {"same set, other order",
       item({{"pedals-a", "pedals", true}, {"hb", "handbrake", true}}),
       false,
       {"hb", "pedals-a"},
       {"pedals-a", "hb"},
       2,
       {"handbrake", "pedals"}},
      {"pedals unplugged",
       item({{"pedals-a", "pedals", false}, {"hb", "handbrake", true}}),
       true,
       {"hb"},
       {"pedals-a", "hb"},
       1,
       {"handbrake"}},
      // Stored presences count, so the handbrake absent from this item still counts as connected.
      {"handbrake missing from the item",
       item({{"pedals-a", "pedals", false}}),
       true,
       {},
       {"pedals-a", "hb"},
       1,
       {"handbrake"}},
      {"empty list", item({}), false, {}, {"pedals-a", "hb"}, 1, {"handbrake"}},
  };
  attach();
  QSignalSpy changed(&hub, &DeviceHub::changed);
  for (const Step& s : steps) {
    SCOPED_TRACE(s.what);
    changed.clear();
    feed(s.update);
    EXPECT_EQ(changed.count(), s.notifies ? 1 : 0);
    EXPECT_EQ(sorted(hub.connectedModels()), s.connected);
    EXPECT_EQ(order(hub), s.devices);
    EXPECT_EQ(hub.connectedCount(), s.count);
    EXPECT_EQ(sorted(hub.connectedGroups()), s.groups);
  }
}

TEST_F(DeviceHubTest, EmptyItemEmptiesTheConnectedSetButKeepsDevices) {
  attach();
  feed(item({{"bb", "button_box", true}}));
  QSignalSpy changed(&hub, &DeviceHub::changed);
  feed(item({}));
  EXPECT_EQ(changed.count(), 1);
  EXPECT_TRUE(hub.connectedModels().isEmpty());
  ASSERT_NE(hub.device("bb"), nullptr);
  EXPECT_TRUE(hub.device("bb")->connected());
}

TEST_F(DeviceHubTest, ForgettingAfterTheServiceWentLeavesNoDeviceAndTheNextAttachStartsAfresh) {
  attach();
  feed(item({{"pedals-a", "pedals", true}, {"hb", "handbrake", true}, {"old", "shifter", false}}));
  QSignalSpy changed(&hub, &DeviceHub::changed);
  QSignalSpy items(&hub, &DeviceHub::updateReceived);
  hub.forgetDevices();
  EXPECT_EQ(changed.count(), 1);
  EXPECT_TRUE(hub.devices().empty());
  EXPECT_TRUE(hub.connectedModels().isEmpty());
  EXPECT_EQ(hub.connectedCount(), 0);
  EXPECT_TRUE(hub.connectedGroups().isEmpty());
  EXPECT_EQ(hub.connectedDevice("pedals"), std::nullopt);
  EXPECT_EQ(hub.device("pedals-a"), nullptr);
  // The views that follow live values get one item with nothing in it.
  ASSERT_EQ(items.count(), 1);
  EXPECT_EQ(items.first().at(0).value<DeviceHub::UpdatePtr>()->devices_size(), 0);
  // The stream is let go; what it still sends is not taken.
  EXPECT_TRUE(stream->isCancelled());
  stream->push(item({{"pedals-a", "pedals", true}}));
  QCoreApplication::processEvents();
  EXPECT_EQ(hub.connectedCount(), 0);
  // Calls still go to the connection, which fails them with its own error.
  EXPECT_EQ(hub.connection(), &fake);
  EXPECT_EQ(hub.daemonVersion(), QString("3.1.4"));
  // Nothing more to forget: no notification.
  changed.clear();
  hub.forgetDevices();
  EXPECT_EQ(changed.count(), 0);

  // The restarted service's connection.
  FakeConnection next;
  hub.attach(&next, "3.1.5");
  EXPECT_EQ(hub.connection(), &next);
  stream = next.lastCall(TessardMethod::Subscribe);
  ASSERT_NE(stream, nullptr);
  feed(item({{"pedals-a", "pedals", true}}));
  EXPECT_EQ(order(hub), QStringList({"pedals-a"}));
  EXPECT_EQ(hub.connectedCount(), 1);
  hub.shutdownStream();
}

// The start screen's phases: a failure begins an outage, the steps of a retry carry it on with
// their phase, and the restarted service's first item ends it. The groups connected when it began
// are kept meanwhile, also when the service is lost again before it served.
TEST_F(DeviceHubTest, AnOutageLastsFromAFailureToTheRestartedServicesFirstItem) {
  QSignalSpy outage(&hub, &DeviceHub::outageChanged);
  QSignalSpy retry(&hub, &DeviceHub::retryRequested);
  // A start that fails, before any service served, is no outage; nor is a bring-up that goes well.
  hub.setServicePhase(DaemonPhase::error, QStringLiteral("Service error: tessardd not found"));
  for (DaemonPhase phase : {DaemonPhase::starting, DaemonPhase::connecting, DaemonPhase::connected})
    hub.setServicePhase(phase);
  EXPECT_EQ(hub.outage(), std::nullopt);
  EXPECT_EQ(outage.count(), 0);
  hub.retryService();
  EXPECT_EQ(retry.count(), 0) << "no retry without an outage";
  attach();
  feed(item({{"pedals-a", "pedals", true}, {"hb", "handbrake", true}, {"old", "shifter", false}}));

  const QString exited = QStringLiteral("Service error: daemon exited (code -9)");
  hub.setServicePhase(DaemonPhase::error, exited);
  hub.forgetDevices();
  ASSERT_EQ(outage.count(), 1);
  EXPECT_EQ(hub.outage(), (ServiceOutage{DaemonPhase::error, exited}));
  EXPECT_EQ(sorted(hub.lastSeenGroups()), QStringList({"handbrake", "pedals"}));
  hub.setServicePhase(DaemonPhase::error, exited);
  EXPECT_EQ(outage.count(), 1) << "the same state tells nothing";
  hub.retryService();
  EXPECT_EQ(retry.count(), 1);

  // The retry's steps: the outage goes on, without the error, and no further retry is taken.
  hub.setServicePhase(DaemonPhase::starting);
  EXPECT_EQ(hub.outage(), (ServiceOutage{DaemonPhase::starting, {}}));
  hub.retryService();
  EXPECT_EQ(retry.count(), 1);
  hub.setServicePhase(DaemonPhase::connecting);
  FakeConnection next;
  hub.attach(&next, "3.1.5");
  hub.setServicePhase(DaemonPhase::connected);
  EXPECT_EQ(hub.outage(), (ServiceOutage{DaemonPhase::connected, {}}));
  EXPECT_EQ(outage.count(), 4);
  // Lost again before serving: what was seen before the first loss stays.
  hub.setServicePhase(DaemonPhase::error, exited);
  hub.forgetDevices();
  EXPECT_EQ(sorted(hub.lastSeenGroups()), QStringList({"handbrake", "pedals"}));
  hub.retryService();
  EXPECT_EQ(retry.count(), 2);

  hub.setServicePhase(DaemonPhase::starting);
  FakeConnection third;
  hub.attach(&third, "3.1.5");
  hub.setServicePhase(DaemonPhase::connected);
  stream = third.lastCall(TessardMethod::Subscribe);
  // The first item ends the outage before the views hear of its devices.
  std::optional<ServiceOutage> atChange = ServiceOutage{};
  QObject::connect(&hub, &DeviceHub::changed, &hub, [&] { atChange = hub.outage(); });
  outage.clear();
  feed(item({{"pedals-a", "pedals", true}}));
  EXPECT_EQ(outage.count(), 1);
  EXPECT_EQ(hub.outage(), std::nullopt);
  EXPECT_EQ(atChange, std::nullopt);
  EXPECT_TRUE(hub.lastSeenGroups().isEmpty());
  feed(item({{"pedals-a", "pedals", true}}));
  EXPECT_EQ(outage.count(), 1);
  hub.shutdownStream();
}

TEST_F(DeviceHubTest, ConnectedDeviceIsTheFirstStoredOfItsGroup) {
  attach();
  feed(item({{"pedals-b", "pedals", false}, {"pedals-a", "pedals", true}}));
  EXPECT_EQ(hub.connectedDevice("pedals")->model_id(), "pedals-a");
  // Both connected now; b was stored first although a comes first in the item.
  feed(item({{"pedals-a", "pedals", true}, {"pedals-b", "pedals", true}}));
  EXPECT_EQ(hub.connectedDevice("pedals")->model_id(), "pedals-b");
  EXPECT_FALSE(hub.connectedDevice("handbrake").has_value());
  EXPECT_EQ(hub.device("pedals-a")->display_name(), "Name of pedals-a");
  EXPECT_EQ(hub.device("missing"), nullptr);
}

TEST_F(DeviceHubTest, BroadcastComesAfterTheTableTookTheItem) {
  attach();
  bool sawConnected = false;
  int received = 0;
  QObject::connect(&hub, &DeviceHub::updateReceived, &hub, [&](DeviceHub::UpdatePtr u) {
    ++received;
    sawConnected = hub.connectedModels().contains("hx");
    EXPECT_NE(deviceIn(*u, "hx"), nullptr);
  });
  feed(item({{"hx", "haptics", true}}));
  EXPECT_EQ(received, 1);
  EXPECT_TRUE(sawConnected);
}

TEST_F(DeviceHubTest, DeviceInFindsTheFirstMatchOrNone) {
  const v1::DeviceUpdate u =
      item({{"a", "pedals", false}, {"b", "shifter", true}, {"a", "pedals", true}});
  ASSERT_NE(deviceIn(u, "a"), nullptr);
  EXPECT_FALSE(deviceIn(u, "a")->connected());
  EXPECT_EQ(deviceIn(u, "b")->group(), "shifter");
  EXPECT_EQ(deviceIn(u, "c"), nullptr);
}

// A failed or ended stream changes nothing and is not reopened.
TEST_F(DeviceHubTest, StreamEndAndErrorAreIgnored) {
  attach();
  feed(item({{"hub", "wheel_hub", true}}));
  QSignalSpy changed(&hub, &DeviceHub::changed);
  stream->fail(14, "Socket closed");
  WAIT_VERIFY(stream->isEnded());
  QCoreApplication::processEvents();
  EXPECT_EQ(changed.count(), 0);
  EXPECT_EQ(sorted(hub.connectedModels()), QStringList{"hub"});
  EXPECT_EQ(fake.callCount(TessardMethod::Subscribe), 1);
  EXPECT_TRUE(hub.isAttached());
}

TEST_F(DeviceHubTest, ShutdownStreamCancelsAndWaits) {
  attach();
  bool done = false;
  hub.shutdownStream([&] { done = true; });
  EXPECT_TRUE(stream->isCancelled());
  WAIT_VERIFY(done);
  EXPECT_TRUE(hub.isAttached());
  // Nothing to stop any more: done at once.
  bool again = false;
  hub.shutdownStream([&] { again = true; });
  EXPECT_TRUE(again);
}

TEST_F(DeviceHubTest, ShutdownBeforeAttachCompletes) {
  bool done = false;
  hub.shutdownStream([&] { done = true; });
  EXPECT_TRUE(done);
}

// A held stream's first item comes at once, so the devices show as soon as they are known; the
// next ones come when a holder takes them, or once the last holder lets go, stamped on the first
// holder's clock that has one; a new stream's first item comes at once again.
TEST_F(DeviceHubTest, AHeldStreamsItemsComeWhenTheHolderTakesThem) {
  attach();
  QSignalSpy updates(&hub, &DeviceHub::updateReceived);
  std::vector<std::optional<std::chrono::milliseconds>> arrivals;
  QObject::connect(&hub, &DeviceHub::updateReceived, &hub,
                   [&](DeviceHub::UpdatePtr) { arrivals.push_back(hub.itemArrival()); });
  QObject sampler;
  QObject other;
  std::chrono::milliseconds clock{100};
  hub.holdStream(&sampler, [&] { return clock; });
  hub.holdStream(&other);
  hub.holdStream(&other);
  EXPECT_TRUE(hub.isStreamHeld());
  stream->push(item({{"a", "pedals", true}}));
  WAIT_COMPARE(updates.count(), 1);
  EXPECT_EQ(sorted(hub.connectedModels()), QStringList{"a"});

  stream->push(item({{"b", "pedals", true}}));
  clock = std::chrono::milliseconds(140);
  stream->push(item({{"c", "pedals", true}}));
  QCoreApplication::processEvents();
  EXPECT_EQ(updates.count(), 1) << "held";
  hub.takeHeldItems();
  EXPECT_EQ(updates.count(), 3);
  EXPECT_EQ(sorted(hub.connectedModels()), QStringList{"c"});

  stream->push(item({{"d", "pedals", true}}));
  hub.releaseStream(&sampler);
  QCoreApplication::processEvents();
  EXPECT_EQ(updates.count(), 3) << "the other holder still holds";
  stream->push(item({{"e", "pedals", true}}));
  hub.releaseStream(&other);
  EXPECT_FALSE(hub.isStreamHeld());
  WAIT_COMPARE(updates.count(), 5);
  EXPECT_EQ(sorted(hub.connectedModels()), QStringList{"e"});
  using std::chrono::milliseconds;
  const std::vector<std::optional<milliseconds>> want = {
      std::nullopt, milliseconds(100), milliseconds(140), milliseconds(140), std::nullopt};
  EXPECT_EQ(arrivals, want) << "stamped while held on a clock";

  hub.holdStream(&sampler);
  hub.forgetDevices();
  updates.clear();
  attach();
  stream->push(item({{"f", "pedals", true}}));
  WAIT_COMPARE(updates.count(), 1);
  stream->push(item({{"g", "pedals", true}}));
  QCoreApplication::processEvents();
  EXPECT_EQ(updates.count(), 1) << "the new stream's next items are held";
  hub.takeHeldItems();
  EXPECT_EQ(sorted(hub.connectedModels()), QStringList{"g"});
}

TEST_F(DeviceHubTest, DisposeStopsEverySignal) {
  attach();
  QSignalSpy changed(&hub, &DeviceHub::changed);
  QSignalSpy updates(&hub, &DeviceHub::updateReceived);
  stream->push(item({{"x", "pedals", true}}));
  hub.dispose();
  EXPECT_TRUE(stream->isCancelled());
  QCoreApplication::processEvents();
  EXPECT_EQ(changed.count(), 0);
  EXPECT_EQ(updates.count(), 0);
}

}  // namespace
}  // namespace tessard::app
