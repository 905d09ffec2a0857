#pragma once
// A device page (or its state) on the scripted fake connection and a virtual clock: the hub
// attached to the fake and the held Subscribe call for pushing device updates (DeviceRig); as a
// test fixture with the English catalogue (DevicePageRig), and with a page's state made without a
// screen (DeviceStateRig).
//
//   class PedalsStateTest : public test::DeviceStateRig<PedalsPageState> {
//     void SetUp() override { fake.setReply(...); attach(); makeState(); }
//   };
//   push(update);                 // a device update, delivered
//   clock.advance(40ms);  EXPECT_EQ(writes(false).size(), 1u);

#include "app/core/clock.h"
#include "app/core/device_hub.h"
#include "app/core/device_page_controller.h"
#include "app/core/fake_connection.h"
#include "app/tests/support/language.h"
#include "app/tests/support/wait.h"

#include <QObject>
#include <QString>
#include <QStringList>

#include <gtest/gtest.h>

#include <memory>
#include <utility>
#include <vector>

namespace tessard::app::test {

class DeviceRig {
 public:
  // Attaches the hub to the fake and keeps its Subscribe call (kept across clearCalls()).
  void attach() {
    hub.attach(&fake, "test");
    sub = fake.heldCall(TessardMethod::Subscribe);
  }
  // One device update on the subscription, delivered.
  void push(const v1::DeviceUpdate& u) {
    sub->push(u);
    pump();
  }
  // The configuration writes so far: live ones (save false) or saved ones.
  std::vector<const v1::ApplyConfigRequest*> writes(bool save = false) const {
    std::vector<const v1::ApplyConfigRequest*> out;
    for (FakeCall* c : fake.callsOf(TessardMethod::ApplyConfig)) {
      const auto& r = c->requestAs<v1::ApplyConfigRequest>();
      if (r.save() == save) out.push_back(&r);
    }
    return out;
  }
  // Every write (live or saved) of the live-write window just passed: what is posted runs, the
  // window ends on the clock, and what it sent is delivered.
  std::vector<const v1::ApplyConfigRequest*> writesAfterWindow() {
    pump();
    clock.advance(DevicePageController::kLiveWriteWindow);
    pump();
    std::vector<const v1::ApplyConfigRequest*> out;
    for (FakeCall* c : fake.callsOf(TessardMethod::ApplyConfig))
      out.push_back(&c->requestAs<v1::ApplyConfigRequest>());
    return out;
  }
  // Gathers the controller's messages for the bar into `barMessages`.
  void followSnacks(DevicePageController* pattern) {
    QObject::connect(pattern, &DevicePageController::messageForBar, [this](const QString& t) { barMessages << t; });
  }

  ManualClock clock;
  FakeConnection fake;
  DeviceHub hub;
  std::shared_ptr<FakeCall> sub;
  QStringList barMessages;
};

class DevicePageRig : public ::testing::Test, public DeviceRig {
 protected:
  static void SetUpTestSuite() { useEnglish(); }
};

// The rig with a page's state, made without a screen (no parent) on the rig's clock.
template <typename State>
class DeviceStateRig : public DevicePageRig {
 protected:
  template <typename... More>
  void makeState(More&&... more) {
    state = std::make_unique<State>(&hub, nullptr, clock.factory(), std::forward<More>(more)...);
  }

  std::unique_ptr<State> state;
};

}  // namespace tessard::app::test
