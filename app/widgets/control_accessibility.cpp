/*
 * Gives Qt accessibility interfaces to widgets that also implement one of the two control classes.
 * The factory finds that class by a cast and wraps the widget in the matching interface. The
 * wrappers store no values: names, numbers and states are read from the control at each query, and
 * a new value or a press is passed on to it. Controls report their own changes through
 * notifyAccessibleValue().
 */
#include "app/widgets/control_accessibility.h"

#include "l10n/app_localizations.h"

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
    if (t == QAccessible::Description && !_control->accessibleAdjustable()) {
      const QString own = QAccessibleWidget::text(t);
      return own.isEmpty() ? _control->accessibleValueText() : own;
    }
    return QAccessibleWidget::text(t);
  }

  QAccessible::State state() const override {
    QAccessible::State s = QAccessibleWidget::state();
    // A control that only shows its value is marked read-only; a group is left out, since its
    // children may be adjustable.
    if (!_control->accessibleAdjustable() && role() != QAccessible::Grouping) s.readOnly = true;
    return s;
  }

  void* interface_cast(QAccessible::InterfaceType type) override {
    // The cast matters because the result is a void pointer: it must point at the value-interface
    // base, which is not where the object itself starts.
    if (type == QAccessible::ValueInterface && _control->accessibleAdjustable())
      return static_cast<QAccessibleValueInterface*>(this);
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
  // Not owned: it is the same object as the widget, seen through its other base class.
  AccessibleValueControl* _control;
};

// A painted link: what a screen reader offers for it is Press, and Press opens it.
class LinkAccessible : public QAccessibleWidget {
 public:
  LinkAccessible(QWidget* w, AccessibleLinkControl* link)
      : QAccessibleWidget(w, QAccessible::Link), _link(link) {}

  QString text(QAccessible::Text t) const override {
    if (t == QAccessible::Name && widget()->accessibleName().isEmpty())
      return _link->accessibleLinkText();
    return QAccessibleWidget::text(t);
  }

  QStringList actionNames() const override {
    QStringList names = QAccessibleWidget::actionNames();
    if (widget()->isEnabled()) names.prepend(pressAction());
    return names;
  }
  void doAction(const QString& action) override {
    if (action == pressAction()) {
      // Checked again here, since the link may have been disabled after its action names were
      // read.
      if (widget()->isEnabled()) _link->accessiblePress();
      return;
    }
    QAccessibleWidget::doAction(action);
  }

 private:
  AccessibleLinkControl* _link;
};

QAccessibleInterface* controlFactory(const QString&, QObject* object) {
  auto* w = qobject_cast<QWidget*>(object);
  if (!w) return nullptr;
  // The value class is tried first, so a widget with both classes becomes a value control.
  // Returning null declines the object.
  if (auto* control = dynamic_cast<AccessibleValueControl*>(w))
    return new ControlAccessible(w, control);
  if (auto* link = dynamic_cast<AccessibleLinkControl*>(w)) return new LinkAccessible(w, link);
  return nullptr;
}

}  // namespace

void installControlAccessibility() {
  // The static's initialiser runs once per process, so the factory is registered once however many
  // controls are built.
  static const bool installed = [] {
    QAccessible::installFactory(controlFactory);
    return true;
  }();
  (void)installed;
}

QString ownedControlName(const QString& control, const QString& owner) {
  if (owner.isEmpty()) return control;
  const AppLocalizations* l10n = AppLocalizations::current();
  return l10n ? l10n->controlOf(control, owner) : control + QStringLiteral(" \u2014 ") + owner;
}

void notifyAccessibleValue(QWidget* widget, double value) {
  // Skips building the event while no assistive tool is active.
  if (!QAccessible::isActive()) return;
  QAccessibleValueChangeEvent ev(widget, value);
  QAccessible::updateAccessibility(&ev);
}

}  // namespace tessard::app
