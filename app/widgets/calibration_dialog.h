#pragma once
// Walks the user through the calibration of a device's analogue axes: Start tells the service to
// start the device's calibration, the measuring view shows each axis's live raw reading with a
// marker that sticks at the highest reading, and Finish tells the service to stop. Modal; a
// press outside it does not close it. Escape and the window's close act as Close before Start
// and as Finish while measuring.
//
//   CalibrationDialog::show(this, hub, modelId, axes, l10n.calibratePedalsMeasure(),
//                           l10n.calibratePedalsStart());

#include "app/core/device_hub.h"
#include "app/widgets/barrier_dialog.h"

#include <QWidget>

#include <functional>
#include <optional>
#include <vector>

class QLabel;
class QPushButton;

namespace tessard::app {

struct CalibrationAxis {
  QString label;
  // The axis's raw reading, or none when the presence has no input of the expected kind.
  std::function<std::optional<int>(const v1::DevicePresence&)> read;
};

struct CalibrationReadings {
  std::vector<int> current;
  std::vector<int> max;
};

// The readings of every axis in the update for the model, or none when the model is absent or
// any axis has no reading (the frame is ignored).
std::optional<std::vector<int>> calibrationFrame(const v1::DeviceUpdate& update,
                                                 const QString& modelId,
                                                 const std::vector<CalibrationAxis>& axes);
// Takes a frame: the current readings, and a maximum where a reading rose above it. False when
// nothing changed (no redraw).
bool takeCalibrationFrame(CalibrationReadings& readings, const std::vector<int>& values);
// The sticky bar in a track w wide: the fill's width and the marker's left edge.
double stickyFillWidth(int current, double w);
double stickyMarkerLeft(int max, double w);

// One axis row: label (90 px), bar with the sticky marker, reading (52 px, monospace).
class StickyBar : public QWidget {
  Q_OBJECT
 public:
  explicit StickyBar(const QString& label, QWidget* parent = nullptr);
  void setReadings(int current, int max);
  const QString& label() const { return _label; }
  int current() const { return _current; }
  int max() const { return _max; }
  QSize sizeHint() const override { return {460, 18}; }

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  QString _label;
  int _current = 0;
  int _max = 0;
};

class CalibrationDialog : public BarrierDialog {
  Q_OBJECT

 public:
  enum class Phase { start, starting, measuring, stopping, closed };

  CalibrationDialog(QWidget* parent, DeviceHub* hub, QString modelId,
                    std::vector<CalibrationAxis> axes, QString measureText, QString startText);
  ~CalibrationDialog() override;

  // Opens the dialog (deleted when closed) and returns at once.
  static CalibrationDialog* show(QWidget* parent, DeviceHub* hub, const QString& modelId,
                                 std::vector<CalibrationAxis> axes, const QString& measureText,
                                 const QString& startText);
  using QDialog::show;

  Phase phase() const { return _phase; }
  const CalibrationReadings& readings() const { return _readings; }
  QPushButton* startButton() const { return _start; }
  QPushButton* closeButton() const { return _close; }
  QPushButton* finishButton() const { return _finish; }
  const std::vector<StickyBar*>& bars() const { return _bars; }
  bool isMeasuringView() const { return !_measureView->isHidden(); }

  // Escape and the window's close.
  void reject() override;

 private:
  void startCalibration();
  void beginMeasuring();
  void finish();
  void done();
  void onFrame(const DeviceHub::UpdatePtr& update);
  void stopListening();

  QPointer<DeviceHub> _hub;
  QString _modelId;
  std::vector<CalibrationAxis> _axes;
  Phase _phase = Phase::start;
  CalibrationReadings _readings;
  QMetaObject::Connection _subscription;
  QWidget* _startView;
  QWidget* _measureView;
  QPushButton* _start;
  QPushButton* _close;
  QPushButton* _finish;
  std::vector<StickyBar*> _bars;
};

}  // namespace tessard::app
