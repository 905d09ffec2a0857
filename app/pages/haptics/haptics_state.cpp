/*
 * Holds the rules for the six haptics channels, the model that is loaded, edited and written back,
 * and the page state that runs tests on the device. A load enters through loadConfig, and
 * deviceLoaded then derives the bridge mask and test frequencies from the result. Each setter
 * passes through edit, which changes the live config and then tells the controller, whose
 * toolbarChanged signal comes back out as channelsChanged. Tests bypass the configuration: runTest
 * marks the channel, calls the connection, and clears the mark on an error or when the hold time
 * ends.
 */
#include "app/pages/haptics/haptics_state.h"

#include "l10n/app_localizations.h"

#include <algorithm>

namespace tessard::app {

// loadChannels never adds entries, so the number added here is what fixes the size of the model's
// config.
v1::HapticsConfig defaultHapticsConfig() {
  v1::HapticsConfig config;
  for (int i = 0; i < kHapticsChannels; ++i) {
    auto* c = config.add_channels();
    c->set_amplitude(100);
    c->set_intensity(v1::INTENSITY_QUIET);
    c->set_fan(v1::FAN_POSITION_UNSPECIFIED);
    c->set_actuator(i < 4    ? v1::ACTUATOR_TYPE_ERM
                    : i == 4 ? v1::ACTUATOR_TYPE_LINEAR_MOTOR
                             : v1::ACTUATOR_TYPE_TRANSDUCER);
  }
  return config;
}

std::optional<std::pair<int, int>> hapticsBand(v1::ActuatorType actuator) {
  if (actuator == v1::ACTUATOR_TYPE_LINEAR_MOTOR) return std::pair{5, 55};
  if (actuator == v1::ACTUATOR_TYPE_TRANSDUCER) return std::pair{50, 150};
  return std::nullopt;
}

// The linear motor gives (5 + 55) / 2 = 30 and the transducer (50 + 150) / 2 = 100.
int hapticsTestFrequency(v1::ActuatorType actuator) {
  const auto band = hapticsBand(actuator);
  return band ? (band->first + band->second) / 2 : 0;
}

// The range check must come before the shift, because shifting a 64-bit value by a negative count
// or by 64 and more is undefined. With mask 0x30, bits 4 and 5 are set, so indexes 4 and 5 are
// bridge channels.
bool isBridgeChannel(quint64 mask, int channel) {
  return channel >= 0 && channel < 64 && ((mask >> channel) & 1u);
}

QList<v1::ActuatorType> actuatorOptions(bool bridge, v1::ActuatorType current) {
  QList<v1::ActuatorType> out =
      bridge ? QList{v1::ACTUATOR_TYPE_LINEAR_MOTOR, v1::ACTUATOR_TYPE_TRANSDUCER}
             : QList{v1::ACTUATOR_TYPE_FAN, v1::ACTUATOR_TYPE_ERM};
  // Without this the dropdown could not show a setting that is really in the config, such as a
  // linear motor on a channel that is not bridged.
  if (!out.contains(current)) out << current;
  return out;
}

std::map<v1::FanPosition, int> positionsTakenExcept(const v1::HapticsConfig& config, quint64 mask,
                                                    int channel) {
  std::map<v1::FanPosition, int> taken;
  for (int j = 0; j < config.channels_size(); ++j) {
    const auto& c = config.channels(j);
    if (j == channel || isBridgeChannel(mask, j) || c.actuator() != v1::ACTUATOR_TYPE_FAN ||
        c.fan() == v1::FAN_POSITION_UNSPECIFIED)
      continue;
    // Keys are unique, so with fans at indexes 1 and 3 both on Left the entry ends as 4.
    taken[c.fan()] = j + 1;
  }
  return taken;
}

QString actuatorLabel(v1::ActuatorType actuator) {
  const AppLocalizations* l = AppLocalizations::current();
  if (!l) return {};
  switch (actuator) {
    case v1::ACTUATOR_TYPE_LINEAR_MOTOR: return l->hapticsActuatorLinear();
    case v1::ACTUATOR_TYPE_TRANSDUCER: return l->hapticsActuatorTransducer();
    case v1::ACTUATOR_TYPE_FAN: return l->hapticsActuatorFan();
    // Any other value, the unspecified one included, also reads as the rumble motor.
    default: return l->hapticsActuatorErm();
  }
}

QString fanLabel(v1::FanPosition position) {
  const AppLocalizations* l = AppLocalizations::current();
  if (!l) return {};
  switch (position) {
    case v1::FAN_POSITION_LEFT: return l->hapticsFanLeft();
    case v1::FAN_POSITION_CENTER: return l->hapticsFanCenter();
    case v1::FAN_POSITION_RIGHT: return l->hapticsFanRight();
    default: return l->hapticsFanUnassigned();
  }
}

QString intensityLabel(v1::Intensity intensity) {
  const AppLocalizations* l = AppLocalizations::current();
  if (!l) return {};
  return intensity == v1::INTENSITY_STRONG ? l->hapticsIntensityStrong()
                                           : l->hapticsIntensityQuiet();
}

// --- HapticsModel ---

void HapticsModel::loadChannels(const v1::HapticsConfig& from) {
  // A three-channel source overwrites indexes 0 to 2 and leaves 3 to 5 as they were, not at their
  // defaults; a seventh source channel would be ignored.
  const int n = std::min(config.channels_size(), from.channels_size());
  for (int i = 0; i < n; ++i) *config.mutable_channels(i) = from.channels(i);
}

bool HapticsModel::loadConfig(const v1::DeviceConfig& c) {
  // Returning before loadChannels leaves the current channels untouched when the reply has no
  // haptics part.
  if (!c.has_haptics()) return false;
  loadChannels(c.haptics());
  return true;
}

v1::DeviceConfig HapticsModel::buildConfig() const {
  v1::DeviceConfig out;
  *out.mutable_haptics() = config;
  return out;
}

bool HapticsModel::dirty() const {
  // Comparing the content means that an edit undone by hand makes the page clean again. Before the
  // first snapshot there is no baseline and nothing counts as dirty.
  return baseline && baseline->SerializeAsString() != config.SerializeAsString();
}

void HapticsModel::deviceLoaded(bool, const v1::Capabilities& caps) {
  bridgeMask = caps.bridge_channel_mask();
  // Each load discards frequencies the user had set. reset() does not pass through here, so it
  // keeps them.
  testFreq = QList<int>(config.channels_size(), 0);
  for (int i = 0; i < config.channels_size(); ++i)
    testFreq[i] = hapticsTestFrequency(config.channels(i).actuator());
}

// --- HapticsPageState ---

HapticsPageState::HapticsPageState(DeviceHub* hub, QObject* parent, OneShotTimerFactory timers)
    : QObject(parent), _timers(timers ? timers : OneShotTimerFactory(makeQtOneShotTimer)) {
  // _timers took its copy in the initializer list, so moving the parameter away here leaves the
  // factory for the test timers intact.
  _controller =
      new DevicePageController(hub, QStringLiteral("haptics"), &_model, this, std::move(timers));
  _controller->setLoadTogether(true);
  connect(_controller, &DevicePageController::toolbarChanged, this, &HapticsPageState::channelsChanged);
}

// The body runs before the members are destroyed, so _model and the test timers still exist during
// teardown.
HapticsPageState::~HapticsPageState() { _controller->teardown(); }

bool HapticsPageState::canTest(int channel) const {
  return _controller->isShown() && channel >= 0 && channel < _model.config.channels_size() &&
         _model.config.channels(channel).amplitude() >= kHapticsTestMinAmplitude &&
         !isTesting(channel);
}

// The change runs at once, before edited() is called, which is why the setters' lambdas can
// capture their arguments by reference.
void HapticsPageState::edit(const std::function<void(v1::HapticsConfig&)>& change) {
  change(_model.config);
  _controller->edited();
}

void HapticsPageState::setActuator(int channel, v1::ActuatorType actuator) {
  edit([&](v1::HapticsConfig& c) {
    auto* ch = c.mutable_channels(channel);
    ch->set_actuator(actuator);
    // A position left behind would come back if the channel were made a fan again, perhaps after
    // another channel had taken it.
    if (actuator != v1::ACTUATOR_TYPE_FAN) ch->set_fan(v1::FAN_POSITION_UNSPECIFIED);
  });
}

void HapticsPageState::setFan(int channel, v1::FanPosition position) {
  edit([&](v1::HapticsConfig& c) { c.mutable_channels(channel)->set_fan(position); });
}

void HapticsPageState::setIntensity(int channel, v1::Intensity intensity) {
  edit([&](v1::HapticsConfig& c) { c.mutable_channels(channel)->set_intensity(intensity); });
}

void HapticsPageState::setAmplitude(int channel, int amplitude) {
  edit([&](v1::HapticsConfig& c) {
    // The field is unsigned, so a negative value has to be cut to 0 before it is stored; 150
    // becomes 100.
    c.mutable_channels(channel)->set_amplitude(std::clamp(amplitude, 0, 100));
  });
}

void HapticsPageState::setTestFrequency(int channel, int hz) {
  if (channel < 0 || channel >= _model.testFreq.size()) return;
  _model.testFreq[channel] = hz;
  emit channelsChanged();
}

void HapticsPageState::runTest(int channel) {
  TessardConnection* conn = _controller->connection();
  if (!conn || !_controller->modelId() || !_controller->isAlive() || isTesting(channel)) return;
  if (channel < 0 || channel >= _model.testFreq.size()) return;
  // The mark is set before the call goes out, so a second press is refused while the reply is
  // pending, and the reply always finds a mark to erase.
  _testing.insert(channel);
  emit channelsChanged();
  // A negative frequency would turn into a huge number in the unsigned cast.
  const quint32 hz = static_cast<quint32>(std::max(0, _model.testFreq[channel]));
  conn->testHaptics(*_controller->modelId(), static_cast<quint32>(channel), hz, this,
                    [this, channel](const CallResult<v1::CommandReply>& r) {
                      // The reply can come after the page state's controller has ended; it must
                      // then change nothing.
                      if (!_controller->isAlive()) return;
                      // Refused, or failed as a whole: the channel is free again at once.
                      if (const std::optional<QString> error = commandError(r)) {
                        _testing.erase(channel);
                        emit channelsChanged();
                        emit _controller->messageForBar(applyFailedText(*error));
                        return;
                      }
                      // Each channel gets its own timer on its first accepted test and reuses it
                      // afterwards, so tests on different channels do not cut each other short.
                      auto& timer = _testTimers[channel];
                      if (!timer) timer = _timers();
                      // The hold starts at the accepted reply, not at the press, so the channel is
                      // blocked for the call's duration plus 2 s.
                      timer->start(kHapticsTestTime, [this, channel] {
                        if (!_controller->isAlive()) return;
                        _testing.erase(channel);
                        emit channelsChanged();
                      });
                    });
}

}  // namespace tessard::app

#include "moc_haptics_state.cpp"
