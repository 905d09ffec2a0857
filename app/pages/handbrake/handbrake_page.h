#pragma once
// The handbrake page: the device and profile bars around one card (presets, curve, max force,
// bottom dead zone, accuracy and the live trigger point), gated while no handbrake is connected.

#include "app/core/device_stream.h"
#include "app/pages/handbrake/handbrake_state.h"
#include "app/widgets/device_page_bars.h"
#include "app/widgets/handbrake_analog_dialog.h"

#include <QPointer>
#include <QWidget>

#include <memory>
#include <optional>

namespace tessard::app {

class CalibrationDialog;
class CurveEditor;
class CurvePresetBar;
class DeviceGate;
class DeviceToolbar;
class DragValueField;
class InputBar;
class LabeledSlider;
class ProfileToolbar;

// The trigger point slider over the live input bar. Follows the model's handbrake input and
// redraws only when (button, value, raw) changes; the slider turns orange while the button is held.
class LiveTriggerSection : public QWidget {
  Q_OBJECT
 public:
  LiveTriggerSection(DeviceHub* hub, QWidget* parent = nullptr);
  ~LiveTriggerSection() override;
  void setModelId(const std::optional<QString>& modelId);
  void setTrigger(int percent);
  LabeledSlider* slider() const { return _slider; }
  InputBar* bar() const { return _bar; }
  const TriggerReading& reading() const { return _reading; }
  int redraws() const { return _redraws; }
  QColor sliderColor() const { return _color; }

 signals:
  void changed(int percent);

 private:
  void show(const TriggerReading& reading);
  QPointer<DeviceHub> _hub;
  std::optional<QString> _modelId;
  std::unique_ptr<DeviceStreamBuilder<TriggerReading>> _stream;
  TriggerReading _reading;
  QColor _color;
  LabeledSlider* _slider;
  InputBar* _bar;
  int _redraws = 0;
};

class HandbrakePage : public QWidget {
  Q_OBJECT
 public:
   explicit HandbrakePage(DeviceHub* hub, QWidget* parent = nullptr,
                          OneShotTimerFactory timers = {});
   ~HandbrakePage() override;

   HandbrakePageState* state() const { return _state; }
   DeviceToolbar* toolbar() const { return _bars->toolbar(); }
   ProfileToolbar* profileBar() const { return _bars->profiles(); }
   DeviceGate* gate() const { return _bars->gate(); }
   CurvePresetBar* presets() const { return _presets; }
   CurveEditor* curveEditor() const { return _curve; }
   DragValueField* maxForceField() const { return _maxForce; }
   LabeledSlider* bottomDeadzoneSlider() const { return _bottomDz; }
   LabeledSlider* accuracySlider() const { return _accuracy; }
   LiveTriggerSection* trigger() const { return _trigger; }
   // The dialogs while open (tests).
   HandbrakeAnalogDialog* analogDialog() const { return _analog; }
   CalibrationDialog* calibrationDialog() const;

   void calibrate();
   void analogSettings();

 protected:
  void changeEvent(QEvent* e) override;

 private:
  QWidget* buildCard();
  void syncFrame();
  void syncCard();
  void syncToolbar();
  void retranslate();

  QPointer<DeviceHub> _hub;
  HandbrakePageState* _state;
  DevicePageBars* _bars = nullptr;
  QWidget* _cardTitle = nullptr;
  CurvePresetBar* _presets = nullptr;
  CurveEditor* _curve = nullptr;
  DragValueField* _maxForce = nullptr;
  LabeledSlider* _bottomDz = nullptr;
  LabeledSlider* _accuracy = nullptr;
  LiveTriggerSection* _trigger = nullptr;
  QPointer<HandbrakeAnalogDialog> _analog;
  QPointer<CalibrationDialog> _calibration;
};

}  // namespace tessard::app
