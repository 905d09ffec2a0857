#pragma once
// Edits the analogue output channels (A, B, C) of a pedal set: source, enable, invert and output
// range. The dialog edits copies and reports the whole list after every change (the page writes
// it live); it ends with the edited list on Save, and with nothing on Cancel, Close, Escape or a
// press outside it (the page then puts its saved list back).
//
//   AnalogSettingsDialog::show(this, dac, [](auto list) { live(list); },
//                              [](std::optional<std::vector<v1::DacChannel>> result) { ... });

#include "app/core/tessard_connection.h"
#include "app/widgets/barrier_dialog.h"
#include "app/widgets/control_accessibility.h"
#include "app/widgets/range_handles.h"
#include "app/widgets/toggle_switch.h"

#include <QWidget>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

class QComboBox;
class QLabel;
class QPushButton;
class QScrollArea;

namespace tessard::app {

class AppLocalizations;

using DacList = std::vector<v1::DacChannel>;

// 0..5 V on 12-bit codes.
quint32 voltsToCode(double volts);
double codeToVolts(quint32 code);
// The slider has 100 steps of 0.05 V: step k is code round(k·4095/100), halves up (50 → 2048).
inline constexpr int kVoltSteps = 100;
quint32 codeOfStep(int step);
// Where a code's handle sits, in steps (not rounded: an unmoved handle keeps its exact code).
double stepOfCode(quint32 code);
// "1.80"
QString voltText(quint32 code);
// "1.80V ~ 4.30V"
QString analogRangeText(const AppLocalizations& l10n, quint32 valMin, quint32 valMax);
// Tabs for the entries that exist, at most A, B and C.
int analogTabCount(size_t channels);

// A two-handle slider over 0..100 steps; the page of handles is given in steps (reals). Each
// handle is a focus stop and an accessible slider of its own, in volts; the slider is their group.
class VoltRangeSlider : public QWidget, public AccessibleValueControl {
  Q_OBJECT
 public:
  enum class Handle { low, high };
  explicit VoltRangeSlider(QWidget* parent = nullptr);
  ~VoltRangeSlider() override;
  void setPositions(double low, double high);
  double low() const { return _low; }
  double high() const { return _high; }
  Handle keyboardHandle() const;
  RangeHandle* handle(Handle which) const;
  // Whose range this is ("Channel A"): it is part of each handle's name.
  void setOwner(const QString& owner);
  QSize sizeHint() const override { return {300, 24}; }

  // The handle a press at x moves (the high one only when strictly closer) and the step it goes to.
  static Handle handleAt(double x, double width, double low, double high);
  static int stepFor(Handle h, int step, double low, double high);

  QAccessible::Role accessibleRole() const override { return QAccessible::Grouping; }
  QString accessibleDefaultName() const override;
  QString accessibleValueText() const override;
  double accessibleValue() const override;
  double accessibleMinimum() const override { return 0; }
  double accessibleMaximum() const override { return kVoltSteps; }
  void accessibleSetValue(double) override {}  // each handle takes its own value
  bool accessibleAdjustable() const override { return false; }

 signals:
  // A handle moved to a whole step.
  void moved(tessard::app::VoltRangeSlider::Handle handle, int step);

 protected:
  void paintEvent(QPaintEvent*) override;
  void mousePressEvent(QMouseEvent* e) override;
  void mouseMoveEvent(QMouseEvent* e) override;
  void mouseReleaseEvent(QMouseEvent* e) override;
  void keyPressEvent(QKeyEvent* e) override;
  void changeEvent(QEvent* e) override;

 private:
  void moveTo(Handle h, int step);
  double _low = 0, _high = kVoltSteps;
  Handle _drag = Handle::low;
  bool _dragging = false;
  std::unique_ptr<RangeHandles> _handles;
};

class AnalogSettingsDialog : public BarrierDialog {
  Q_OBJECT

 public:
  using LiveFn = std::function<void(const DacList&)>;
  using DoneFn = std::function<void(const std::optional<DacList>&)>;

  AnalogSettingsDialog(QWidget* parent, const DacList& channels, LiveFn onChanged);

  // Opens the dialog (deleted when closed) and returns at once; `done` runs once when it closes.
  static AnalogSettingsDialog* show(QWidget* parent, const DacList& channels, LiveFn onChanged,
                                    DoneFn done);
  using QDialog::show;

  const DacList& channels() const { return _channels; }
  int selected() const { return _selected; }
  void select(int index);
  bool isUnavailableView() const { return _channels.empty(); }
  const std::optional<DacList>& outcome() const { return _result; }

  QList<QPushButton*> tabs() const { return _tabs; }
  QComboBox* sourceBox() const { return _source; }
  ToggleSwitch* enableSwitch() const { return _enable; }
  ToggleSwitch* invertSwitch() const { return _invert; }
  VoltRangeSlider* rangeSlider() const { return _range; }
  QString rangeText() const;
  QPushButton* saveButton() const { return _save; }
  QPushButton* cancelButton() const { return _cancel; }

  void save();

 private:
  void edit(const std::function<void(v1::DacChannel&)>& change);
  void refresh();
  QWidget* row(QWidget* parent, const QString& icon, const QString& title, const QString& desc,
               QWidget* control);

  DacList _channels;
  int _selected = 0;
  LiveFn _onChanged;
  std::optional<DacList> _result;
  QList<QPushButton*> _tabs;
  QComboBox* _source = nullptr;
  ToggleSwitch* _enable = nullptr;
  ToggleSwitch* _invert = nullptr;
  VoltRangeSlider* _range = nullptr;
  QLabel* _rangeLabel = nullptr;
  QPushButton* _save = nullptr;
  QPushButton* _cancel = nullptr;
};

}  // namespace tessard::app
