// The drag field: steps, the drag accumulator from the press point, the tap editor and how it
// commits or cancels.
#include "app/widgets/drag_value_field.h"

#include "app/tests/support/language.h"
#include "app/tests/support/mouse.h"
#include "app/tests/support/wait.h"

#include <QAccessible>
#include <QAccessibleValueInterface>
#include <QApplication>
#include <QLineEdit>
#include <QSignalSpy>
#include <QTest>
#include <QToolButton>
#include <QVBoxLayout>

#include <gtest/gtest.h>

namespace tessard::app {
namespace {

// A drag adds dx times the units per pixel to the start, and only the result is rounded. From 60,
// dx 2 gives 60.5 and so 61, while dx -2 gives 59.5 and so 60: halves go up on both sides.
TEST(DragMapping, AccumulatorKeepsFractionsAndRoundsHalvesAwayFromZero) {
  struct Case { double dx; int value; };
  // From 60 at a quarter unit per pixel.
  const Case cases[] = {{0, 60}, {1, 60}, {2, 61}, {3, 61}, {6, 62}, {8, 62},
                        {-1, 60}, {-2, 60}, {-3, 59}, {-6, 59}, {-7, 58},
                        {1000, 200}, {-1000, 0}};
  for (const Case& c : cases)
    EXPECT_EQ(dragValueOf(dragAccumulate(60, c.dx, 0.25, 200), 200), c.value) << "dx " << c.dx;
  // The accumulator is clamped, so turning back at the end moves at once.
  const double atEnd = dragAccumulate(dragAccumulate(199, 40, 0.25, 200), -4, 0.25, 200);
  // 199 plus 40 pixels would be 209 but is held at 200, so 4 pixels back give 199. An unclamped
  // sum would stand at 208 and still read 200.
  EXPECT_EQ(dragValueOf(atEnd, 200), 199);
}

TEST(DragMapping, TypedText) {
  struct Case { const char* text; std::optional<int> value; };
  // Blanks around a number are dropped and a number above the maximum becomes the maximum, even
  // one too long for an int. Empty text, letters and a minus sign give no value at all, which is
  // distinct from a typed 0.
  const Case cases[] = {{"150", 150}, {" 42 ", 42}, {"250", 200}, {"0", 0}, {"", std::nullopt},
                        {"   ", std::nullopt}, {"12a", std::nullopt}, {"-5", std::nullopt},
                        {"99999999999999999999999", 200}};
  for (const Case& c : cases)
    EXPECT_EQ(parseFieldValue(QString::fromUtf8(c.text), 200), c.value) << c.text;
}

// Puts the field in an active window beside a second focusable widget, so that focus can leave the
// editor. Both are created without a parent; the window's layout hands them to the window, which
// deletes them.
class DragField : public ::testing::Test {
 protected:
  void SetUp() override {
    test::useEnglish();
    window.resize(300, 120);
    auto* v = new QVBoxLayout(&window);
    field = new DragValueField;
    other = new QLineEdit;
    v->addWidget(field);
    v->addWidget(other);
    field->setMaximum(200);
    field->setSuffix(QStringLiteral("kg"));
    field->setValue(60);
    // Like a page: the reported value comes back as the new value.
    QObject::connect(field, &DragValueField::changed, field, &DragValueField::setValue);
    window.show();
    window.activateWindow();
    // Keyboard focus needs an active window. A failed ASSERT in SetUp also keeps the test body
    // from running.
    ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
  }
  QPoint boxCentre() const { return field->valueBox().center(); }

