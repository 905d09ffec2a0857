// The telemetry sampler and its rings, on a hand-ticked timer and the scripted connection.
#include "app/core/fake_connection.h"
#include "app/core/telemetry_controller.h"
#include "app/tests/support/wait.h"

#include <QSignalSpy>
#include <QTest>

#include <gtest/gtest.h>

#include <cmath>

namespace tessard::app {
namespace {

// These four short names serve as ring selectors throughout. Their order here (throttle, brake,
// clutch, handbrake) is also that of the arguments to values() and of the expected arrays in
// ItemsBecomeSamples.
constexpr auto T = TelemetryAxis::throttle;
constexpr auto B = TelemetryAxis::brake;
constexpr auto C = TelemetryAxis::clutch;
constexpr auto H = TelemetryAxis::handbrake;

// One sample with a value per axis. An axis given as nullopt is a gap, which the history stores as
// NaN and leaves out of its value count.
TelemetryValues values(std::optional<float> t, std::optional<float> b, std::optional<float> c,
                       std::optional<float> h) {
  return {t, b, c, h};
}

// --- TelemetryHistory ---

TEST(TelemetryHistory, StartsEmptyAndAllGaps) {
  TelemetryHistory h;
  // 201 slots have 200 intervals between them, which at the controller's 50 ms period is a window
  // of 10 s.
  EXPECT_EQ(h.capacity(), 201);
  EXPECT_EQ(h.length(), 0);
  EXPECT_EQ(h.head(), 0);
  for (int axis = 0; axis < kTelemetryAxes; ++axis) {
    // Slots not yet written read as NaN, so a reader of the whole ring sees gaps rather than zeros
    // that look like real values.
    for (float v : h.ring(static_cast<TelemetryAxis>(axis))) EXPECT_TRUE(std::isnan(v));
  }
}

TEST(TelemetryHistory, FullRingsOverwriteTheOldestSlot) {
  TelemetryHistory h;
  // Throttle runs from 0.000 to 0.200, so a value tells which sample it came from. The other axes
  // stay gaps and add nothing to the count.
  for (int i = 0; i < 201; ++i)
    h.sample(values(i / 1000.0f, std::nullopt, std::nullopt, std::nullopt));
  EXPECT_EQ(h.length(), 201);
  // The head is the slot written next. After exactly 201 samples it has wrapped to 0, which in a
  // full ring is also where the oldest sample lies.
  EXPECT_EQ(h.head(), 0);
  EXPECT_EQ(h.valueCount(), 201);
  EXPECT_FLOAT_EQ(h.at(T, 0), 0.0f);
  EXPECT_FLOAT_EQ(h.newest(T), 0.2f);

  // Sample 202 lands in slot 0 and replaces 0.000, so position 0 of at(), counted from the oldest,
  // now reads 0.001. The count covers axes, not slots: 201 - 1 + 2 = 202.
  h.sample(values(0.9f, 0.5f, std::nullopt, std::nullopt));
  EXPECT_EQ(h.length(), 201);
  EXPECT_EQ(h.head(), 1);
  EXPECT_EQ(h.valueCount(), 202);  // one throttle value left, throttle and brake came
  EXPECT_FLOAT_EQ(h.at(T, 0), 0.001f);
  EXPECT_FLOAT_EQ(h.newest(T), 0.9f);
  EXPECT_FLOAT_EQ(h.newest(B), 0.5f);
  EXPECT_TRUE(std::isnan(h.newest(C)));
}

// Notifies while any value lies in the window, once more when the last has left, then not.
TEST(TelemetryHistory, NotifiesOnlyWhileTheWindowHoldsValues) {
  TelemetryHistory h;
  QSignalSpy changed(&h, &TelemetryHistory::changed);
  // With no axis set, this sample still takes a slot and moves the window on, but brings no value.
  const TelemetryValues gap{};
  h.sample(gap);
  EXPECT_EQ(changed.count(), 0) << "only gaps";
  h.sample(values(0.5f, std::nullopt, std::nullopt, std::nullopt));
  EXPECT_EQ(changed.count(), 1);
  // With the gap before it, the value and these 200 gaps make 202 samples. The first gap has been
  // overwritten and the value is now the oldest slot, so each of the 200 still notified: 1 + 200 =
  // 201.
  for (int i = 0; i < 200; ++i) h.sample(gap);
  EXPECT_EQ(changed.count(), 201) << "the value is still in the window";
  // This sample overwrites the only value. The extra notification lets a listener redraw the now
  // empty window; without it the last value would stay on show.
  h.sample(gap);  // the value leaves
  EXPECT_EQ(h.valueCount(), 0);
  EXPECT_EQ(changed.count(), 202);
  h.sample(gap);
  h.sample(gap);
  EXPECT_EQ(changed.count(), 202);
}

TEST(TelemetryHistory, SerialCountsSamplesSinceTheLastClear) {
  TelemetryHistory h;
  const quint64 epoch = h.epoch();
  // Samples are numbered 0 to 249 and the window keeps the last 201, so the oldest is 250 - 201 =
  // 49. The serial goes on counting after the ring is full, unlike length().
  for (int i = 0; i < 250; ++i) h.sample({});
  EXPECT_EQ(h.serial(), 250);
  EXPECT_EQ(h.length(), 201) << "the oldest slot holds sample 49";
  h.clear();
  EXPECT_EQ(h.serial(), 0);
  // The serial starts again from 0 after a clear, so on its own it cannot tell old samples from
  // new ones. The changed epoch marks the break.
  EXPECT_NE(h.epoch(), epoch);
}

TEST(TelemetryHistory, ClearEmptiesAndNotifies) {
  TelemetryHistory h;
  h.sample(values(1.0f, 1.0f, 1.0f, 1.0f));
  QSignalSpy changed(&h, &TelemetryHistory::changed);
  h.clear();
  EXPECT_EQ(changed.count(), 1);
  EXPECT_EQ(h.length(), 0);
  EXPECT_EQ(h.valueCount(), 0);
  // Reads the raw slot that held 1.0 a moment ago: clearing must write NaN back into the ring, not
  // just reset the length.
  EXPECT_TRUE(std::isnan(h.ring(T)[0]));
  // A gap right after a value has left would notify once more. The clear has already notified, so
  // this one must stay silent.
  h.sample({});
  EXPECT_EQ(changed.count(), 1) << "had-data was reset";
}

// --- TelemetryController ---

struct Dev {
  const char* model;
  const char* group;
  bool connected;
  // Unset means the device is listed but carries no pedal sample, which is not the same as a
  // sample of three zeros.
  std::optional<std::array<quint32, 3>> pedals;  // throttle, brake, clutch
  std::optional<quint32> handbrake;
};

// Builds an update with the devices in the order given. The order matters, because the controller
// takes the first connected device of a group as its source.
v1::DeviceUpdate frame(std::initializer_list<Dev> devs) {
  v1::DeviceUpdate u;
  for (const Dev& d : devs) {
    auto* p = u.add_devices();
    p->set_model_id(d.model);
    p->set_group(d.group);
    p->set_connected(d.connected);
    if (d.pedals) {
      // Asking for the mutable submessage marks it as present even when the numbers in it are 0,
      // so a pedal at rest still counts as a sample.
      auto* in = p->mutable_pedals();
      in->set_throttle((*d.pedals)[0]);
      in->set_brake((*d.pedals)[1]);
      in->set_clutch((*d.pedals)[2]);
      // Raw values differ on purpose: the chart shows the calibrated ones.
      in->set_throttle_raw(1234);
      in->set_brake_raw(1234);
      in->set_clutch_raw(1234);
    }
    if (d.handbrake) {
      // A handbrake at 0 is set like any other value, and the sampler must then report it as
      // present with 0.0 rather than as a gap.
      p->mutable_handbrake()->set_value(*d.handbrake);
      p->mutable_handbrake()->set_value_raw(1234);
    }
  }
  return u;
}

class TelemetryControllerTest : public ::testing::Test {
 protected:
  TelemetryControllerTest() {
    // The controller takes ownership of the timer, so the raw pointer for driving it is taken
    // before the move. It is valid only as long as the controller lives.
    auto t = std::make_unique<ManualPeriodicTimer>();
    timer = t.get();
    controller = std::make_unique<TelemetryController>(&hub, nullptr, std::move(t));
  }
  // Kept out of the constructor so that a test can start the controller before the hub has a
  // connection. Attaching opens the Subscribe call, so the stream can be looked up only
  // afterwards.
  void attach() {
    hub.attach(&fake, "3.1.4");
    stream = fake.lastCall(TessardMethod::Subscribe);
  }
  // One item, come in before the next tick (a ticking sampler holds the stream: its tick would
  // take the item first).
  void feed(const v1::DeviceUpdate& u) {
    // The spy has to exist before the push, or an item delivered at once would be missed. attach()
    // must have run, since the stream is null until then.
    QSignalSpy got(&hub, &DeviceHub::updateReceived);
    stream->push(u);
    hub.takeHeldItems();
    WAIT_COMPARE(got.count(), 1);
  }

