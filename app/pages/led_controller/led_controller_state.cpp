/*
 * Holds the edited port settings and runs test patterns without needing a screen. edit() changes
 * the model and tells the page controller, whose toolbarChanged is passed on as portsChanged.
 * runTest() sets a mark with a fresh token, sends the call, and lets the reply either clear the
 * mark or start its ten-second timer; both check the token first, because replies may arrive after
 * the mark has moved on.
 */
#include "app/pages/led_controller/led_controller_state.h"

#include <algorithm>

namespace tessard::app {

v1::LedControllerConfig defaultLedControllerConfig() {
  v1::LedControllerConfig config;
  for (int i = 0; i < kLedPorts; ++i) {
    auto* p = config.add_ports();
    p->set_enabled(true);
    p->set_led_count(40);
    p->set_reversed(false);
    p->set_brightness(255);
  }
  return config;
}

int ledChainTotal(const v1::LedControllerConfig& config) {
  int total = 0;
  for (const auto& p : config.ports())
    if (p.enabled()) total += static_cast<int>(p.led_count());
  return total;
}

void LedControllerModel::loadPorts(const v1::LedControllerConfig& from) {
  // With two incoming ports only indexes 0 and 1 are overwritten; a fifth incoming port would be
  // dropped.
  const int n = std::min(config.ports_size(), from.ports_size());
  for (int i = 0; i < n; ++i) *config.mutable_ports(i) = from.ports(i);
}

bool LedControllerModel::loadConfig(const v1::DeviceConfig& c) {
  if (!c.has_led_controller()) return false;
  loadPorts(c.led_controller());
  return true;
}

v1::DeviceConfig LedControllerModel::buildConfig() const {
  v1::DeviceConfig out;
  *out.mutable_led_controller() = config;
  return out;
}

// Before the first snapshot there is nothing to compare with, so the model counts as unchanged.
bool LedControllerModel::dirty() const {
  return baseline && baseline->SerializeAsString() != config.SerializeAsString();
}

// _timers copies the factory before the body moves the original, possibly empty, into the
// controller.
LedControllerPageState::LedControllerPageState(DeviceHub* hub, QObject* parent,
                                               OneShotTimerFactory timers)
    : QObject(parent), _timers(timers ? timers : OneShotTimerFactory(makeQtOneShotTimer)) {
  _controller = new DevicePageController(hub, QStringLiteral("led_controller"), &_model, this,
                                   std::move(timers));
  _controller->setLoadTogether(true);
  connect(_controller, &DevicePageController::toolbarChanged, this,
          &LedControllerPageState::portsChanged);
}

LedControllerPageState::~LedControllerPageState() {
  _controller->teardown();
  if (_testTimer) _testTimer->cancel();
}

bool LedControllerPageState::canTest(int port) const {
  // The range checks must come before ports(port) is read.
  if (!_controller->isShown() || port < 0 || port >= _model.config.ports_size()) return false;
  const auto& p = _model.config.ports(port);
  return p.enabled() && p.led_count() >= 1;
}

void LedControllerPageState::edit(const std::function<void(v1::LedControllerConfig&)>& change) {
  change(_model.config);
  _controller->edited();
}

void LedControllerPageState::clearMark() {
  _running.reset();
  // Tokens start at 1, so 0 matches no reply still under way.
  _markToken = 0;
  if (_testTimer) _testTimer->cancel();
  emit portsChanged();
}

void LedControllerPageState::runTest(int port, int pattern) {
  TessardConnection* conn = _controller->connection();
  if (!conn || !_controller->modelId() || !_controller->isAlive()) return;
  const QString modelId = *_controller->modelId();
  const LedTest test{port, pattern};
  // An empty mark equals no test, so this is true only for a second press; duration 0 below is the
  // stop.
  if (_running == test) {
    clearMark();
    conn->testLeds(modelId, static_cast<quint32>(port), static_cast<quint32>(pattern), 0, this,
                   [](const CallResult<v1::CommandReply>&) {});
    return;
  }
  // A new start moves the mark; the old pattern gets no stop.
  const quint64 token = ++_nextToken;
  _running = test;
  _markToken = token;
  emit portsChanged();
  conn->testLeds(modelId, static_cast<quint32>(port), static_cast<quint32>(pattern),
                 kLedTestDurationMs, this, [this, token](const CallResult<v1::CommandReply>& r) {
                   if (!_controller->isAlive()) return;
                   const bool own = _markToken == token;
                   // Refused, or failed as a whole: reported even when the mark moved on.
                   if (const std::optional<QString> error = commandError(r)) {
                     if (own) clearMark();
                     emit _controller->messageForBar(applyFailedText(*error));
                     return;
                   }
                   // A late reply for a mark that moved on must not touch the newer one's timer.
                   if (!own) return;
                   if (!_testTimer) _testTimer = _timers();
                   // The ten seconds count from the reply, not the press. A timer armed by an
                   // earlier start may still fire before then; its token no longer matches, so it
                   // clears nothing.
                   _testTimer->start(kLedTestMark, [this, token] {
                     if (_controller->isAlive() && _markToken == token) clearMark();
                   });
                 });
}

}  // namespace tessard::app

#include "moc_led_controller_state.cpp"
