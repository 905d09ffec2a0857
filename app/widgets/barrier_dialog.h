#pragma once
// An application-modal dialog drawn as a box in the middle of its parent's window over a dimmed
// barrier that covers the whole window. A press on the barrier, outside the box, rejects the
// dialog when it is dismissible and does nothing otherwise. Subclasses fill box().

#include <QDialog>
#include <QPointer>

class QLabel;
class QVBoxLayout;

namespace tessard::app {

// A plain-text label in the theme's text colour at `alpha`, kept in step with theme changes.
QLabel* themedLabel(const QString& text, int px, int weight, double alpha, QWidget* parent);

// The box: rounded (radius 10) in the theme's dialog fill.
class DialogBox : public QWidget {
  Q_OBJECT
 public:
  explicit DialogBox(QWidget* parent = nullptr);

 protected:
  void paintEvent(QPaintEvent*) override;
};

class BarrierDialog : public QDialog {
  Q_OBJECT

 public:
  // boxWidth: the box's fixed width; padding: its inner margin.
  BarrierDialog(QWidget* parent, int boxWidth, int padding, bool dismissible);

  DialogBox* box() const { return _box; }
  QVBoxLayout* boxLayout() const { return _boxLayout; }
  bool isDismissible() const { return _dismissible; }
  // Covers the parent's window again (it follows moves and resizes by itself).
  void fitToWindow();

 protected:
  void paintEvent(QPaintEvent*) override;
  void mousePressEvent(QMouseEvent* e) override;
  void showEvent(QShowEvent* e) override;
  bool eventFilter(QObject* o, QEvent* e) override;

 private:
  DialogBox* _box;
  QVBoxLayout* _boxLayout;
  QPointer<QWidget> _window;
  bool _dismissible;
};

}  // namespace tessard::app
