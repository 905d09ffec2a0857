#pragma once
// A repeating timer on the UI event loop, behind an interface so tests can tick it by hand.

#include <chrono>
#include <functional>
#include <memory>

namespace tessard::app {

class PeriodicTimer {
 public:
  virtual ~PeriodicTimer() = default;
  // (Re)starts: `tick` runs every `period` until stop().
  virtual void start(std::chrono::milliseconds period, std::function<void()> tick) = 0;
  virtual void stop() = 0;
  virtual bool isActive() const = 0;
};

// A QTimer on the UI event loop.
std::unique_ptr<PeriodicTimer> makeQtPeriodicTimer();

// For tests: ticks only when fired.
class ManualPeriodicTimer : public PeriodicTimer {
 public:
  void start(std::chrono::milliseconds period, std::function<void()> tick) override {
    _period = period;
    _tick = std::move(tick);
    _active = true;
    ++_starts;
  }
  void stop() override {
    _active = false;
    _tick = nullptr;
  }
  bool isActive() const override { return _active; }
  std::chrono::milliseconds period() const { return _period; }
  int starts() const { return _starts; }
  // Runs the tick `times` times (fewer when a tick stops the timer).
  void fire(int times = 1) {
    for (int i = 0; i < times && _active; ++i) {
      auto tick = _tick;
      tick();
    }
  }

 private:
  std::chrono::milliseconds _period{0};
  std::function<void()> _tick;
  bool _active = false;
  int _starts = 0;
};

}  // namespace tessard::app
