#pragma once
// The handbrake's analogue output: enable, invert and the output range over 0..5.38 V. Every edit
// goes to onLive as a fresh copy; Save completes with the edited block, anything else (Cancel,
// Escape, a press outside the box) with nothing. The caller's block is never changed.
//
//   HandbrakeAnalogDialog::show(this, dac, [](v1::HandbrakeDac d) { ... },
//                               [](std::optional<v1::HandbrakeDac> r) { ... });

#include "app/core/tessard_connection.h"
#include "app/widgets/analog_settings_dialog.h"
#include "app/widgets/barrier_dialog.h"
#include "app/widgets/control_accessibility.h"
#include "app/widgets/range_handles.h"
#include "app/widgets/toggle_switch.h"

#include <QAbstractButton>

#include <functional>
#include <memory>
#include <optional>

class QLabel;
class QPushButton;

namespace tessard::app {

inline constexpr double kDacFullScaleVolts = 5.38;
inline constexpr int kDacMaxCode = 4095;
inline constexpr int kDacRangeSteps = 108;

// v / 5.38 · 4095, halves away from zero, limited to 0..4095.
int handbrakeVoltsToCode(double volts);
// c / 4095 · 5.38, not limited.
double handbrakeCodeToVolts(qint64 code);
// The code of slider step k (0..108): round(k · 4095 / 108) in whole numbers, so no float error
// moves a step to its neighbour (k = 66 is 2503).
int handbrakeStepCode(int k);
// The voltage of step k.
double handbrakeStepVolts(int k);
// The step nearest to a voltage, 0..108.
int handbrakeNearestStep(double volts);
// "{min}V ~ {max}V" with two decimals of the unlimited voltages.
QString handbrakeRangeText(const v1::HandbrakeDac& dac);

enum class RangeThumb { lower, upper };
// A thumb moved to step k: its code is the step's; the other thumb stays where it is shown (its
// voltage limited to 0..5.38), so an untouched code within range survives. The moved thumb does
// not pass the other one.
v1::HandbrakeDac handbrakeRangeEdit(const v1::HandbrakeDac& dac, RangeThumb thumb, int k);

// Two thumbs over 0..5.38 V in 108 steps. Positions are volts; a drag snaps to steps. Each thumb
// is a focus stop and an accessible slider of its own, in volts; the slider is their group.
class HandbrakeRangeSlider : public QWidget, public AccessibleValueControl {
  Q_OBJECT
 public:
  explicit HandbrakeRangeSlider(QWidget* parent = nullptr);
  ~HandbrakeRangeSlider() override;
  // Each limited to 0..5.38.
  void setValues(double lowerVolts, double upperVolts);
  double lower() const { return _lower; }
  double upper() const { return _upper; }
  RangeThumb keyboardThumb() const;
  RangeHandle* handle(RangeThumb thumb) const;
  QSize sizeHint() const override { return {300, 32}; }
  // The step under x for a slider w wide.
  static int stepAt(double x, double w);
  static double thumbX(double volts, double w);

  QAccessible::Role accessibleRole() const override { return QAccessible::Grouping; }
  QString accessibleDefaultName() const override;
  QString accessibleValueText() const override;
  double accessibleValue() const override {
    return keyboardThumb() == RangeThumb::lower ? _lower : _upper;
  }
  double accessibleMinimum() const override { return 0; }
  double accessibleMaximum() const override { return kDacFullScaleVolts; }
  void accessibleSetValue(double) override {}  // each thumb takes its own value
  bool accessibleAdjustable() const override { return false; }

 signals:
  void thumbMoved(tessard::app::RangeThumb thumb, int step);

 protected:
  void paintEvent(QPaintEvent*) override;
  void mousePressEvent(QMouseEvent* e) override;
  void mouseMoveEvent(QMouseEvent* e) override;
  void keyPressEvent(QKeyEvent* e) override;
  void changeEvent(QEvent* e) override;

 private:
  void moveTo(RangeThumb thumb, int step);
  double _lower = 0, _upper = kDacFullScaleVolts;
  RangeThumb _drag = RangeThumb::lower;
  std::unique_ptr<RangeHandles> _handles;
};

class HandbrakeAnalogDialog : public BarrierDialog {
  Q_OBJECT
 public:
  using Live = std::function<void(v1::HandbrakeDac)>;
  using Done = std::function<void(std::optional<v1::HandbrakeDac>)>;

  HandbrakeAnalogDialog(QWidget* parent, const v1::HandbrakeDac& dac, Live onLive);

  // Opens the dialog (deleted when closed) and returns at once; `done` runs once when it closes.
  static HandbrakeAnalogDialog* show(QWidget* parent, const v1::HandbrakeDac& dac, Live onLive,
                                     Done done);
  using QDialog::show;

  const v1::HandbrakeDac& dac() const { return _dac; }
  ToggleSwitch* enableSwitch() const { return _enable; }
  ToggleSwitch* invertSwitch() const { return _invert; }
  HandbrakeRangeSlider* rangeSlider() const { return _range; }
  QLabel* rangeLabel() const { return _rangeText; }
  QPushButton* cancelButton() const { return _cancel; }
  QPushButton* saveButton() const { return _save; }

 private:
  void edit(const std::function<void(v1::HandbrakeDac&)>& change);
  void sync();
  void restyle();

  v1::HandbrakeDac _dac;
  Live _onLive;
  ToggleSwitch* _enable;
  ToggleSwitch* _invert;
  HandbrakeRangeSlider* _range;
  QLabel* _rangeText;
  QPushButton* _cancel;
  QPushButton* _save;
};

}  // namespace tessard::app
