#pragma once
// The handbrake page without its screen: the values being edited, the analogue output block, their
// baseline, and the device page controller that loads, writes, applies and handles profiles.

#include "app/core/device_page_controller.h"
#include "app/core/theme.h"

#include <QColor>
#include <QList>
#include <QObject>

#include <functional>
#include <optional>

namespace tessard::app {

struct HandbrakeEdit {
  int maxForce = 5;
  int bottomDz = 5;
  int filterLevel = 20;
  int buttonTrigger = 5;
  int curvePreset = 0;  // 0: edited by hand
  QList<double> curve{0, 20, 40, 60, 80, 100};

  void loadFrom(const v1::HandbrakeConfig& config);
  // Never sets dac.
  v1::HandbrakeConfig toWire() const;
  // The preset is not compared; curves after rounding (halves away from zero).
  bool matches(const HandbrakeEdit& other) const;
  HandbrakeEdit clone() const { return *this; }
  void reset() { *this = HandbrakeEdit(); }
};

// Enabled, not inverted, 1370..3273 (1.80 V to 4.30 V).
v1::HandbrakeDac defaultHandbrakeDac();
// None equals none; blocks by their four fields.
bool sameHandbrakeDac(const std::optional<v1::HandbrakeDac>& a,
                      const std::optional<v1::HandbrakeDac>& b);

class HandbrakeModel : public DevicePageModel {
 public:
  HandbrakeEdit handbrake;
  std::optional<v1::HandbrakeDac> dac;
  std::optional<HandbrakeEdit> baseline;
  std::optional<v1::HandbrakeDac> baselineDac;

  bool loadConfig(const v1::DeviceConfig& config) override;
  bool loadProfile(const v1::DeviceConfig& config) override;
  v1::DeviceConfig buildConfig() const override;
  void snapshotBaseline() override;
  bool dirty() const override;
  void reset() override;
};

// What the live trigger display shows: (button, value/65535, raw/65535).
struct TriggerReading {
  bool pressed = false;
  double value = 0;
  double raw = 0;
  bool operator==(const TriggerReading&) const = default;
};
// Of the model's presence in the item when it carries handbrake input; else the empty reading.
TriggerReading triggerReadingOf(const v1::DeviceUpdate& update, const QString& modelId);
// Orange (kTriggerPressedColor) while the button is held, else the accent colour.
QColor triggerSliderColor(bool pressed);

class HandbrakePageState : public QObject {
  Q_OBJECT

 public:
  HandbrakePageState(DeviceHub* hub, QObject* parent = nullptr, OneShotTimerFactory timers = {});
  ~HandbrakePageState() override;

  DevicePageController* controller() const { return _controller; }
  const HandbrakeModel& model() const { return _model; }
  bool hasDac() const { return _controller->capabilities().dac(); }
  int cardRevision() const { return _cardRevision; }

  // A card edit (card true: the card redraws) or a live edit of the analogue dialog (card false).
  void edit(const std::function<void(HandbrakeEdit&)>& change, bool card = true);
  // The live action of the analogue dialog opened for `openedFor`.
  void editDac(const QString& openedFor, const v1::HandbrakeDac& dac);
  // Whether Analog Settings opens the dialog: a connection, a shown device and a block.
  bool canOpenAnalog() const;
  // The dialog's outcome. Both are dropped once the page no longer shows the model the dialog was
  // opened for (the block belongs to that device).
  void analogClosed(const QString& openedFor, const v1::HandbrakeDac& saved,
                    const std::optional<v1::HandbrakeDac>& result);

 signals:
  void cardChanged();

 private:
  HandbrakeModel _model;
  DevicePageController* _controller;
  int _cardRevision = 0;
};

}  // namespace tessard::app
