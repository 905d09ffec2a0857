#include "app/widgets/control_accessibility.h"

#include <QAccessibleWidget>
#include <QWidget>

namespace tessard::app {
namespace {

class ControlAccessible : public QAccessibleWidget, public QAccessibleValueInterface {
 public:
  ControlAccessible(QWidget* w, AccessibleValueControl* control)
      : QAccessibleWidget(w, control->accessibleRole()), _control(control) {}

  QString text(QAccessible::Text t) const override {
    if (t == QAccessible::Name) {
      const QString own = widget()->accessibleName();
      return own.isEmpty() ? _control->accessibleDefaultName() : own;
    }
    if (t == QAccessible::Value) return _control->accessibleValueText();
    return QAccessibleWidget::text(t);
  }

  void* interface_cast(QAccessible::InterfaceType type) override {
    if (type == QAccessible::ValueInterface) return static_cast<QAccessibleValueInterface*>(this);
    return QAccessibleWidget::interface_cast(type);
  }

  QVariant currentValue() const override { return _control->accessibleValue(); }
  void setCurrentValue(const QVariant& value) override {
    // A disabled control (or one inside a disabled page) refuses, as it refuses the pointer.
    if (!widget()->isEnabled()) return;
    _control->accessibleSetValue(value.toDouble());
  }
  QVariant maximumValue() const override { return _control->accessibleMaximum(); }
  QVariant minimumValue() const override { return _control->accessibleMinimum(); }
  QVariant minimumStepSize() const override { return _control->accessibleStep(); }

 private:
  AccessibleValueControl* _control;
};

QAccessibleInterface* controlFactory(const QString&, QObject* object) {
  auto* w = qobject_cast<QWidget*>(object);
  if (!w) return nullptr;
  auto* control = dynamic_cast<AccessibleValueControl*>(w);
  if (!control) return nullptr;
  return new ControlAccessible(w, control);
}

}  // namespace

void installControlAccessibility() {
  static const bool installed = [] {
    QAccessible::installFactory(controlFactory);
    return true;
  }();
  (void)installed;
}

void notifyAccessibleValue(QWidget* widget, double value) {
  if (!QAccessible::isActive()) return;
  QAccessibleValueChangeEvent ev(widget, value);
  QAccessible::updateAccessibility(&ev);
}

}  // namespace tessard::app
