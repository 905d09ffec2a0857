#pragma once
// A whole number in 0..max with minus and plus buttons; dragging the value box left or right
// changes it by dragFactor per pixel, a tap opens a digits-only editor. The page sets the value;
// changed() reports the user's edits only, never a value equal to the current one.

#include "app/widgets/control_accessibility.h"

#include <QWidget>

#include <optional>

class QLineEdit;
class QToolButton;

namespace tessard::app {

// The drag accumulator after a move of dx pixels: clamp(acc + dx·factor, 0, max).
double dragAccumulate(double accumulator, double dx, double factor, int max);
// The value the accumulator stands for: clamp(round(acc), 0, max), halves away from zero.
int dragValueOf(double accumulator, int max);
// What the editor's text commits to: none for an empty or unparsable text, else
// clamp(round(number), 0, max).
std::optional<int> parseFieldValue(const QString& text, int max);

class DragValueField : public QWidget, public AccessibleValueControl {
  Q_OBJECT
 public:
  explicit DragValueField(QWidget* parent = nullptr);
  void setValue(int value);
  void setMaximum(int max);
  void setSuffix(const QString& suffix);
  void setDragFactor(double factor);
  void setBoxWidth(int width);  // the value box, 52 px by default
  int value() const { return _value; }
  int maximum() const { return _max; }
  QString displayText() const;  // "60kg"

  bool editing() const { return _editing; }
  bool dragging() const { return _dragging; }
  QLineEdit* editor() const { return _editor; }
  QToolButton* minusButton() const { return _minus; }
  QToolButton* plusButton() const { return _plus; }
  QRect valueBox() const;

  QSize sizeHint() const override;
  QSize minimumSizeHint() const override { return sizeHint(); }

  QAccessible::Role accessibleRole() const override { return QAccessible::SpinBox; }
  QString accessibleDefaultName() const override { return QString(); }
  QString accessibleValueText() const override { return displayText(); }
  double accessibleValue() const override { return _value; }
  double accessibleMinimum() const override { return 0; }
  double accessibleMaximum() const override { return _max; }
  void accessibleSetValue(double v) override;

  // Opens the editor as a tap on the value box does.
  void startEditing();

 signals:
  void changed(int value);

 protected:
  void paintEvent(QPaintEvent*) override;
  void mousePressEvent(QMouseEvent* e) override;
  void mouseMoveEvent(QMouseEvent* e) override;
  void mouseReleaseEvent(QMouseEvent* e) override;
  void keyPressEvent(QKeyEvent* e) override;
  void resizeEvent(QResizeEvent*) override;
  bool eventFilter(QObject* o, QEvent* e) override;

 private:
  void report(int n);
  void step(int delta);
  void commit();
  void cancel();
  void layoutParts();
  void restyle();
  QToolButton* _minus;
  QToolButton* _plus;
  QLineEdit* _editor;
  int _value = 0;
  int _max = 100;
  QString _suffix;
  double _dragFactor = 0.25;
  int _boxWidth = 52;
  bool _editing = false;
  bool _dragging = false;
  bool _pressed = false;
  bool _moved = false;  // the press turned into a drag that reported or moved the pointer
  double _dragAccumulator = 0;
  double _lastX = 0;
  double _pressX = 0;
};

}  // namespace tessard::app
