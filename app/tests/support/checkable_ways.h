#pragma once
// The ways a person changes a checkable control: a pointer click, the Space key, and an assistive
// tool's Toggle and Press actions (what a screen reader sends; Toggle emits toggled() and no
// clicked(), Press clicks a moment later). Tests run each control through them and expect the
// same effect:
//
//   for (test::CheckWay way : test::kCheckWays) {        // the ways that act at once
//     test::useCheckable(page->ledSwitch(), way);
//     ...  // one write, whatever the way
//   }
//   for (test::CheckWay way : test::kAllCheckWays) {     // Press too: each flip is waited for
//     ASSERT_TRUE(test::flipCheckable(button, way));
//   }

#include "app/tests/support/mouse.h"

#include <QAbstractButton>
#include <QAccessible>
#include <QAccessibleActionInterface>
#include <QCheckBox>
#include <QStyleOptionButton>
#include <QTest>

#include <array>

namespace tessard::app::test {

enum class CheckWay { click, space, toggle, press };
inline constexpr std::array<CheckWay, 3> kCheckWays{CheckWay::click, CheckWay::space,
                                                    CheckWay::toggle};
inline constexpr std::array<CheckWay, 4> kAllCheckWays{CheckWay::click, CheckWay::space,
                                                       CheckWay::toggle, CheckWay::press};

inline const char* checkWayName(CheckWay way) {
  switch (way) {
    case CheckWay::click: return "click";
    case CheckWay::space: return "Space";
    case CheckWay::toggle: return "Toggle action";
    case CheckWay::press: return "Press action";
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

inline bool accessibleAction(QAbstractButton* button, const QString& action) {
  QAccessibleInterface* iface = QAccessible::queryAccessibleInterface(button);
  if (!iface || !iface->actionInterface()) return false;
  iface->actionInterface()->doAction(action);
  return true;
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
      accessibleAction(button, QAccessibleActionInterface::toggleAction());
      break;
    case CheckWay::press:
      accessibleAction(button, QAccessibleActionInterface::pressAction());
      break;
  }
}

// Uses the control and returns once its checked state has changed (false when it never did).
inline bool flipCheckable(QAbstractButton* button, CheckWay way) {
  const bool before = button->isChecked();
  useCheckable(button, way);
  return QTest::qWaitFor([&] { return button->isChecked() != before; }, 5000);
}

// What assistive tools are told about the control.
inline bool reportsDisabled(QAbstractButton* button) {
  QAccessibleInterface* iface = QAccessible::queryAccessibleInterface(button);
  return iface && iface->state().disabled;
}
inline bool offersToggle(QAbstractButton* button) {
  QAccessibleInterface* iface = QAccessible::queryAccessibleInterface(button);
  return iface && iface->actionInterface() &&
         iface->actionInterface()->actionNames().contains(
             QAccessibleActionInterface::toggleAction());
}

}  // namespace tessard::app::test
