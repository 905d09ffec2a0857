#pragma once
// Pieces shared by the software update panel, the firmware panel and the firmware update dialog:
// the rounded card they sit on, the drop-down panels' frame, a thin progress bar (with or without
// a value), a small spinner, a label holding a line icon, and the styles of their labels and
// buttons (set again when the theme changes, as the views are built once).

#include "app/widgets/control_accessibility.h"
#include "app/widgets/line_icons.h"

#include "app/core/theme.h"

#include <QAbstractButton>
#include <QProgressBar>
#include <QWidget>

#include <functional>
#include <optional>
#include <vector>

class QLabel;
class QPushButton;
class QScrollArea;
class QTimer;
class QVBoxLayout;

namespace tessard::app {

// A label holding the icon drawn in one colour at size x size logical pixels; set again with
// setIconLabel.
QLabel* makeIconLabel(UpdateIcon icon, int size, const QColor& color, QWidget* parent);
void setIconLabel(QLabel* label, UpdateIcon icon, const QColor& color);

// Takes a widget out of its view at once and deletes it once the event being handled is done (it
// may be a click of one of its own buttons).
void retireWidget(QWidget* widget);

// Layouts measure from caches that a change below them clears only once its event is handled;
// this clears them all below root at once, so a size taken next is that of what is shown now.
void dropLayoutCaches(QWidget* root);

// Tab goes through the widgets in this order (null ones left out): a part made after the rest of
// its view is reached where it shows, not at the end of the window's chain.
void chainTabOrder(const std::vector<QWidget*>& widgets);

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
  void setColor(QColor color);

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

// Buttons in the panels' two styles: filled in the accent colour, and a flat text button. The
// style* functions put the current theme's look on one again; `extraSheet` follows the style's.
QPushButton* makeFilledButton(const QString& text, QWidget* parent);
QPushButton* makeTextButton(const QString& text, QWidget* parent);
void styleFilledButton(QPushButton* button, const QString& extraSheet = {});
void styleTextButton(QPushButton* button);

// A panel's plain-text label, word-wrapped, in the given font and colour.
QLabel* makePanelLabel(const QString& text, const QFont& font, const QColor& color,
                       QWidget* parent);
void stylePanelLabel(QLabel* label, const QFont& font, const QColor& color);
// The theme's font of that style at that weight.
QFont panelFont(TextStyle style, QFont::Weight weight);

// The frame of the drop-down panels: the card kWidth wide and at most kMaxHeight high, the header
// (the icon, the bold title "panelTitle", the close button "closeButton"), the divider, the body
// on a scroll area (a Tab stop named after the panel) and, if added, a footer under a divider.
// The panel grows with its body up to its limit; only then does the body scroll.
class DropDownPanel : public PanelCard {
  Q_OBJECT

 public:
  static constexpr int kWidth = 440;
  static constexpr int kMaxHeight = 480;

  QSize sizeHint() const override;

 protected:
  DropDownPanel(UpdateIcon icon, QMargins bodyMargins, std::function<void()> onClose,
                QWidget* parent);

  QWidget* content() const { return _content; }
  QVBoxLayout* column() const { return _column; }  // the body's, 6 px between items
  QScrollArea* scrollArea() const { return _scroll; }
  QAbstractButton* closeButton() const { return _close; }
  void addFooter(QWidget* footer);
  void setTitle(const QString& title, const QString& closeName);
  void restyleFrame();
  // After the body changed: the height it takes and whether it scrolls.
  void fit();

 private:
  UpdateIcon _icon;
  QVBoxLayout* _outer;
  QWidget* _header;
  QLabel* _iconLabel;
  QLabel* _title;
  QAbstractButton* _close;
  std::vector<QWidget*> _dividers;
  QScrollArea* _scroll;
  QWidget* _content;
  QVBoxLayout* _column;
  QWidget* _footer = nullptr;
};

}  // namespace tessard::app
