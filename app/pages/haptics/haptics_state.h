#pragma once
// The haptics page without its screen: the six channels being edited, their baseline, the test
// frequencies and running tests, the channel rules (bridge channels, bands, fan positions) and
// the device page controller underneath.

#include "app/core/device_page_controller.h"

#include <QList>
#include <QObject>

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <utility>

namespace tessard::app {

inline constexpr int kHapticsChannels = 6;
inline constexpr int kHapticsTestMinAmplitude = 10;
inline constexpr std::chrono::milliseconds kHapticsTestTime{2000};

// Amplitude 100, quiet, no fan position; rumble motors on 1..4, a linear motor on 5 and a
// transducer on 6.
v1::HapticsConfig defaultHapticsConfig();
// The frequency band (lowest, highest) in Hz of an actuator; none for rumble motors and fans.
std::optional<std::pair<int, int>> hapticsBand(v1::ActuatorType actuator);
// The test frequency a load gives: the band's middle, or 0 without a band.
int hapticsTestFrequency(v1::ActuatorType actuator);
bool isBridgeChannel(quint64 mask, int channel);
// The actuator dropdown's items: the two kinds of the channel, then the current one when it is
// neither.
QList<v1::ActuatorType> actuatorOptions(bool bridge, v1::ActuatorType current);
// Fan positions held by fan channels other than `channel`: position -> holding channel number
// (1-based; a later channel replaces an earlier one).
std::map<v1::FanPosition, int> positionsTakenExcept(const v1::HapticsConfig& config, quint64 mask,
                                                    int channel);

QString actuatorLabel(v1::ActuatorType actuator);
QString fanLabel(v1::FanPosition position);
QString intensityLabel(v1::Intensity intensity);

class HapticsModel : public DevicePageModel {
 public:
  v1::HapticsConfig config = defaultHapticsConfig();
  std::optional<v1::HapticsConfig> baseline;
  quint64 bridgeMask = 0;
  QList<int> testFreq = QList<int>(kHapticsChannels, 0);

  // Channel by channel, for the indexes both have; the model keeps its six.
  void loadChannels(const v1::HapticsConfig& from);

  bool loadConfig(const v1::DeviceConfig& config) override;
  v1::DeviceConfig buildConfig() const override;
  void snapshotBaseline() override { baseline = config; }
  bool dirty() const override;
  void reset() override { loadChannels(defaultHapticsConfig()); }
  void deviceLoaded(bool configTaken, const v1::Capabilities& caps) override;
};

class HapticsPageState : public QObject {
  Q_OBJECT

 public:
  HapticsPageState(DeviceHub* hub, QObject* parent = nullptr, OneShotTimerFactory timers = {});
  ~HapticsPageState() override;

  DevicePageController* controller() const { return _controller; }
  const HapticsModel& model() const { return _model; }
  bool isBridge(int channel) const { return isBridgeChannel(_model.bridgeMask, channel); }
  bool isTesting(int channel) const { return _testing.count(channel) > 0; }
  bool canTest(int channel) const;

  void edit(const std::function<void(v1::HapticsConfig&)>& change);
  // A non-fan actuator frees the channel's fan position.
  void setActuator(int channel, v1::ActuatorType actuator);
  void setFan(int channel, v1::FanPosition position);
  void setIntensity(int channel, v1::Intensity intensity);
  void setAmplitude(int channel, int amplitude);
  // Not an edit of the configuration: nothing is written.
  void setTestFrequency(int channel, int hz);
  void runTest(int channel);

 signals:
  // The channel grid redraws (edits, test marks, test frequencies).
  void channelsChanged();

 private:
  HapticsModel _model;
  DevicePageController* _controller;
  OneShotTimerFactory _timers;
  std::set<int> _testing;
  std::map<int, std::unique_ptr<OneShotTimer>> _testTimers;
};

}  // namespace tessard::app
