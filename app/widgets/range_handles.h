#pragma once
// The two handles of a range control, each reachable without a pointer: a focus stop and an
// accessible slider of its own, laid over the handle it stands for. Tab goes from the low handle
// to the high one and on; the arrow keys reach the control (the handles pass keys on), which moves
// the focused one. The pointer still goes to the control; the control draws the focused handle as
// focused and says which handle is which.
//
//   _handles = std::make_unique<RangeHandles>(this, ends);  // ends: values, names, x, ...
//   _handles->setOwner(l10n.axisClutch());    // "Bottom Deadzone — Clutch"
//   ...  in setValues and resizeEvent:  _handles->place();  on a language change: rename()
//   ...  in paintEvent:  focused = _handles->focusedEnd() == RangeEnd::low;

#include "app/widgets/control_accessibility.h"

#include <QWidget>

#include <array>
#include <functional>
#include <optional>
#include <utility>

namespace tessard::app {

enum class RangeEnd { low, high };  // the left handle and the right one

class RangeHandles;

// One handle's focus stop and slider; it paints nothing and lets the pointer through.
class RangeHandle : public QWidget, public AccessibleValueControl {
  Q_OBJECT
 public:
  RangeHandle(RangeHandles* handles, RangeEnd end, QWidget* control);
  RangeEnd end() const { return _end; }

  QAccessible::Role accessibleRole() const override { return QAccessible::Slider; }
  QString accessibleDefaultName() const override { return {}; }
  QString accessibleValueText() const override;
  double accessibleValue() const override;
  double accessibleMinimum() const override;
  double accessibleMaximum() const override;
  double accessibleStep() const override;
  void accessibleSetValue(double v) override;

 protected:
  void focusInEvent(QFocusEvent* e) override;
  void focusOutEvent(QFocusEvent* e) override;

 private:
  RangeHandles* _handles;
  RangeEnd _end;
};

class RangeHandles {
 public:
  // What the control tells its handles about one end.
  struct Ends {
    std::function<double(RangeEnd)> value;
    std::function<double(RangeEnd)> minimum;
    std::function<double(RangeEnd)> maximum;
    std::function<QString(RangeEnd)> valueText;
    // An assistive tool's value for that end (the control reports it as the user's edit).
    std::function<void(RangeEnd, double)> setValue;
    // Where the handle's centre is drawn along the control.
    std::function<double(RangeEnd)> x;
    // What each end is, in the current language ("Bottom Deadzone").
    std::function<QString(RangeEnd)> name;
    double step = 1;
    // The control's handle radius: each stop covers its handle.
    double radius = 8;
  };

  RangeHandles(QWidget* control, Ends ends);
  // Deletes the two stops first, while what they ask of is still there.
  ~RangeHandles();
  RangeHandles(const RangeHandles&) = delete;
  RangeHandles& operator=(const RangeHandles&) = delete;
  RangeHandle* handle(RangeEnd end) const { return _stops[index(end)]; }
  // The handle with the keyboard focus, if one has it.
  std::optional<RangeEnd> focusedEnd() const;
  // The handle the arrow keys move: the focused one, else the one last chosen (low at first).
  RangeEnd keyEnd() const { return _keyEnd; }
  // Makes `end` the one the keys move, and gives it the focus when `focus` (a pointer press on it,
  // or Space while the control has the focus).
  void choose(RangeEnd end, bool focus);
  // Space: the other handle.
  void switchEnd();
  // Whose range it is ("Clutch", "Channel A"): part of each handle's name. Empty: none.
  void setOwner(const QString& owner);
  // Names each handle again, in the current language.
  void rename();
  // Follows the handles after the values or the size changed.
  void place();
  // A handle took or lost the focus: the control repaints it.
  void focusChanged(RangeEnd end, bool in);
  // What a handle reports (and is told) through its slider.
  const Ends& ends() const { return _ends; }
  // The value changed: assistive tools hear it from each handle.
  void notifyValues();

 private:
  static int index(RangeEnd end) { return end == RangeEnd::low ? 0 : 1; }
  QWidget* _control;
  Ends _ends;
  std::array<RangeHandle*, 2> _stops{};
  RangeEnd _keyEnd = RangeEnd::low;
  QString _owner;
};

}  // namespace tessard::app