  QWidget window;
  DragValueField* field = nullptr;
  QLineEdit* other = nullptr;
};

// The first click reports 200 and the fixture sets it back into the field, so the second click
// starts at the bound and has nothing to report.
TEST_F(DragField, PlusAndMinusStopAtTheBounds) {
  field->setValue(199);
  QSignalSpy spy(field, &DragValueField::changed);
  QTest::mouseClick(field->plusButton(), Qt::LeftButton);
  QTest::mouseClick(field->plusButton(), Qt::LeftButton);
  ASSERT_EQ(spy.size(), 1);
  EXPECT_EQ(spy[0][0].toInt(), 200);
  field->setValue(0);
  QTest::mouseClick(field->minusButton(), Qt::LeftButton);
  // The count of 1 also covers the setValue(0) above: a value set from code is not reported.
  EXPECT_EQ(spy.size(), 1);
  EXPECT_EQ(field->displayText(), QStringLiteral("0kg"));
}

TEST_F(DragField, DragCountsFromThePressPoint) {
  QSignalSpy spy(field, &DragValueField::changed);
  // Each position is given relative to this point. The reported 61 is set back in mid-drag and
  // must not become a new base: 61 plus all 6 pixels would give 62.5, so 63.
  const QPointF start = boxCentre();
  test::press(field, start);
  EXPECT_TRUE(field->dragging());
  test::drag(field, start + QPointF(1, 0));  // 60.25: nothing
  EXPECT_EQ(spy.size(), 0);
  test::drag(field, start + QPointF(2, 0));  // 60.5: 61
  test::drag(field, start + QPointF(6, 0));  // 61.5: 62
  test::drag(field, start + QPointF(6, 9));  // vertical movement counts for nothing
  test::release(field, start + QPointF(6, 0));
  EXPECT_FALSE(field->dragging());
  EXPECT_FALSE(field->editing());  // a drag is not a tap
  // Three moves reach a new x, but the first still rounds to 60, so only two values go out.
  ASSERT_EQ(spy.size(), 2);
  EXPECT_EQ(spy[0][0].toInt(), 61);
  EXPECT_EQ(spy[1][0].toInt(), 62);
}

TEST_F(DragField, TapOpensADigitsOnlyEditorAndEnterCommitsClamped) {
  QSignalSpy spy(field, &DragValueField::changed);
  QTest::mouseClick(field, Qt::LeftButton, {}, boxCentre());
  ASSERT_TRUE(field->editing());
  QLineEdit* editor = field->editor();
  // Focus may arrive only after events have run, so this waits instead of checking once.
  WAIT_VERIFY(editor->hasFocus());
  EXPECT_EQ(editor->text(), QStringLiteral("60"));
  EXPECT_EQ(editor->selectedText(), QStringLiteral("60"));
  QTest::keyClicks(editor, QStringLiteral("2x5-0"));  // replaces the selection; only digits stay
  EXPECT_EQ(editor->text(), QStringLiteral("250"));
  QTest::keyClick(editor, Qt::Key_Return);
  EXPECT_FALSE(field->editing());
  ASSERT_EQ(spy.size(), 1);
  EXPECT_EQ(spy[0][0].toInt(), 200);

  // An empty text changes nothing.
  QTest::mouseClick(field, Qt::LeftButton, {}, boxCentre());
  WAIT_VERIFY(editor->hasFocus());
  // The pointer from the first tap is used again, which holds only while the field keeps one
  // editor between edits.
  editor->clear();
  QTest::keyClick(editor, Qt::Key_Return);
  EXPECT_FALSE(field->editing());
  EXPECT_EQ(spy.size(), 1);
}

TEST_F(DragField, EscapeCancelsAndTheFocusLossAfterItDoesNotCommit) {
  QSignalSpy spy(field, &DragValueField::changed);
  QTest::mouseClick(field, Qt::LeftButton, {}, boxCentre());
  QLineEdit* editor = field->editor();
  WAIT_VERIFY(editor->hasFocus());
  // 150 differs from the field's 60, so a commit by mistake would show up in the spy.
  QTest::keyClicks(editor, QStringLiteral("150"));
  QTest::keyClick(editor, Qt::Key_Escape);
  EXPECT_FALSE(field->editing());
  EXPECT_FALSE(editor->hasFocus());
  // Losing focus commits while an edit is open, so the cancel has to end the edit before focus
  // moves on.
  other->setFocus();
  WAIT_VERIFY(other->hasFocus());
  EXPECT_EQ(spy.size(), 0);
  EXPECT_EQ(field->value(), 60);
}

TEST_F(DragField, FocusLossWhileEditingCommits) {
  QSignalSpy spy(field, &DragValueField::changed);
  QTest::mouseClick(field, Qt::LeftButton, {}, boxCentre());
  QLineEdit* editor = field->editor();
  WAIT_VERIFY(editor->hasFocus());
  QTest::keyClicks(editor, QStringLiteral("75"));
  other->setFocus();
  WAIT_VERIFY(!field->editing());
  // Exactly one report: closing the editor after the commit must not commit again.
  ASSERT_EQ(spy.size(), 1);
  EXPECT_EQ(spy[0][0].toInt(), 75);
}

TEST_F(DragField, ReadsAsASpinBoxAndStepsWithTheArrowKeys) {
  field->setAccessibleName(QStringLiteral("Max Force"));
  // Qt owns the returned interface, so the test does not delete it.
  QAccessibleInterface* a = QAccessible::queryAccessibleInterface(field);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->role(), QAccessible::SpinBox);
  EXPECT_EQ(a->text(QAccessible::Name), QStringLiteral("Max Force"));
  EXPECT_EQ(a->text(QAccessible::Value), QStringLiteral("60kg"));
  EXPECT_EQ(a->valueInterface()->maximumValue().toInt(), 200);
  QSignalSpy spy(field, &DragValueField::changed);
  field->setFocus();
  QTest::keyClick(field, Qt::Key_Right);
  QTest::keyClick(field, Qt::Key_Left);
  a->valueInterface()->setCurrentValue(500);
  ASSERT_EQ(spy.size(), 3);
  // Right reports 61, which the fixture sets back, so Left returns to 60. The assistive value of
  // 500 is limited to 200 and reported like a key step.
  EXPECT_EQ(spy[0][0].toInt(), 61);
  EXPECT_EQ(spy[1][0].toInt(), 60);
  EXPECT_EQ(spy[2][0].toInt(), 200);
}

}  // namespace
}  // namespace tessard::app
