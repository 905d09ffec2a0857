#pragma once
// The ways a person changes a checkable control: a pointer click, the Space key, and an assistive
// tool's Toggle action (what a screen reader sends; it emits toggled() and no clicked()). Tests
// run each control through all of them and expect the same effect:
//
//   for (test::CheckWay way : test::kCheckWays) {
//     test::useCheckable(page->ledSwitch(), way);
//     ...  // one write, whatever the way
//   }

#include <QAbstractButton>
#include <QAccessible>
#include <QCheckBox>
#include <QStyleOptionButton>
#include <QTest>

#include <array>

namespace tessard::app::test {

enum class CheckWay { click, space, toggle };
inline constexpr std::array<CheckWay, 3> kCheckWays{CheckWay::click, CheckWay::space, CheckWay::toggle};

inline const char* checkWayName(CheckWay way) {
  switch (way) {
    case CheckWay::click: return "click";
    case CheckWay::space: return "Space";
    case CheckWay::toggle: return "Toggle action";
  }
  return "?";
}

// Where a click lands on the control: a check box reacts only over its box and label.
inline QPoint checkClickPoint(QAbstractButton* button) {
  if (auto* box = qobject_cast<QCheckBox*>(button)) {
    QStyleOptionButton opt;
    opt.initFrom(box);
    return box->style()->subElementRect(QStyle::SE_CheckBoxClickRect, &opt, box).center();
  }
  return button->rect().center();
}

// A click where the pointer would land: on the widget the window finds at that point (a control
// that lets presses through to a card beneath is not the one pressed).
inline void clickAt(QWidget* widget, QPoint pos) {
  QWidget* window = widget->window();
  const QPoint inWindow = widget->mapTo(window, pos);
  QWidget* target = window->childAt(inWindow);
  if (!target) target = window;
  QTest::mouseClick(target, Qt::LeftButton, {}, target->mapFrom(window, inWindow));
}

inline void useCheckable(QAbstractButton* button, CheckWay way) {
  switch (way) {
    case CheckWay::click:
      clickAt(button, checkClickPoint(button));
      break;
    case CheckWay::space:
      QTest::keyClick(button, Qt::Key_Space);
      break;
    case CheckWay::toggle:
      if (QAccessibleInterface* iface = QAccessible::queryAccessibleInterface(button))
        if (QAccessibleActionInterface* actions = iface->actionInterface())
          actions->doAction(QAccessibleActionInterface::toggleAction());
      break;
  }
}

// What assistive tools are told about the control.
inline bool reportsDisabled(QAbstractButton* button) {
  QAccessibleInterface* iface = QAccessible::queryAccessibleInterface(button);
  return iface && iface->state().disabled;
}
inline bool offersToggle(QAbstractButton* button) {
  QAccessibleInterface* iface = QAccessible::queryAccessibleInterface(button);
  return iface && iface->actionInterface() &&
         iface->actionInterface()->actionNames().contains(QAccessibleActionInterface::toggleAction());
}

}  // namespace tessard::app::test
