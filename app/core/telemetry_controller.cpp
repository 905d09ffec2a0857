/*
 * Samples the latest pedal and handbrake values of a device stream into a history at a fixed tick.
 * Items reach onFrame(), which replaces the current values; tick() and catchUp() lead to
 * sampleTick(), which records them or, after too long without an item, records a gap. _lastTick is
 * the shared time base: pausing, resuming and late items count the ticks due from it. resync()
 * follows the hub as it attaches and detaches, and updateHold() moves the stream's hold along with
 * it.
 */
#include "app/core/telemetry_controller.h"

#include <algorithm>

namespace tessard::app {

namespace {
constexpr float kFullScale = 65535.0f;
constexpr std::chrono::milliseconds kTick(TelemetryController::kTickMs);
constexpr int kStaleTicks = TelemetryController::kStaleMs / TelemetryController::kTickMs;

const v1::DevicePresence* firstConnected(const v1::DeviceUpdate& update, const char* group) {
  for (const auto& p : update.devices()) {
    if (p.connected() && p.group() == group) return &p;
  }
  return nullptr;
}
}  // namespace

TelemetryController::TelemetryController(DeviceHub* hub, QObject* parent,
                                         std::unique_ptr<PeriodicTimer> timer)
    : QObject(parent), _hub(hub), _timer(timer ? std::move(timer) : makeQtPeriodicTimer()) {
  if (hub) _hubChanged = connect(hub, &DeviceHub::changed, this, &TelemetryController::resync);
}

TelemetryController::~TelemetryController() {
  _timer->stop();
  if (_holding) _holding->releaseStream(this);
  disconnect(_stream);
  disconnect(_hubChanged);
}

void TelemetryController::setRunning(bool running) {
  if (_disposed || running == _running) return;
  if (!running) {
    stop();
    return;
  }
  _running = true;
  _history.clear();
  _ticksSinceItem = 0;
  _lastTick = _timer->now();
  // When started while paused, the ticks are counted from _lastTick and sampled later by
  // catchUp().
  if (!_paused) startTimer();
  resync();
}

void TelemetryController::setPaused(bool paused) {
  if (paused == _paused) return;
  // The items that came during the pause, sampled by when each came.
  if (!paused && _holding) _holding->takeHeldItems();
  _paused = paused;
  if (_disposed || !_running) return;
  if (paused) {
    _timer->stop();
  } else {
    catchUp(_timer->now());
    startTimer();
  }
}

// With the last tick at 1000 ms and the clock at 1030, the first wait is 20 ms.
void TelemetryController::startTimer() {
  // The next tick keeps the rhythm of the ones before.
  const auto first =
      std::clamp(_lastTick + kTick - _timer->now(), std::chrono::milliseconds(0), kTick);
  _timer->start(kTick, [this] { tick(); }, first);
}

void TelemetryController::catchUp(std::chrono::milliseconds now) {
  if (now - _lastTick < kTick) return;
  // 130 ms after the last tick two are due; _lastTick moves on by 100, and the other 30 count
  // towards the next.
  const qint64 due = (now - _lastTick) / kTick;
  _lastTick += due * kTick;
  // Past going stale and emptying the window, further ticks only turn the rings: a whole number
  // of turns changes nothing.
  constexpr qint64 kSettled = kStaleTicks + TelemetryHistory::kCapacity;
  // kSettled is 40 + 201 = 241, so 1000 ticks due become 241 + 759 % 201 = 397.
  const qint64 run =
      due <= kSettled ? due : kSettled + (due - kSettled) % TelemetryHistory::kCapacity;
  for (qint64 i = 0; i < run; ++i) sampleTick();
}

void TelemetryController::resync() {
  if (_disposed || !_running) return;
  DeviceHub* wanted = (_hub && _hub->isAttached() && !_hub->isDisposed()) ? _hub.data() : nullptr;
  if (wanted == _listened) return;
  disconnect(_stream);
  _stream = {};
  _listened = wanted;
  if (wanted) {
    _stream = connect(wanted, &DeviceHub::updateReceived, this,
                      [this](const DeviceHub::UpdatePtr& u) { onFrame(*u); });
  }
  updateHold();
}

void TelemetryController::updateHold() {
  // The hold follows _listened and _running, so callers set those first.
  DeviceHub* wanted = _running && !_disposed ? _listened : nullptr;
  if (wanted == _holding) return;
  if (_holding) _holding->releaseStream(this);
  _holding = wanted;
  // Read on the transport's thread: the Qt timer's clock is the steady clock.
  if (wanted) wanted->holdStream(this, [timer = _timer.get()] { return timer->now(); });
}

void TelemetryController::onFrame(const v1::DeviceUpdate& update) {
  // The ticks the paused timer skipped sample what came before this item.
  if (_paused) catchUp(_listened->itemArrival().value_or(_timer->now()));
  _ticksSinceItem = 0;
  setLive(true);
  // The first connected device of a group decides: if it carries no input, later ones are not
  // tried.
  const v1::DevicePresence* pedalsDevice = firstConnected(update, "pedals");
  const v1::DevicePresence* handbrakeDevice = firstConnected(update, "handbrake");
  const v1::PedalsInput* pedals =
      pedalsDevice && pedalsDevice->has_pedals() ? &pedalsDevice->pedals() : nullptr;
  const v1::HandbrakeInput* handbrake =
      handbrakeDevice && handbrakeDevice->has_handbrake() ? &handbrakeDevice->handbrake() : nullptr;

  // The calibrated values, not the raw ones.
  auto fraction = [](quint32 v) {
    return std::optional<float>(static_cast<float>(v) / kFullScale);
  };
  _current[static_cast<size_t>(TelemetryAxis::throttle)] =
      pedals ? fraction(pedals->throttle()) : std::nullopt;
  _current[static_cast<size_t>(TelemetryAxis::brake)] =
      pedals ? fraction(pedals->brake()) : std::nullopt;
  _current[static_cast<size_t>(TelemetryAxis::clutch)] =
      pedals ? fraction(pedals->clutch()) : std::nullopt;
  _current[static_cast<size_t>(TelemetryAxis::handbrake)] =
      handbrake ? fraction(handbrake->value()) : std::nullopt;

  // In the struct's order: brake, clutch, handbrake, throttle.
  setPresent(TelemetryPresent{pedals != nullptr, pedals != nullptr, handbrake != nullptr,
                              pedals != nullptr});
}

void TelemetryController::tick() {
  // The items that came before the tick, then its sample.
  if (DeviceHub* hub = _holding) {
    hub->takeHeldItems();
    // Taking the items runs receivers' code, which may have stopped, paused or disposed the
    // controller.
    if (!_running || _paused || _disposed) return;
  }
  _lastTick = _timer->now();
  sampleTick();
}

void TelemetryController::sampleTick() {
  // The count stops at 40: with no item, the fortieth tick is the first to record a gap.
  if (_ticksSinceItem < kStaleTicks) ++_ticksSinceItem;
  if (_ticksSinceItem >= kStaleTicks) {
    setLive(false);
    _current = {};
    setPresent({});
  }
  _history.sample(_current);
}

void TelemetryController::stop() {
  _running = false;
  _timer->stop();
  disconnect(_stream);
  _stream = {};
  _listened = nullptr;
  updateHold();
  _current = {};
  setPresent({});
  setLive(false);
}

void TelemetryController::dispose() {
  if (_disposed) return;
  // Set before stop(), so that clearing the values there emits no signal.
  _disposed = true;
  stop();
  disconnect(_hubChanged);
  _history.blockSignals(true);
}

void TelemetryController::setPresent(const TelemetryPresent& present) {
  if (present == _present) return;
  _present = present;
  if (!_disposed) emit presentChanged(present);
}

void TelemetryController::setLive(bool live) {
  if (live == _live) return;
  _live = live;
  if (!_disposed) emit liveChanged(live);
}

}  // namespace tessard::app

#include "moc_telemetry_controller.cpp"
