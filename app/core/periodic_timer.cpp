#include "app/core/periodic_timer.h"

#include <QTimer>

namespace tessard::app {

namespace {
class QtPeriodicTimer final : public PeriodicTimer {
 public:
  QtPeriodicTimer() { _timer.setTimerType(Qt::PreciseTimer); }
  void start(std::chrono::milliseconds period, std::function<void()> tick) override {
    _timer.stop();
    QObject::disconnect(_connection);
    _connection = QObject::connect(&_timer, &QTimer::timeout, std::move(tick));
    _timer.start(period);
  }
  void stop() override {
    _timer.stop();
    QObject::disconnect(_connection);
  }
  bool isActive() const override { return _timer.isActive(); }

 private:
  QTimer _timer;
  QMetaObject::Connection _connection;
};
}  // namespace

std::unique_ptr<PeriodicTimer> makeQtPeriodicTimer() { return std::make_unique<QtPeriodicTimer>(); }

}  // namespace tessard::app