  // Members are destroyed in reverse order, so the controller goes before the hub it points to,
  // and the hub before the connection it is attached to.
  FakeConnection fake;
  DeviceHub hub;
  ManualPeriodicTimer* timer = nullptr;
  std::unique_ptr<TelemetryController> controller;
  FakeCall* stream = nullptr;
};

TEST_F(TelemetryControllerTest, ItemsBecomeSamples) {
  const float N = std::nanf("");
  struct Case {
    const char* what;
    v1::DeviceUpdate item;
    std::array<float, 4> newest;  // throttle, brake, clutch, handbrake; NaN: no value
    // The order differs from the one above: the third flag is the handbrake and the fourth the
    // clutch. Pedals alone therefore give {true, true, false, true}.
    TelemetryPresent present;
  };
  // Raw counts are divided by 65535, so 65535 gives 1.0 and 32768 about 0.5. The source is the
  // first connected device of its group, with or without a sample: the fourth case yields gaps
  // although the second pedals have data.
  const Case cases[] = {
      {"pedals at full throttle, no handbrake",
       frame({{"p", "pedals", true, std::array<quint32, 3>{65535, 0, 32768}, {}}}),
       {1.0f, 0.0f, 32768 / 65535.0f, N},
       {true, true, false, true}},
      {"handbrake alone",
       frame({{"hb", "handbrake", true, {}, 65535u}}),
       {N, N, N, 1.0f},
       {false, false, true, false}},
      {"the first connected pedals of two",
       frame({{"off", "pedals", false, std::array<quint32, 3>{1, 1, 1}, {}},
              {"p1", "pedals", true, std::array<quint32, 3>{0, 65535, 0}, {}},
              {"p2", "pedals", true, std::array<quint32, 3>{65535, 65535, 65535}, {}}}),
       {0.0f, 1.0f, 0.0f, N},
       {true, true, false, true}},
      {"first connected pedals without a sample: no source",
       frame({{"p1", "pedals", true, {}, {}},
              {"p2", "pedals", true, std::array<quint32, 3>{65535, 0, 0}, {}}}),
       {N, N, N, N},
       {false, false, false, false}},
      {"disconnected devices are no source",
       frame({{"p", "pedals", false, std::array<quint32, 3>{65535, 0, 0}, {}},
              {"hb", "handbrake", false, {}, 100u}}),
       {N, N, N, N},
       {false, false, false, false}},
      {"pedals and handbrake",
       frame({{"hb", "handbrake", true, {}, 0u},
              {"p", "pedals", true, std::array<quint32, 3>{0, 0, 0}, {}}}),
       {0.0f, 0.0f, 0.0f, 0.0f},
       {true, true, true, true}},
  };
  attach();
  controller->setRunning(true);
  // One running controller goes through the cases in turn, so each item must also replace what the
  // last one left. The handbrake alone, for instance, has to clear the throttle of the case before
  // it.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    feed(c.item);
    timer->fire();
    const TelemetryHistory* h = controller->history();
    const TelemetryAxis axes[] = {T, B, C, H};
    for (int i = 0; i < 4; ++i) {
      // NaN does not compare equal to itself, so an expected gap needs its own check.
      if (std::isnan(c.newest[i])) {
        EXPECT_TRUE(std::isnan(h->newest(axes[i]))) << "axis " << i;
      } else {
        EXPECT_FLOAT_EQ(h->newest(axes[i]), c.newest[i]) << "axis " << i;
      }
    }
    EXPECT_EQ(controller->present(), c.present);
    // Live means that items are arriving. It holds even for an item in which no device is a usable
    // source.
    EXPECT_TRUE(controller->live());
  }
}

// Running, it holds the stream: ticking, it takes the items at its ticks, before their sample;
// paused, at the pause's end. The samples are those of items that came at once. Stopped or
// disposed, it lets go.
TEST_F(TelemetryControllerTest, TicksTakeTheItemsThatCameBeforeThem) {
  auto pedals = [](quint32 throttle) {
    return frame({{"p", "pedals", true, std::array<quint32, 3>{throttle, 0, 0}, {}}});
  };
  QSignalSpy got(&hub, &DeviceHub::updateReceived);
  attach();
  controller->setRunning(true);
  EXPECT_TRUE(hub.isStreamHeld());
  stream->push(pedals(0));
  WAIT_COMPARE(got.count(), 1);  // a stream's first item comes at once
  timer->fire();
  stream->push(pedals(65535));
  // Both items come in at the next tick, but a tick writes one sample, so only the later value
  // gets a slot and 65535 never appears in the history.
  stream->push(pedals(32768));
  // Gives the event loop a chance to deliver the items, so that the unchanged count shows they are
  // really being held.
  QCoreApplication::processEvents();
  EXPECT_EQ(got.count(), 1) << "held until the tick";
  timer->fire();
  EXPECT_EQ(got.count(), 3);
  EXPECT_FLOAT_EQ(controller->history()->newest(T), 32768 / 65535.0f);
  EXPECT_FLOAT_EQ(controller->history()->at(T, 0), 0.0f);
  EXPECT_EQ(controller->history()->length(), 2);

  // Paused, they wait for the pause's end, and each is sampled by when it came.
  controller->setPaused(true);
  EXPECT_TRUE(hub.isStreamHeld());
  // The pause lasts 120 + 100 = 220 ms, which holds four ticks of 50 ms: two before the item and
  // two after it. On resuming, the history grows from 2 slots to 6, with the old throttle in slots
  // 2 and 3 and the new one in 4 and 5.
  timer->advance(std::chrono::milliseconds(120));
  stream->push(pedals(1000));
  timer->advance(std::chrono::milliseconds(100));
  QCoreApplication::processEvents();
  EXPECT_EQ(got.count(), 3) << "held while paused";
  controller->setPaused(false);
  EXPECT_EQ(got.count(), 4);
  const TelemetryHistory* h = controller->history();
  ASSERT_EQ(h->length(), 6);
  EXPECT_FLOAT_EQ(h->at(T, 3), 32768 / 65535.0f) << "a tick before the item came";
  EXPECT_FLOAT_EQ(h->at(T, 4), 1000 / 65535.0f) << "the first tick after it";
  EXPECT_FLOAT_EQ(h->at(T, 5), 1000 / 65535.0f);
  EXPECT_TRUE(hub.isStreamHeld());
  controller->setRunning(false);
  EXPECT_FALSE(hub.isStreamHeld());
  controller->setRunning(true);
  controller->dispose();
  EXPECT_FALSE(hub.isStreamHeld());
}

TEST_F(TelemetryControllerTest, StaleOnTheFortiethEmptyTick) {
  attach();
  controller->setRunning(true);
  EXPECT_EQ(timer->period(), std::chrono::milliseconds(50));
  QSignalSpy liveChanged(controller.get(), &TelemetryController::liveChanged);
  // The item alone makes the sampler live; no tick is needed for the first notification.
  feed(frame({{"p", "pedals", true, std::array<quint32, 3>{65535, 0, 0}, {}}}));
  EXPECT_EQ(liveChanged.count(), 1);
  timer->fire(39);
  EXPECT_TRUE(controller->live()) << "39 ticks are 1.95 s";
  EXPECT_TRUE(controller->present().throttle);
  EXPECT_FLOAT_EQ(controller->history()->newest(T), 1.0f) << "the last value is drawn on";
  // The fortieth tick without an item completes 40 x 50 ms = 2 s. The state is dropped before this
  // tick's sample is written, so its slot is already a gap.
  timer->fire();
  EXPECT_FALSE(controller->live());
  EXPECT_EQ(controller->present(), TelemetryPresent{});
  EXPECT_TRUE(std::isnan(controller->history()->newest(T)));
  EXPECT_EQ(liveChanged.count(), 2);
  // More empty ticks find it stale already and must not notify again.
  timer->fire(5);
  EXPECT_EQ(liveChanged.count(), 2);
  // The next item makes it live again.
  feed(frame({{"p", "pedals", true, std::array<quint32, 3>{0, 0, 0}, {}}}));
  EXPECT_TRUE(controller->live());
  EXPECT_EQ(liveChanged.count(), 3);
}

TEST_F(TelemetryControllerTest, PresentAndLiveNotifyOnlyOnChange) {
  attach();
  controller->setRunning(true);
  int presentChanges = 0;
  int liveChanges = 0;
  QObject::connect(controller.get(), &TelemetryController::presentChanged,
                   [&](TelemetryPresent) { ++presentChanges; });
  QObject::connect(controller.get(), &TelemetryController::liveChanged,
                   [&](bool) { ++liveChanges; });
  // The first value is 0 on purpose: presence depends on the device having a sample, not on how
  // far a pedal is pressed, so the three items make one change between them.
  for (quint32 v : {0u, 100u, 65535u}) {
    feed(frame({{"p", "pedals", true, std::array<quint32, 3>{v, v, v}, {}}}));
    timer->fire();
  }
  EXPECT_EQ(presentChanges, 1);
  EXPECT_EQ(liveChanges, 1);
  // Adding a handbrake changes which axes are present while the sampler stays live, so only one of
  // the two signals fires. It does so on the item, before any tick.
  feed(frame({{"p", "pedals", true, std::array<quint32, 3>{1, 1, 1}, {}},
              {"hb", "handbrake", true, {}, 5u}}));
  EXPECT_EQ(presentChanges, 2);
  EXPECT_EQ(liveChanges, 1);
}

TEST_F(TelemetryControllerTest, WaitsForTheHubThenListens) {
  controller->setRunning(true);
  EXPECT_FALSE(controller->isListening());
  // Without a hub connection the timer still runs and each tick records a gap, so the time axis
  // moves on from the moment of starting.
  timer->fire(3);
  EXPECT_EQ(controller->history()->length(), 3);
  attach();
  // The controller follows the hub by itself: attaching is enough, and setRunning() is not called
  // again.
  EXPECT_TRUE(controller->isListening());
  feed(frame({{"hb", "handbrake", true, {}, 65535u}}));
  EXPECT_TRUE(controller->present().handbrake);
}

TEST_F(TelemetryControllerTest, RunningTwiceClearsOnce) {
  attach();
  controller->setRunning(true);
  timer->fire(5);
  // Repeating the current state does nothing. A second start would empty the chart and shift the
  // rhythm of the ticks.
  controller->setRunning(true);
  EXPECT_EQ(controller->history()->length(), 5);
  EXPECT_EQ(timer->starts(), 1);
  // Every switch to running starts with an empty history.
  controller->setRunning(false);
  controller->setRunning(true);
  EXPECT_EQ(controller->history()->length(), 0);
}

TEST_F(TelemetryControllerTest, StoppingForgetsEverything) {
  attach();
  controller->setRunning(true);
  feed(frame({{"p", "pedals", true, std::array<quint32, 3>{1, 2, 3}, {}}}));
  controller->setRunning(false);
  EXPECT_FALSE(timer->isActive());
  EXPECT_FALSE(controller->isListening());
  EXPECT_FALSE(controller->live());
  EXPECT_EQ(controller->present(), TelemetryPresent{});
  // The last item's values must go too, or the next run would begin by drawing a stale one.
  for (const auto& v : controller->current()) EXPECT_FALSE(v.has_value());
  // Items while stopped are not taken.
  feed(frame({{"p", "pedals", true, std::array<quint32, 3>{1, 2, 3}, {}}}));
  EXPECT_FALSE(controller->live());
}

// A stream that ends looks like items stopping: stale after 2 s.
TEST_F(TelemetryControllerTest, EndedStreamGoesStale) {
  attach();
  controller->setRunning(true);
  feed(frame({{"p", "pedals", true, std::array<quint32, 3>{1, 2, 3}, {}}}));
  stream->fail(14, "Socket closed");
  // The end is delivered through the event loop, so it has to arrive before the ticks are fired.
  WAIT_VERIFY(stream->isEnded());
  timer->fire(40);
  EXPECT_FALSE(controller->live());
  // Ticks go on sampling after the stream has ended, and neither the end nor going stale clears
  // the history.
  EXPECT_EQ(controller->history()->length(), 40);
}

TEST_F(TelemetryControllerTest, DisposeEndsIt) {
  attach();
  controller->setRunning(true);
  feed(frame({{"p", "pedals", true, std::array<quint32, 3>{1, 2, 3}, {}}}));
  // Both spies start after the item, so they see only what disposal causes. It is silent even
  // though the sampler was live.
  QSignalSpy liveChanged(controller.get(), &TelemetryController::liveChanged);
  QSignalSpy historyChanged(controller->history(), &TelemetryHistory::changed);
  controller->dispose();
  EXPECT_FALSE(timer->isActive());
  EXPECT_EQ(liveChanged.count(), 0);
  // Starting normally clears the history, which here holds no sample yet. After disposal the call
  // is ignored, so it neither runs nor notifies.
  controller->setRunning(true);
  EXPECT_FALSE(controller->running());
  EXPECT_EQ(historyChanged.count(), 0);
}

// --- pausing ---

// Two samplers' histories agree slot for slot, and so do their live and present states.
void expectSameSamples(const TelemetryController& paused, const TelemetryController& steady) {
  const TelemetryHistory& a = *paused.history();
  const TelemetryHistory& b = *steady.history();
  // A fatal check, because the loop below indexes both histories by the length of the first.
  ASSERT_EQ(a.length(), b.length());
  EXPECT_EQ(a.head(), b.head());
  EXPECT_EQ(a.valueCount(), b.valueCount());
  for (TelemetryAxis axis : {T, B, C, H}) {
    for (int i = 0; i < a.length(); ++i) {
      const float x = a.at(axis, i);
      const float y = b.at(axis, i);
      // Exact equality is intended: both samplers compute from the same items, so any difference
      // means that a slot holds another item's value. Two gaps count as equal, which == alone
      // would deny.
      ASSERT_TRUE((std::isnan(x) && std::isnan(y)) || x == y)
          << "axis " << static_cast<int>(axis) << " slot " << i << ": " << x << " vs " << y;
    }
  }
  EXPECT_EQ(paused.live(), steady.live());
  EXPECT_EQ(paused.present(), steady.present());
}

// Two samplers on one hub, each on its own hand-driven clock moved in step: `paused` is paused for
// stretches, `steady` never is. Whatever the pause, once it ends (and at every item during it)
// the two histories agree slot for slot, and their next ticks fall due together.
class TelemetryPauseTest : public ::testing::Test {
 protected:
  TelemetryPauseTest() {
    auto a = std::make_unique<ManualPeriodicTimer>();
    auto b = std::make_unique<ManualPeriodicTimer>();
    timer = a.get();
    steadyTimer = b.get();
    paused = std::make_unique<TelemetryController>(&hub, nullptr, std::move(a));
    steady = std::make_unique<TelemetryController>(&hub, nullptr, std::move(b));
    // Both controllers share this hub and its single Subscribe call, so one pushed item reaches
    // both of them.
    hub.attach(&fake, "3.1.4");
    stream = fake.lastCall(TessardMethod::Subscribe);
  }
  // The clocks must move together. A test that advances only one of them makes the histories
  // differ for no fault of the pause.
  void advance(int ms) {
    timer->advance(std::chrono::milliseconds(ms));
    steadyTimer->advance(std::chrono::milliseconds(ms));
  }
  void feed(quint32 throttle) {
    // Brake mirrors throttle and clutch stays constant, so mixed-up axes would show. The throttle
    // must not exceed 65535, or the unsigned subtraction wraps round.
    QSignalSpy got(&hub, &DeviceHub::updateReceived);
    stream->push(
        frame({{"p", "pedals", true, std::array<quint32, 3>{throttle, 65535 - throttle, 7}, {}}}));
    hub.takeHeldItems();  // held by the steady sampler, it comes in before the next tick
    WAIT_COMPARE(got.count(), 1);
  }
  void expectSameHistory(const char* when) {
    SCOPED_TRACE(when);
    expectSameSamples(*paused, *steady);
  }

