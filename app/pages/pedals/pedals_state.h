#pragma once
// The pedals page without its screen: the three axes and the analogue outputs being edited, their
// baseline, and the device page controller that loads, writes, applies and handles profiles.

#include "app/core/device_page_controller.h"

#include <QList>
#include <QObject>

#include <array>
#include <optional>
#include <vector>

namespace tessard::app {

// The linear curve every axis starts with.
inline constexpr std::array<double, 6> kLinearCurve{0, 20, 40, 60, 80, 100};

// One pedal axis as the user edits it.
struct PedalEdit {
  int topDz = 5;
  int bottomDz = 5;
  int filterLevel = 20;
  std::optional<int> maxForce;
  int curvePreset = 0;  // 0: edited by hand
  // From an array, not an initializer list: gcc 12 takes the list's backing store for unset memory.
  QList<double> curve{kLinearCurve.begin(), kLinearCurve.end()};

  static PedalEdit brakeDefaults();
  void loadFrom(const v1::PedalChannel& channel);
  // max_force only with `withMaxForce` and a value set.
  v1::PedalChannel toWire(bool withMaxForce) const;
  // The preset is not compared; curves after rounding.
  bool matches(const PedalEdit& other) const;
  PedalEdit clone() const { return *this; }
  void reset(bool brake = false);
};

// A curve point as sent: rounded, halves away from zero.
int curvePointToWire(double v);

enum class PedalAxis { throttle, brake, clutch };

inline constexpr quint32 kDefaultDacMin = 1474;
inline constexpr quint32 kDefaultDacMax = 3521;
// Channels A, B, C following throttle, brake, clutch, enabled, 1474..3521.
std::vector<v1::DacChannel> defaultDac();
bool sameDac(const std::vector<v1::DacChannel>& a, const std::vector<v1::DacChannel>& b);
// The brake's max force as the field shows it.
inline constexpr int kShownMaxForceWhenUnset = 60;

class PedalsModel : public DevicePageModel {
 public:
  PedalEdit clutch;
  PedalEdit brake = PedalEdit::brakeDefaults();
  PedalEdit throttle;
  std::vector<v1::DacChannel> dac;

  std::optional<PedalEdit> baseClutch, baseBrake, baseThrottle;
  std::vector<v1::DacChannel> baseDac;

  PedalEdit& axis(PedalAxis a);
  const PedalEdit& axis(PedalAxis a) const;

  bool loadConfig(const v1::DeviceConfig& config) override;
  bool loadProfile(const v1::DeviceConfig& config) override;
  v1::DeviceConfig buildConfig() const override;
  void snapshotBaseline() override;
  bool dirty() const override;
  void reset() override;
};

class PedalsPageState : public QObject {
  Q_OBJECT

 public:
  PedalsPageState(DeviceHub* hub, QObject* parent = nullptr, OneShotTimerFactory timers = {});
  ~PedalsPageState() override;

  DevicePageController* controller() const { return _controller; }
  const PedalsModel& model() const { return _model; }
  bool hasDac() const { return _controller->capabilities().dac(); }
  int axisRevision(PedalAxis a) const { return _axisRevisions[static_cast<int>(a)]; }

  // A card's edit: change the axis, redraw its card and the toolbar, write live.
  void edit(PedalAxis axis, const std::function<void(PedalEdit&)>& change);
  // The live action of the analogue dialog opened for `openedFor`: the whole channel list.
  void editDac(const QString& openedFor, const std::vector<v1::DacChannel>& channels);
  // Its outcome, for the channels saved when it opened. Both are dropped once the page no longer
  // shows the model the dialog was opened for.
  void analogClosed(const QString& openedFor, const std::vector<v1::DacChannel>& saved,
                    const std::optional<std::vector<v1::DacChannel>>& result);

 signals:
  void axisChanged(tessard::app::PedalAxis axis);

 private:
  PedalsModel _model;
  DevicePageController* _controller;
  std::array<int, 3> _axisRevisions{0, 0, 0};
};

}  // namespace tessard::app
