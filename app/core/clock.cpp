/*
 * Puts QTimer behind the repeating and one-shot timer interfaces, and gives one-shot timers a
 * virtual clock as well. A virtual timer enters itself in the clock's ordered queue when armed;
 * advance() takes it out at its deadline and runs its callback. Both kinds of one-shot timer let
 * go of their callback before running it, so the callback may arm the same timer again.
 */
#include "app/core/clock.h"

#include <QTimer>

namespace tessard::app {

namespace {
class QtPeriodicTimer final : public PeriodicTimer {
 public:
  QtPeriodicTimer() { _timer.setTimerType(Qt::PreciseTimer); }
  using PeriodicTimer::start;
  void start(std::chrono::milliseconds period, std::function<void()> tick,
             std::chrono::milliseconds first) override {
    _timer.stop();
    QObject::disconnect(_connection);
    _connection =
        QObject::connect(&_timer, &QTimer::timeout, [this, period, tick = std::move(tick)] {
          // The first tick of a resumed timer keeps the old rhythm; from then on the period holds.
          if (_timer.intervalAsDuration() != period) _timer.start(period);
          // Comes after the interval change, so a tick that calls stop() is not undone by a
          // restart.
          tick();
        });
    // Runs the first interval only: with `first` 30 and `period` 100, ticks fall due at 30, 130
    // and 230 ms. A negative `first` counts as 0.
    _timer.start(std::max(first, std::chrono::milliseconds(0)));
  }
  void stop() override {
    _timer.stop();
    QObject::disconnect(_connection);
  }
  bool isActive() const override { return _timer.isActive(); }
  std::chrono::milliseconds now() const override {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now().time_since_epoch());
  }

 private:
  QTimer _timer;
  QMetaObject::Connection _connection;
};
}  // namespace

std::unique_ptr<PeriodicTimer> makeQtPeriodicTimer() { return std::make_unique<QtPeriodicTimer>(); }

// --- OneShotTimer ---

namespace {

class QtOneShotTimer : public OneShotTimer {
 public:
  QtOneShotTimer() {
    _timer.setSingleShot(true);
    _timer.setTimerType(Qt::PreciseTimer);
    QObject::connect(&_timer, &QTimer::timeout, [this] {
      auto fire = std::move(_fire);
      // Must precede the call; clearing afterwards would wipe a callback that `fire` itself had
      // just armed.
      _fire = nullptr;
      if (fire) fire();
    });
  }
  void start(std::chrono::milliseconds delay, std::function<void()> fire) override {
    _fire = std::move(fire);
    _timer.start(delay);
  }
  void cancel() override {
    _timer.stop();
    _fire = nullptr;
  }
  bool isActive() const override { return _timer.isActive(); }

 private:
  QTimer _timer;
  std::function<void()> _fire;
};

}  // namespace

std::unique_ptr<OneShotTimer> makeQtOneShotTimer() { return std::make_unique<QtOneShotTimer>(); }

// --- ManualClock ---

class ManualClock::Timer : public OneShotTimer {
 public:
  explicit Timer(ManualClock* clock) : _clock(clock) {}
  ~Timer() override { cancel(); }
  void start(std::chrono::milliseconds delay, std::function<void()> fire) override {
    cancel();
    if (!_clock) return;
    _fire = std::move(fire);
    // Sorts by deadline, then by arming order: two timers due at 150 run in the order they were
    // started.
    _key = {(_clock->_now + delay).count(), _clock->_order++};
    _clock->_queue.emplace(_key, this);
    _active = true;
  }
  void cancel() override {
    // A timer that has fired is already out of the queue and inactive, so there is nothing to
    // erase.
    if (_active && _clock) {
      auto range = _clock->_queue.equal_range(_key);
      for (auto it = range.first; it != range.second; ++it) {
        if (it->second == this) {
          _clock->_queue.erase(it);
          break;
        }
      }
    }
    _active = false;
    _fire = nullptr;
  }
  bool isActive() const override { return _active; }
  void fired() {
    _active = false;
    auto fire = std::move(_fire);
    _fire = nullptr;
    // Nothing touches the timer after this call, so the callback may destroy it.
    if (fire) fire();
  }
  void detach() {
    // With no clock, a later cancel() skips the destroyed queue and start() does nothing.
    _clock = nullptr;
    _active = false;
  }

 private:
  ManualClock* _clock;
  std::function<void()> _fire;
  std::pair<long long, long long> _key{0, 0};
  bool _active = false;
};

ManualClock::ManualClock() = default;

ManualClock::~ManualClock() {
  for (auto& [key, timer] : _queue) timer->detach();
}

void ManualClock::advance(std::chrono::milliseconds by) {
  const auto end = _now + by;
  // Looks at the front afresh each round, so timers armed by callbacks count too: in advance(100)
  // from 0, one due at 30 that re-arms itself for 50 runs again at 80, then waits for 130.
  while (!_queue.empty() && _queue.begin()->first.first <= end.count()) {
    auto it = _queue.begin();
    Timer* timer = it->second;
    _now = std::chrono::milliseconds(it->first.first);
    _queue.erase(it);
    timer->fired();
  }
  _now = end;
}

int ManualClock::activeTimers() const { return static_cast<int>(_queue.size()); }

OneShotTimerFactory ManualClock::factory() {
  return [this]() -> std::unique_ptr<OneShotTimer> { return std::make_unique<Timer>(this); };
}

}  // namespace tessard::app
