// A live view follows its value only while its page is on screen, and redraws only on a change.
#include "app/core/device_stream.h"

#include "app/core/fake_connection.h"
#include "app/core/page_visibility.h"
#include "app/tests/support/wait.h"

#include <QSignalSpy>
#include <QTest>

#include <gtest/gtest.h>

namespace tessard::app {
namespace {

// Checks a view that follows one value of the hub's updates. An item pushed on the scripted call
// reaches the hub, which broadcasts it; selectGear reduces it to an int, and the draw callback
// records that in drawn when it differs from the value held. The tests compare drawn and value()
// with what was fed while the page is hidden or shown, the hub is swapped or the builder goes.
// attach has to come before feed, since feed pushes on the call that attach stored.
v1::DeviceUpdate gearItem(unsigned gear) {
  v1::DeviceUpdate u;
  auto* d = u.add_devices();
  d->set_model_id("shifter");
  d->set_group("shifter");
  d->set_connected(true);
  d->mutable_shifter()->set_gear(gear);
  return u;
}

// Gives -1 both when the item has no shifter and when its entry carries no shifter state, so
// neither is taken for gear 0.
int selectGear(const v1::DeviceUpdate& u) {
  const v1::DevicePresence* p = deviceIn(u, "shifter");
  return p && p->has_shifter() ? static_cast<int>(p->shifter().gear()) : -1;
}

class DeviceStreamTest : public ::testing::Test {
 protected:
  DeviceStreamTest() : marker(true) {
    view = new QWidget;
    marker.setPage(view);
  }
  void attach() {
    hub.attach(&fake, "3.1.4");
    stream = fake.lastCall(TessardMethod::Subscribe);
  }
  // Returns once the hub has broadcast the item, whether or not the view took it, so it also works
  // while the view is hidden or gone.
  void feed(unsigned gear) {
    QSignalSpy got(&hub, &DeviceHub::updateReceived);
    stream->push(gearItem(gear));
    WAIT_COMPARE(got.count(), 1);
  }

  FakeConnection fake;
  DeviceHub hub;
  PageVisibility marker;
  QWidget* view = nullptr;
  FakeCall* stream = nullptr;
  std::vector<int> drawn;
};

TEST_F(DeviceStreamTest, StartsListeningWhenTheHubIsAttached) {
  DeviceStreamBuilder<int> gear(&hub, view, 0, selectGear,
                                [&](const int& g) { drawn.push_back(g); });
  EXPECT_FALSE(gear.isListening());
  EXPECT_EQ(gear.value(), 0);
  attach();
  EXPECT_TRUE(gear.isListening());
  feed(3);
  EXPECT_EQ(gear.value(), 3);
  // The initial 0 was never drawn; only the change to 3 was.
  EXPECT_EQ(drawn, std::vector<int>{3});
}

TEST_F(DeviceStreamTest, EqualValuesDrawOnce) {
  attach();
  DeviceStreamBuilder<int> gear(&hub, view, 0, selectGear,
                                [&](const int& g) { drawn.push_back(g); });
  for (int i = 0; i < 5; ++i) feed(2);
  feed(0);
  feed(0);
  // Seven items give two draws: the first 2 differs from the initial 0, the next four equal it,
  // then 0 is new once.
  EXPECT_EQ(drawn, (std::vector<int>{2, 0}));
}

TEST_F(DeviceStreamTest, HiddenPageDoesNotListenAndKeepsItsValue) {
  attach();
  DeviceStreamBuilder<int> gear(&hub, view, 0, selectGear,
                                [&](const int& g) { drawn.push_back(g); });
  feed(1);
  marker.setPageVisible(false);
  EXPECT_FALSE(gear.isListening());
  // The hub takes gear 4 but the view does not, and showing the page again does not replay it, so
  // drawn goes from 1 to 5.
  feed(4);
  EXPECT_EQ(gear.value(), 1);
  marker.setPageVisible(true);
  EXPECT_TRUE(gear.isListening());
  feed(5);
  EXPECT_EQ(gear.value(), 5);
  EXPECT_EQ(drawn, (std::vector<int>{1, 5}));
}

TEST_F(DeviceStreamTest, HiddenAtCreationWaitsUntilShown) {
  marker.setPageVisible(false);
  attach();
  DeviceStreamBuilder<int> gear(&hub, view, 0, selectGear,
                                [&](const int& g) { drawn.push_back(g); });
  EXPECT_FALSE(gear.isListening());
  // The hub's own notifications do not make a hidden view listen.
  feed(2);
  EXPECT_FALSE(gear.isListening());
  marker.setPageVisible(true);
  // The hub has seen this item before, but the view still holds its initial 0, so 2 is a change
  // for it.
  feed(2);
  EXPECT_EQ(drawn, std::vector<int>{2});
}

TEST_F(DeviceStreamTest, OutsideAnyPageCountsAsVisible) {
  attach();
  // This widget has no parent and is not the marker's page, so no page's visibility holds its view
  // back.
  QWidget loose;
  DeviceStreamBuilder<int> gear(&hub, &loose, 0, selectGear,
                                [&](const int& g) { drawn.push_back(g); });
  EXPECT_TRUE(gear.isListening());
  feed(6);
  EXPECT_EQ(drawn, std::vector<int>{6});
}

TEST_F(DeviceStreamTest, MovesToAnotherHub) {
  attach();
  DeviceStreamBuilder<int> gear(&hub, view, 0, selectGear,
                                [&](const int& g) { drawn.push_back(g); });
  FakeConnection otherFake;
  DeviceHub other;
  // The new hub has no connection yet, so the view is idle until it attaches, and the old hub's
  // gear 3 no longer reaches it.
  gear.setHub(&other);
  EXPECT_FALSE(gear.isListening());
  feed(3);
  EXPECT_TRUE(drawn.empty());
  other.attach(&otherFake, "3.1.4");
  EXPECT_TRUE(gear.isListening());
  QSignalSpy got(&other, &DeviceHub::updateReceived);
  otherFake.lastCall(TessardMethod::Subscribe)->push(gearItem(7));
  WAIT_COMPARE(got.count(), 1);
  EXPECT_EQ(drawn, std::vector<int>{7});
}

TEST_F(DeviceStreamTest, DestroyedBuilderStopsListening) {
  attach();
  {
    DeviceStreamBuilder<int> gear(&hub, view, 0, selectGear,
                                  [&](const int& g) { drawn.push_back(g); });
  }
  // The hub still broadcasts here; a subscription that outlived the builder would run its callback
  // and fill drawn.
  feed(3);
  EXPECT_TRUE(drawn.empty());
}

}  // namespace
}  // namespace tessard::app
