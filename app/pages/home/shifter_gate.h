#pragma once
// The home page's shifter card: the gear of the first connected H-pattern shifter on a drawn
// H-gate (four lanes joined by a cross bar, the lane numbers, a round marker) and a large readout.
// It reads the live stream through the hub and sends nothing.

#include "app/core/device_hub.h"
#include "app/core/device_stream.h"
#include "app/widgets/control_accessibility.h"

#include <QColor>
#include <QPointF>
#include <QString>
#include <QWidget>

#include <memory>

class QLabel;

namespace tessard::app {

enum class GearPosition { neutral, g1, g2, g3, g4, g5, g6, g7, reverse };

// 1..7 → g1..g7, 8 → reverse, anything else → neutral.
GearPosition gearFromNumber(int gear);
QString gearLabel(GearPosition gear);
// −1 top, +1 bottom, 0 the middle (neutral).
int gearRow(GearPosition gear);
// 0..3; −1 for neutral (the gate's centre).
int gearLane(GearPosition gear);

struct ShifterState {
  GearPosition gear = GearPosition::neutral;
  bool live = false;
  bool operator==(const ShifterState&) const = default;
};

// The first presence that is connected and in group "shifter": its gear (0 without a sample), live.
ShifterState shifterStateOf(const v1::DeviceUpdate& update);

// ---- geometry (logical pixels) ----

inline constexpr double kGateWidth = 274;
inline constexpr double kGateHeight = 116;
inline constexpr double kGateGap = 16;
inline constexpr double kReadoutWidth = 76;

// 366·scale: the picture, the gap and the readout.
double shifterViewWidth(double scale);
// min(1.5, width/366, height/116), kept within 0.6..1.5.
double shifterScale(double availableWidth, double availableHeight);

struct GateGeometry {
  double stroke;  // t
  double inset;   // f
  double x0;      // left lane
  double lane;    // d, lane spacing
  double top, bottom, middle;
  QPointF laneTop(int i) const { return {x0 + i * lane, top}; }
  QPointF laneBottom(int i) const { return {x0 + i * lane, bottom}; }
  // Centre of a lane number: i of the top row ("1", "3", "5", "7") or bottom row ("2", "4", "6",
  // "R").
  QPointF topLabel(int i) const { return {x0 + i * lane, inset / 2}; }
  QPointF bottomLabel(int i, double canvasHeight) const {
    return {x0 + i * lane, canvasHeight - inset / 2};
  }
  QPointF marker(GearPosition gear) const;
};
GateGeometry gateGeometry(QSizeF canvas, double scale);

// Colours by theme and live flag.
QColor gateStrokeColor();
QColor gateLabelColor(bool live);

// ---- views ----

// The gate picture and the readout, for one scale. Shows `gear` while live, neutral otherwise.
class ShifterGateView : public QWidget, public AccessibleValueControl {
  Q_OBJECT

 public:
  explicit ShifterGateView(QWidget* parent = nullptr);
  void setState(const ShifterState& state);
  ShifterState state() const { return _state; }
  GearPosition shownGear() const { return _state.live ? _state.gear : GearPosition::neutral; }
  void setScale(double scale);
  double scale() const { return _scale; }
  // Colours as drawn now.
  QColor markerColor() const;
  QColor readoutColor() const;
  int paintCount() const { return _paints; }

  QSize sizeHint() const override;
  QSize minimumSizeHint() const override { return {0, 0}; }

  // A picture that only shows the gear: no value an assistive tool could set.
  QAccessible::Role accessibleRole() const override { return QAccessible::Graphic; }
  QString accessibleDefaultName() const override;
  QString accessibleValueText() const override { return gearLabel(shownGear()); }
  double accessibleValue() const override { return static_cast<double>(shownGear()); }
  double accessibleMinimum() const override { return 0; }
  double accessibleMaximum() const override { return 8; }
  void accessibleSetValue(double) override {}
  bool accessibleAdjustable() const override { return false; }

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  ShifterState _state;
  double _scale = 1.0;
  int _paints = 0;
};

class ShifterCard : public QWidget {
  Q_OBJECT

 public:
  explicit ShifterCard(DeviceHub* hub, QWidget* parent = nullptr);
  ~ShifterCard() override;
  void setHub(DeviceHub* hub);
  ShifterGateView* gate() const { return _gate; }
  ShifterState state() const { return _stream->value(); }

 protected:
  void changeEvent(QEvent* e) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void retranslate();
  void restyle();
  void place();

  QLabel* _title = nullptr;
  QLabel* _subtitle = nullptr;
  QWidget* _area = nullptr;
  ShifterGateView* _gate = nullptr;
  std::unique_ptr<DeviceStreamBuilder<ShifterState>> _stream;
};

}  // namespace tessard::app
