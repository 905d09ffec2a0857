#pragma once
// Accessible name, role and value for the custom-painted controls, so screen readers and
// automation read and drive them like Qt's own sliders and spin boxes.

#include <QAccessible>
#include <QString>

class QWidget;

namespace tessard::app {

// Implemented by each custom-painted control (besides QWidget).
class AccessibleValueControl {
 public:
  virtual ~AccessibleValueControl() = default;
  virtual QAccessible::Role accessibleRole() const = 0;
  // Used when the widget has no accessibleName() of its own.
  virtual QString accessibleDefaultName() const = 0;
  virtual QString accessibleValueText() const = 0;
  virtual double accessibleValue() const = 0;
  virtual double accessibleMinimum() const = 0;
  virtual double accessibleMaximum() const = 0;
  virtual double accessibleStep() const { return 1.0; }
  // An assistive tool set a value: the control reports it as a user edit (it still does not
  // change its own value).
  virtual void accessibleSetValue(double value) = 0;
  // False for what only shows a value (an indicator) and for a group of controls: no Value
  // interface, so assistive tools offer no Increase or Decrease; the value text is also its
  // description, which is what screen readers read of it.
  virtual bool accessibleAdjustable() const { return true; }
};

// Implemented by custom-painted links: role Link and a Press action that acts as a click does.
class AccessibleLinkControl {
 public:
  virtual ~AccessibleLinkControl() = default;
  // The link's text: its name when it has no accessibleName() of its own.
  virtual QString accessibleLinkText() const = 0;
  virtual void accessiblePress() = 0;
};

// Registers the factory once; every control calls it in its constructor.
void installControlAccessibility();

// Tells assistive tools that the value of a control changed.
void notifyAccessibleValue(QWidget* widget, double value);

// The name of a control that one of several owners has ("Top Deadzone — Clutch"), in the current
// language; the control's own name when `owner` is empty.
QString ownedControlName(const QString& control, const QString& owner);

}  // namespace tessard::app