  FakeConnection fake;
  DeviceHub hub;
  FakeCall* stream = nullptr;
  ManualPeriodicTimer* timer = nullptr;
  ManualPeriodicTimer* steadyTimer = nullptr;
  std::unique_ptr<TelemetryController> paused;
  std::unique_ptr<TelemetryController> steady;
};

TEST_F(TelemetryPauseTest, APausedSamplerEndsWhereASteadyOneIs) {
  struct Item {
    int at;  // ms after the pause began
    quint32 throttle;
  };
  struct Case {
    const char* what;
    // Ticks fall due every 50 ms from the start of running, so this sets how far into a tick the
    // pause begins. From 1011 for 20 ms no tick is missed; from 1000, items at 50, 100 and 150
    // each meet a due tick; 60000 ms is 1200 ticks, enough to replace all 201 slots several times.
    int pauseAt;   // ms after running began
    int pauseFor;  // ms
    std::vector<Item> items;
  } cases[] = {
      {"items between ticks", 1020, 1510, {{80, 100}, {320, 30000}, {325, 40000}, {980, 65535}}},
      {"an item just as a tick falls due", 1000, 400, {{50, 1234}, {100, 4321}, {150, 999}}},
      {"no item: stale while paused", 1035, 2600, {}},
      {"stale, then items again", 1010, 4000, {{3990, 500}}},
      {"a short pause inside one tick", 1011, 20, {{5, 700}}},
      {"a minute off screen", 1049, 60000, {}},
      {"a minute off screen, an item at its end", 1000, 60001, {{60000, 65535}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Stopping and starting both with no time between them empties the histories and puts the two
    // timers in the same phase, so no case depends on the one before.
    paused->setRunning(false);
    steady->setRunning(false);
    paused->setRunning(true);
    steady->setRunning(true);
    // A second of live items first.
    for (int t = 0; t < c.pauseAt; t += 16) {
      // The last step is cut short to land exactly on the start of the pause, and brings no item.
      // For 1020 that is 63 steps of 16 ms with an item each, then one of 12 ms.
      const int step = std::min(16, c.pauseAt - t);
      advance(step);
      if (step == 16) feed(static_cast<quint32>(t * 40));
    }
    expectSameHistory("before the pause");

    paused->setPaused(true);
    EXPECT_TRUE(paused->paused());
    EXPECT_FALSE(timer->isActive()) << "a paused sampler's timer does not run";
    // Taken once the pause has begun, so a later difference would mean that the timer was started
    // during it.
    const int starts = timer->starts();
    int now = 0;
    for (const Item& item : c.items) {
      // Item times count from the start of the pause, so they must be listed in ascending order
      // for the steps to be positive.
      advance(item.at - now);
      now = item.at;
      feed(item.throttle);
      // The paused timer has not ticked, so the sampler must fill in the ticks missed since the
      // last item before it takes this one. That is why the histories already agree here.
      expectSameHistory("at an item while paused");
    }
    advance(c.pauseFor - now);
    EXPECT_FALSE(timer->isActive());
    EXPECT_EQ(timer->starts(), starts);
    paused->setPaused(false);
    expectSameHistory("when the pause ends");
    EXPECT_TRUE(timer->isActive());
    // Resuming must wait only for the rest of the current interval, not a full 50 ms. A pause from
    // 1020 for 1510 ms ends at 2530, so the next tick is due at 2550, 20 ms later.
    EXPECT_EQ(timer->due(), steadyTimer->due()) << "the ticks keep their rhythm";

    advance(130);
    feed(20000);
    advance(300);
    expectSameHistory("after the pause");
  }
}

// A sampler paused off screen holds its stream: the items wait, no wake-up each, and once the
// pause ends (or the most that may wait have come) each is sampled by when it came. Its history
// is then that of a sampler on a hub of its own that took every item as it came.
class TelemetryHeldPauseTest : public ::testing::Test {
 protected:
  struct Side {
    // Each side has its own connection and hub because items are held per hub: on a shared one,
    // taking them for the steady sampler would release them to the paused one as well.
    Side() {
      auto t = std::make_unique<ManualPeriodicTimer>();
      timer = t.get();
      sampler = std::make_unique<TelemetryController>(&hub, nullptr, std::move(t));
      hub.attach(&fake, "3.1.4");
      stream = fake.lastCall(TessardMethod::Subscribe);
    }
    FakeConnection fake;
    DeviceHub hub;
    FakeCall* stream = nullptr;
    ManualPeriodicTimer* timer = nullptr;
    std::unique_ptr<TelemetryController> sampler;
  };
  void advance(int ms) {
    paused.timer->advance(std::chrono::milliseconds(ms));
    steady.timer->advance(std::chrono::milliseconds(ms));
  }
  // The same item on both streams; the steady sampler takes it at once, the paused one only
  // while it ticks.
  void feed(quint32 throttle) {
    const v1::DeviceUpdate u =
        frame({{"p", "pedals", true, std::array<quint32, 3>{throttle, 65535 - throttle, 7}, {}}});
    for (Side* side : {&paused, &steady}) {
      side->stream->push(u);
      // Before the pause both sides take the item at once and so start it with equal histories.
      // During the pause only the steady side does, and the other's items are left waiting.
      if (side == &steady || !paused.sampler->paused()) side->hub.takeHeldItems();
    }
    QCoreApplication::processEvents();
  }

  Side paused;
  Side steady;
};

TEST_F(TelemetryHeldPauseTest, ItemsHeldOffScreenAreSampledByWhenTheyCame) {
  struct Case {
    const char* what;
    int pauseFor;            // ms
    std::vector<int> items;  // ms after the pause began
  } cases[] = {
      {"items between ticks", 1510, {80, 320, 325, 980}},
      {"an item just as a tick falls due", 400, {50, 100, 150}},
      {"more items than may wait", 2000,
       [] {
         std::vector<int> v;
         // Gives 40 items, from 10 to 1960 ms, one for each 50 ms interval.
         for (int at = 10; at < 2000; at += 50) v.push_back(at);
         return v;
       }()},
      {"stale, then items again", 4000, {3990}},
      {"a minute off screen, an item at its end", 60001, {60000}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (Side* side : {&paused, &steady}) {
      side->sampler->setRunning(false);
      side->sampler->setRunning(true);
    }
    for (int t = 0; t < 1000; t += 16) {
      // 63 steps of 16 ms make 1008 ms, so the pause begins 8 ms after a tick.
      advance(16);
      feed(static_cast<quint32>(t * 40));
    }
    paused.sampler->setPaused(true);
    // Created after the pause begins, so it counts only the items of the pause and can be compared
    // with their number directly.
    QSignalSpy got(&paused.hub, &DeviceHub::updateReceived);
    int now = 0;
    quint32 value = 100;
    for (int at : c.items) {
      advance(at - now);
      now = at;
      // Each item has its own value, so one sampled at the wrong tick would show up as a differing
      // slot.
      feed(value += 997);
    }
    advance(c.pauseFor - now);
    const auto held = static_cast<qsizetype>(c.items.size());
    // The item that exceeds the limit releases the whole load, itself included, hence the + 1.
    // Were the limit 15, then 40 items would bring 32 during the pause and leave 8 for its end.
    EXPECT_EQ(got.count(), held - held % static_cast<qsizetype>(CallHandle::kMostHeld + 1))
        << "what waits comes only in whole loads";
    paused.sampler->setPaused(false);
    // The remaining items are delivered inside setPaused(false) itself; the event loop does not
    // run in between.
    EXPECT_EQ(got.count(), held);
    expectSameSamples(*paused.sampler, *steady.sampler);
  }
}

TEST_F(TelemetryPauseTest, PausedBeforeRunningStartsOnResume) {
  paused->setPaused(true);
  paused->setRunning(true);
  steady->setRunning(true);
  EXPECT_FALSE(timer->isActive());
  EXPECT_TRUE(paused->isListening()) << "items are still taken";
  // Time counts from setRunning() even though the timer is idle. Ticks fall due at 50, 100 and 150
  // ms and the item comes at 75, so resuming at 175 gives three slots: a gap, then full throttle
  // twice.
  advance(75);
  feed(65535);
  advance(100);
  paused->setPaused(false);
  expectSameHistory("on resume");
  EXPECT_EQ(paused->history()->length(), 3);
  // Stopping and pausing are apart: a stopped sampler stays stopped when the pause ends.
  paused->setRunning(false);
  paused->setPaused(true);
  paused->setPaused(false);
  EXPECT_FALSE(timer->isActive());
  EXPECT_FALSE(paused->running());
}

}  // namespace
}  // namespace tessard::app
