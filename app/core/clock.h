#pragma once
// The UI event loop's timers, behind interfaces so tests run them on a clock of their own: a
// repeating one (PeriodicTimer) and one-shot ones (OneShotTimer, and ManualClock's for tests).

#include <chrono>
#include <functional>
#include <map>
#include <memory>

namespace tessard::app {

// A repeating timer.
class PeriodicTimer {
 public:
  virtual ~PeriodicTimer() = default;
  // (Re)starts: `tick` runs after `first`, then every `period` until stop().
  virtual void start(std::chrono::milliseconds period, std::function<void()> tick,
                     std::chrono::milliseconds first) = 0;
  void start(std::chrono::milliseconds period, std::function<void()> tick) {
    start(period, std::move(tick), period);
  }
  virtual void stop() = 0;
  virtual bool isActive() const = 0;
  // The timer's own monotonic clock.
  virtual std::chrono::milliseconds now() const = 0;
};

// A QTimer on the UI event loop; its clock is the steady clock.
std::unique_ptr<PeriodicTimer> makeQtPeriodicTimer();

// For tests: ticks only when fired, on a clock that moves only when told. A tick runs at its due
// time: fire() moves the clock to the next due time first, advance() fires the ticks on its way.
class ManualPeriodicTimer : public PeriodicTimer {
 public:
  using PeriodicTimer::start;
  void start(std::chrono::milliseconds period, std::function<void()> tick,
             std::chrono::milliseconds first) override {
    _period = period;
    _tick = std::move(tick);
    _active = true;
    _due = _now + first;
    ++_starts;
  }
  void stop() override {
    _active = false;
    _tick = nullptr;
  }
  bool isActive() const override { return _active; }
  std::chrono::milliseconds now() const override { return _now; }
  std::chrono::milliseconds period() const { return _period; }
  // When the next tick falls due (while active).
  std::chrono::milliseconds due() const { return _due; }
  int starts() const { return _starts; }
  // Runs the tick `times` times (fewer when a tick stops the timer).
  void fire(int times = 1) {
    for (int i = 0; i < times && _active; ++i) {
      _now = std::max(_now, _due);
      _due = _now + _period;
      auto tick = _tick;
      tick();
    }
  }
  // Moves the clock forward by `by`, running every tick that falls due on the way.
  void advance(std::chrono::milliseconds by) {
    const auto end = _now + by;
    while (_active && _due <= end) fire();
    _now = end;
  }

 private:
  std::chrono::milliseconds _now{0};
  std::chrono::milliseconds _due{0};
  std::chrono::milliseconds _period{0};
  std::function<void()> _tick;
  bool _active = false;
  int _starts = 0;
};

// A one-shot timer on the UI event loop, behind an interface so tests run it on a virtual clock.
class OneShotTimer {
 public:
  virtual ~OneShotTimer() = default;
  // Arms (re-arms) the timer: `fire` runs once after `delay`.
  virtual void start(std::chrono::milliseconds delay, std::function<void()> fire) = 0;
  virtual void cancel() = 0;
  virtual bool isActive() const = 0;
};
using OneShotTimerFactory = std::function<std::unique_ptr<OneShotTimer>()>;
// QTimer based.
std::unique_ptr<OneShotTimer> makeQtOneShotTimer();

// A virtual clock for tests: its timers fire only as advance() moves time past their deadlines,
// in deadline order (ties in the order armed).
class ManualClock {
 public:
  ManualClock();
  ~ManualClock();
  std::chrono::milliseconds now() const { return _now; }
  // Moves time forward, firing every timer that comes due on the way.
  void advance(std::chrono::milliseconds by);
  void advanceTo(std::chrono::milliseconds t) {
    advance(t > _now ? t - _now : std::chrono::milliseconds(0));
  }
  int activeTimers() const;
  OneShotTimerFactory factory();

 private:
  class Timer;
  friend class Timer;
  std::chrono::milliseconds _now{0};
  long long _order = 0;
  std::multimap<std::pair<long long, long long>, Timer*> _queue;
};

}  // namespace tessard::app
