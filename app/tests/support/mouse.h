#pragma once
// Pointer events as a person's mouse sends them, straight to a widget (no window needed), and a
// click where the pointer would land in a shown window:
//
//   test::press(slider, {10, 5});  test::drag(slider, {60, 5});  test::release(slider, {60, 5});
//   test::clickAt(button, button->rect().center());
//   test::pickFromDropdown(combo, 1);   // opens it and clicks its second entry

#include <QAbstractItemView>
#include <QComboBox>
#include <QCoreApplication>
#include <QMouseEvent>
#include <QTest>
#include <QWidget>

namespace tessard::app::test {

inline void mouse(QWidget* w, QEvent::Type type, QPointF pos, Qt::MouseButton button,
                  Qt::MouseButtons buttons) {
  QMouseEvent e(type, pos, w->mapToGlobal(pos), button, buttons, Qt::NoModifier);
  QCoreApplication::sendEvent(w, &e);
}
inline void press(QWidget* w, QPointF pos) {
  mouse(w, QEvent::MouseButtonPress, pos, Qt::LeftButton, Qt::LeftButton);
}
inline void drag(QWidget* w, QPointF pos) {
  mouse(w, QEvent::MouseMove, pos, Qt::NoButton, Qt::LeftButton);
}
inline void release(QWidget* w, QPointF pos) {
  mouse(w, QEvent::MouseButtonRelease, pos, Qt::LeftButton, Qt::NoButton);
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

// Opens the drop-down and clicks entry `index` in its list with the pointer, as a person picks it;
// false when the list never opened or never took the click. The list ignores a release that comes
// so soon after it opened that it could end the press that opened it: the click is repeated until
// the list takes one.
inline bool pickFromDropdown(QComboBox* box, int index) {
  box->showPopup();
  QAbstractItemView* view = box->view();
  if (!QTest::qWaitFor([&] { return view->isVisible(); }, 5000)) return false;
  const QPoint at = view->visualRect(view->model()->index(index, box->modelColumn())).center();
  return QTest::qWaitFor(
      [&] {
        if (view->isVisible()) QTest::mouseClick(view->viewport(), Qt::LeftButton, {}, at);
        return !view->isVisible();
      },
      5000);
}

}  // namespace tessard::app::test
