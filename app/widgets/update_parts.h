#pragma once
// Pieces shared by the software update panel, the firmware panel and the firmware update dialog:
// the rounded card they sit on, a thin progress bar (with or without a value), a small spinner,
// and a label holding a line icon.

#include "app/widgets/control_accessibility.h"
#include "app/widgets/line_icons.h"

#include <QAbstractButton>
#include <QProgressBar>
#include <QWidget>

#include <functional>
#include <optional>

class QLabel;
class QPushButton;
class QScrollArea;
class QTimer;
class QVBoxLayout;

namespace tessard::app {

// A label holding the icon drawn in one colour at size x size logical pixels.
QLabel* makeIconLabel(UpdateIcon icon, int size, const QColor& color, QWidget* parent);

// A rounded card in the theme's panel colours with a drop shadow.
class PanelCard : public QWidget {
  Q_OBJECT

 public:
  explicit PanelCard(QWidget* parent = nullptr);

 protected:
  void paintEvent(QPaintEvent* e) override;
};

// A bar `height` px high with rounded ends, in the accent colour on a muted track. No value:
// a segment that runs back and forth (while animations are on).
class ProgressLine : public QProgressBar, public AccessibleValueControl {
  Q_OBJECT

 public:
  explicit ProgressLine(int height, QWidget* parent = nullptr);
  // 0..1 (limited; NaN as 0), or absent for the running bar.
  void setFraction(std::optional<double> fraction);
  std::optional<double> fraction() const { return _fraction; }
  bool isRunning() const { return !_fraction.has_value(); }

  // It only shows progress: assistive tools read it and are offered nothing to set.
  QAccessible::Role accessibleRole() const override { return QAccessible::ProgressBar; }
  QString accessibleDefaultName() const override { return {}; }
  QString accessibleValueText() const override;
  double accessibleValue() const override { return _fraction.value_or(0) * 100; }
  double accessibleMinimum() const override { return 0; }
  double accessibleMaximum() const override { return 100; }
  void accessibleSetValue(double) override {}
  bool accessibleAdjustable() const override { return false; }

 protected:
  void paintEvent(QPaintEvent* e) override;
  void showEvent(QShowEvent* e) override;
  void hideEvent(QHideEvent* e) override;

 private:
  void syncTimer();
  std::optional<double> _fraction;
  QTimer* _timer;
  int _tick = 0;
};

// A spinning arc `size` px across.
class Spinner : public QWidget {
  Q_OBJECT

 public:
  explicit Spinner(int size, QColor color, QWidget* parent = nullptr);

 protected:
  void paintEvent(QPaintEvent* e) override;
  void showEvent(QShowEvent* e) override;
  void hideEvent(QHideEvent* e) override;

 private:
  QColor _color;
  QTimer* _timer;
  int _angle = 0;
};

// A flat round button with a cross: closes a panel or cancels a download.
class CrossButton : public QAbstractButton {
  Q_OBJECT

 public:
  CrossButton(int size, int iconSize, QWidget* parent = nullptr);

 protected:
  void paintEvent(QPaintEvent* e) override;
  void enterEvent(QEnterEvent* e) override;
  void leaveEvent(QEvent* e) override;
  void focusInEvent(QFocusEvent* e) override;

 private:
  int _iconSize;
  bool _hover = false;
  bool _keyboardFocus = false;
};

// The body of a panel's scroll area. Its minimum is none: wrapped labels report a tall minimum
// (their height at a narrow width), which would make the area scroll though the text fits.
class ScrollContent : public QWidget {
 public:
  using QWidget::QWidget;
  QSize minimumSizeHint() const override { return QSize(0, 0); }
};

// Buttons in the panels' two styles: filled in the accent colour, and a flat text button.
QPushButton* makeFilledButton(const QString& text, QWidget* parent);
QPushButton* makeTextButton(const QString& text, QWidget* parent);

// A panel's plain-text label, word-wrapped, in the given font and colour.
QLabel* makePanelLabel(const QString& text, const QFont& font, const QColor& color,
                       QWidget* parent);
// A 1 px line in the theme's divider colour.
QWidget* makePanelDivider(QWidget* parent);
// A panel's header line (the icon, the bold title "panelTitle", the close button "closeButton"
// named `closeName` and calling `onClose`), added to `column` with the divider under it.
QWidget* addPanelHeader(QVBoxLayout* column, UpdateIcon icon, const QString& title,
                        const QString& closeName, std::function<void()> onClose, QWidget* parent);
// The vertical scroll area of a panel's body: the panel shows through, the scroll bar is the
// theme's (a rule on any grandchild would reach the bar too and leave it a bare track).
QScrollArea* makePanelScrollArea(QWidget* parent);

}  // namespace tessard::app
