#pragma once
// The ways a checkable control gets flipped, each of which must act exactly like a click: a
// pointer click, the Space key, and an assistive tool's Toggle and Press actions (Toggle emits
// toggled() and no clicked(); Press clicks a moment later, so each way waits for the new state).
//
//   for (const test::FlipWay& way : test::flipWays()) { SCOPED_TRACE(way.name); way.flip(button); ... }

#include <QAbstractButton>
#include <QAccessible>
#include <QAccessibleActionInterface>
#include <QTest>

#include <functional>
#include <vector>

namespace tessard::app::test {

struct FlipWay {
  const char* name;
  // Flips the button; returns once its checked state has changed (false when it never did).
  std::function<bool(QAbstractButton*)> flip;
};

inline bool accessibleAction(QAbstractButton* button, const QString& action) {
  QAccessibleInterface* a = QAccessible::queryAccessibleInterface(button);
  if (!a || !a->actionInterface()) return false;
  a->actionInterface()->doAction(action);
  return true;
}

inline std::vector<FlipWay> flipWays() {
  auto way = [](const char* name, std::function<void(QAbstractButton*)> act) {
    return FlipWay{name, [act](QAbstractButton* b) {
                     const bool before = b->isChecked();
                     act(b);
                     return QTest::qWaitFor([&] { return b->isChecked() != before; }, 5000);
                   }};
  };
  return {
      way("pointer click", [](QAbstractButton* b) { QTest::mouseClick(b, Qt::LeftButton, {}, b->rect().center()); }),
      way("Space key", [](QAbstractButton* b) { QTest::keyClick(b, Qt::Key_Space); }),
      way("accessible Toggle",
          [](QAbstractButton* b) { accessibleAction(b, QAccessibleActionInterface::toggleAction()); }),
      way("accessible Press",
          [](QAbstractButton* b) { accessibleAction(b, QAccessibleActionInterface::pressAction()); }),
  };
}

}  // namespace tessard::app::test
