#pragma once
// The value controls of the device cards: LabeledSlider, DeadzonesSlider and InputBar. They
// are painted; the page sets their values and hears the user's edits through changed(), which
// a setter never emits. The mappings are free functions.

#include "app/widgets/control_accessibility.h"
#include "app/widgets/range_handles.h"

#include <QColor>
#include <QWidget>

#include <memory>
#include <utility>

namespace tessard::app {

// The track runs from 8 px to width − 8 px.
inline constexpr double kTrackInset = 8.0;

// The whole value under a pointer at x: round(min + clamp((x − 8)/(w − 16), 0, 1)·(max − min)).
int sliderValueAt(double x, double width, double min, double max);
// (clamp(value, min, max) − min)/(max − min); 0 for an empty range.
double sliderFraction(double value, double min, double max);
// Where a handle of that value is drawn: on the same 8 … w − 8 mapping.
double sliderHandleX(double value, double width, double min, double max);

enum class DeadzoneHandle { bottom, top };
// The handle a press at x moves: the top one only when strictly closer.
DeadzoneHandle deadzoneHandleAt(double x, double width, double bottom, double top);
// The (bottom, top) a move of that handle to the slider value v (0..100) reports: bottom
// clamp(v, 0, 45); top 100 − clamp(v, 55, 100).
std::pair<double, double> deadzoneEdit(DeadzoneHandle handle, int v, double bottom, double top);

// "{label}     {value}{suffix}" over a track with one handle.
class LabeledSlider : public QWidget, public AccessibleValueControl {
  Q_OBJECT
 public:
  explicit LabeledSlider(QWidget* parent = nullptr);
  void setLabel(const QString& label);
  void setValue(double value);
  void setRange(double min, double max);
  void setSuffix(const QString& suffix);
  void setColor(const QColor& color);  // invalid: the accent colour
  QString label() const { return _label; }
  double value() const { return _value; }
  double minimum() const { return _min; }
  double maximum() const { return _max; }
  QString valueText() const;  // "12%"

  QSize sizeHint() const override { return {200, 40}; }

  QAccessible::Role accessibleRole() const override { return QAccessible::Slider; }
  QString accessibleDefaultName() const override { return _label; }
  QString accessibleValueText() const override { return valueText(); }
  double accessibleValue() const override { return _value; }
  double accessibleMinimum() const override { return _min; }
  double accessibleMaximum() const override { return _max; }
  void accessibleSetValue(double v) override;

 signals:
  void changed(double value);

 protected:
  void paintEvent(QPaintEvent*) override;
  void mousePressEvent(QMouseEvent* e) override;
  void mouseMoveEvent(QMouseEvent* e) override;
  void keyPressEvent(QKeyEvent* e) override;

 private:
  void step(double delta);
  QString _label;
  QString _suffix;
  QColor _color;
  double _value = 0, _min = 0, _max = 100;
};

// "{bottom}%   Deadzones   {top}%" over a track with two handles and the span filled.
// Each handle is a focus stop and an accessible slider of its own (the bottom dead zone, then the
// top one); the control is their group. Keyboard: Tab reaches each handle, Left/Right move the
// focused one a percent, Space switches to the other.
class DeadzonesSlider : public QWidget, public AccessibleValueControl {
  Q_OBJECT
 public:
  explicit DeadzonesSlider(QWidget* parent = nullptr);
  ~DeadzonesSlider() override;
  void setValues(double bottom, double top);
  double bottom() const { return _bottom; }
  double top() const { return _top; }
  DeadzoneHandle keyboardHandle() const;
  // The handle of each dead zone (bottom: the left one).
  RangeHandle* handle(DeadzoneHandle which) const;
  // Whose dead zones these are ("Clutch"): it is part of each handle's name.
  void setOwner(const QString& owner);

  QSize sizeHint() const override { return {200, 40}; }

  QAccessible::Role accessibleRole() const override { return QAccessible::Grouping; }
  QString accessibleDefaultName() const override;
  QString accessibleValueText() const override;
  double accessibleValue() const override;
  double accessibleMinimum() const override { return 0; }
  double accessibleMaximum() const override { return 45; }
  void accessibleSetValue(double) override {}  // each handle takes its own value
  bool accessibleAdjustable() const override { return false; }

 signals:
  void changed(double bottom, double top);

 protected:
  void paintEvent(QPaintEvent*) override;
  void mousePressEvent(QMouseEvent* e) override;
  void mouseMoveEvent(QMouseEvent* e) override;
  void mouseReleaseEvent(QMouseEvent* e) override;
  void keyPressEvent(QKeyEvent* e) override;
  void changeEvent(QEvent* e) override;
  void resizeEvent(QResizeEvent* e) override;

 private:
  void moveTo(double x);
  double _bottom = 5, _top = 5;
  DeadzoneHandle _dragHandle = DeadzoneHandle::bottom;
  bool _dragging = false;
  std::unique_ptr<RangeHandles> _handles;
};

// "Position   {raw}%" over a bar: raw filled in the accent colour, value as a red bar over it. It
// only shows: no focus stop, and nothing an assistive tool can set.
class InputBar : public QWidget, public AccessibleValueControl {
  Q_OBJECT
 public:
  explicit InputBar(QWidget* parent = nullptr);
  void setValues(double value, double raw);  // fractions 0..1
  double value() const { return _value; }
  double raw() const { return _raw; }
  QString percentText() const;  // raw·100 rounded, "%"

  QSize sizeHint() const override { return {200, 36}; }

  QAccessible::Role accessibleRole() const override { return QAccessible::ProgressBar; }
  QString accessibleDefaultName() const override;
  QString accessibleValueText() const override { return percentText(); }
  double accessibleValue() const override;
  double accessibleMinimum() const override { return 0; }
  double accessibleMaximum() const override { return 100; }
  void accessibleSetValue(double) override {}  // read only
  bool accessibleAdjustable() const override { return false; }

 protected:
  void paintEvent(QPaintEvent*) override;
  void changeEvent(QEvent* e) override;

 private:
  double _value = 0, _raw = 0;
};

}  // namespace tessard::app
