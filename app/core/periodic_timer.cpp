/*
 * Runs a callback on the event loop from a QTimer whose first wait may differ from its period;
 * now() gives the steady clock.
 */
#include "app/core/periodic_timer.h"

#include <QTimer>

namespace tessard::app {

namespace {
class QtPeriodicTimer final : public PeriodicTimer {
 public:
  QtPeriodicTimer() { _timer.setTimerType(Qt::PreciseTimer); }
  using PeriodicTimer::start;
  void start(std::chrono::milliseconds period, std::function<void()> tick, std::chrono::milliseconds first) override {
    _timer.stop();
    // Without this a restart would leave the earlier tick connected beside the new one.
    QObject::disconnect(_connection);
    // With a period of 50 ms and first 20, ticks fall at 20, 70 and 120. The interval is set
    // before tick() runs, so a tick that calls stop() stays stopped.
    _connection = QObject::connect(&_timer, &QTimer::timeout, [this, period, tick = std::move(tick)] {
      // The first tick of a resumed timer keeps the old rhythm; from then on the period holds.
      if (_timer.intervalAsDuration() != period) _timer.start(period);
      tick();
    });
    _timer.start(std::max(first, std::chrono::milliseconds(0)));
  }
  void stop() override {
    _timer.stop();
    QObject::disconnect(_connection);
  }
  bool isActive() const override { return _timer.isActive(); }
  std::chrono::milliseconds now() const override {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch());
  }

 private:
  QTimer _timer;
  QMetaObject::Connection _connection;
};
}  // namespace

std::unique_ptr<PeriodicTimer> makeQtPeriodicTimer() { return std::make_unique<QtPeriodicTimer>(); }

}  // namespace tessard::app
