#pragma once
// Turns the irregular items of the live stream into one sample of throttle, brake, clutch and
// handbrake every 50 ms, for the home page's chart. While running it keeps the latest calibrated
// value of each input (the first connected pedals and the first connected handbrake of an item)
// and samples them into history(); after 40 ticks (2 s) without an item it goes stale: live()
// false, no values, nothing present. present() and live() notify only when they change.
// While paused (the window is off screen) the timer stands still but items are still taken: the
// ticks that fell due meanwhile are sampled when the next item comes or the pause ends, so the
// history is what it would have been without the pause.
// While running it holds the hub's stream on its timer's clock (DeviceHub::holdStream), so that
// items do not wake the UI thread one by one: ticking, it takes them at each tick before its
// sample; paused, they wait until the pause ends (or CallHandle::kMostHeld have come) and the
// ticks due meanwhile are sampled by when each item came. The samples are the same either way.
//
//   auto* telemetry = new TelemetryController(hub, this);
//   connect(telemetry->history(), &TelemetryHistory::changed, chart,
//           qOverload<>(&QWidget::update));
//   telemetry->setRunning(pageVisible);

#include "app/core/clock.h"
#include "app/core/device_hub.h"
#include "app/core/telemetry_history.h"

#include <QMetaObject>
#include <QObject>
#include <QPointer>

#include <memory>

namespace tessard::app {

// Whether the last item had a source for each input.
struct TelemetryPresent {
  bool brake = false;
  bool clutch = false;
  bool handbrake = false;
  bool throttle = false;
  bool operator==(const TelemetryPresent&) const = default;
};

class TelemetryController : public QObject {
  Q_OBJECT

 public:
  static constexpr int kTickMs = 50;
  static constexpr int kStaleMs = 2000;

  // `timer` drives the tick (null: a QTimer).
  explicit TelemetryController(DeviceHub* hub, QObject* parent = nullptr,
                               std::unique_ptr<PeriodicTimer> timer = nullptr);
  ~TelemetryController() override;

  TelemetryHistory* history() { return &_history; }
  const TelemetryHistory* history() const { return &_history; }
  TelemetryPresent present() const { return _present; }
  bool live() const { return _live; }
  bool running() const { return _running; }
  bool isListening() const { return _listened != nullptr; }
  // The values the next tick samples.
  const TelemetryValues& current() const { return _current; }

  // true: empty history, start ticking, follow the stream; false: stop. Setting the value it
  // already has does nothing.
  void setRunning(bool running);
  // Stops or restarts the timer without touching the history (see above).
  void setPaused(bool paused);
  bool paused() const { return _paused; }
  // Ends the controller for good: stops, leaves the hub, no more signals.
  void dispose();
  bool isDisposed() const { return _disposed; }

 signals:
  void presentChanged(tessard::app::TelemetryPresent present);
  void liveChanged(bool live);

 private:
  void resync();
  void onFrame(const v1::DeviceUpdate& update);
  void tick();
  void sampleTick();
  // Samples the ticks due by `now` (on the timer's clock).
  void catchUp(std::chrono::milliseconds now);
  void startTimer();
  void stop();
  void setPresent(const TelemetryPresent& present);
  void setLive(bool live);
  // Holds the hub's stream while running, releases it otherwise.
  void updateHold();

  QPointer<DeviceHub> _hub;
  std::unique_ptr<PeriodicTimer> _timer;
  TelemetryHistory _history;
  TelemetryPresent _present;
  bool _live = false;
  TelemetryValues _current;
  int _ticksSinceItem = 0;
  std::chrono::milliseconds _lastTick{0};  // on the timer's clock
  bool _running = false;
  bool _paused = false;
  bool _disposed = false;
  QMetaObject::Connection _hubChanged;
  QMetaObject::Connection _stream;
  DeviceHub* _listened = nullptr;
  QPointer<DeviceHub> _holding;
};

}  // namespace tessard::app
