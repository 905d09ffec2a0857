#pragma once
// Page 1 of the shell: the connected pedal set's three axes (Clutch | Brake | Throttle), its
// analogue outputs, calibration and profiles. Every edit goes to the device at once (unsaved);
// Apply saves it. Covered by the gate while no pedal set is connected.

#include "app/core/device_stream.h"
#include "app/pages/pedals/pedals_state.h"
#include "app/widgets/device_page_bars.h"

#include <QPointer>
#include <QWidget>

#include <array>
#include <memory>
#include <utility>

namespace tessard::app {

class AnalogSettingsDialog;
class CalibrationDialog;
class CardTitle;
class CurveEditor;
class CurvePresetBar;
class DeadzonesSlider;
class DeviceGate;
class DeviceToolbar;
class DragValueField;
class InputBar;
class LabeledSlider;
class ProfileToolbar;

inline constexpr int kPedalsRowMaxWidth = 1292;

// The live (value, raw) pair of an axis in an update, fractions of 65535; (0, 0) without the
// model or its pedal input.
std::pair<double, double> pedalInputOf(const v1::DeviceUpdate& update, const QString& modelId,
                                       PedalAxis axis);
// The raw reading of an axis for the calibration dialog; none without pedal input.
std::optional<int> pedalRawOf(const v1::DevicePresence& presence, PedalAxis axis);

// One axis's card.
class PedalCard : public QWidget {
  Q_OBJECT
 public:
  PedalCard(PedalAxis axis, PedalsPageState* state, QWidget* parent = nullptr);
  PedalAxis axis() const { return _axis; }
  void refresh();
  void retranslate();

  CurvePresetBar* presets() const { return _presets; }
  CurveEditor* curve() const { return _curve; }
  DragValueField* maxForce() const { return _maxForce; }
  LabeledSlider* accuracy() const { return _accuracy; }
  LabeledSlider* bottomDeadzone() const { return _bottom; }
  DeadzonesSlider* deadzones() const { return _deadzones; }
  InputBar* input() const { return _input; }

 private:
  PedalAxis _axis;
  PedalsPageState* _state;
  CardTitle* _title;
  CurvePresetBar* _presets;
  CurveEditor* _curve;
  DragValueField* _maxForce = nullptr;
  LabeledSlider* _accuracy;
  LabeledSlider* _bottom = nullptr;
  DeadzonesSlider* _deadzones = nullptr;
  InputBar* _input;
  std::unique_ptr<DeviceStreamBuilder<std::pair<double, double>>> _live;

  // Each control's accessible name says which pedal it is for.
  void nameControls();
};

class PedalsPage : public QWidget {
  Q_OBJECT

 public:
  PedalsPage(DeviceHub* hub, QWidget* parent = nullptr, OneShotTimerFactory timers = {});
  ~PedalsPage() override;

  PedalsPageState* state() const { return _state; }
  DeviceGate* gate() const { return _bars->gate(); }
  DeviceToolbar* toolbar() const { return _bars->toolbar(); }
  ProfileToolbar* profileBar() const { return _bars->profiles(); }
  PedalCard* card(PedalAxis axis) const { return _cards[static_cast<int>(axis)]; }
  QWidget* cardRow() const { return _row; }
  // The dialogs while open (tests).
  CalibrationDialog* calibrationDialog() const;
  AnalogSettingsDialog* analogDialog() const;

  void calibrate();
  void analogSettings();

 protected:
  void changeEvent(QEvent* e) override;

 private:
  void syncFrame();
  void syncToolbar();
  void retranslate();

  DeviceHub* _hub;
  PedalsPageState* _state;
  DevicePageBars* _bars;
  QWidget* _row;
  std::array<PedalCard*, 3> _cards{};
  QPointer<CalibrationDialog> _calibration;
  QPointer<AnalogSettingsDialog> _analog;
};

}  // namespace tessard::app
