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
};

// Registers the factory once; every control calls it in its constructor.
void installControlAccessibility();

// Tells assistive tools that the value of a control changed.
void notifyAccessibleValue(QWidget* widget, double value);

}  // namespace tessard::app
