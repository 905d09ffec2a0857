#pragma once
// Output curves: the five built-in presets, the row of preset buttons and the chart on which
// the user drags the points. The chart never keeps points: the page passes them back after
// every changed().

#include "app/widgets/control_accessibility.h"
#include "app/widgets/paint_memo.h"

#include <QAbstractButton>
#include <QList>
#include <QPointF>
#include <QRectF>
#include <QTimer>
#include <QWidget>

#include <optional>

namespace tessard::app {

class AppLocalizations;

struct CurvePreset {
  int id = 0;  // sent as output_curve_preset; 0 is a curve edited by hand
  QString label;
  QList<double> points;
};

// A new list of the five presets, labels in the catalogue's language.
QList<CurvePreset> curvePresets(const AppLocalizations& l10n);

// Catmull-Rom smoothing: 24 samples per segment (t = j/24) and the last point; fewer than three
// points are returned as they are.
inline constexpr int kCurveSamplesPerSegment = 24;
QList<QPointF> catmullRom(const QList<QPointF>& points);
// The smoothed pairs of a curve: point i of n at (i/(n − 1), value).
QList<QPointF> curveSamples(const QList<double>& points);

// Geometry of the chart: the plot inside width x height (inset 26 left, 8 top, 10 right,
// 18 bottom); where point i of n with value v lies; the point nearest to x (only x counts, ties
// to the lower index); the value at y, unrounded and clamped to 0..100.
QRectF curvePlotRect(double width, double height);
QPointF curvePointPosition(const QRectF& plot, int index, int count, double value);
int curveNearestIndex(const QRectF& plot, int count, double x);
double curveValueAt(const QRectF& plot, double y);

class CurveEditor : public QWidget, public AccessibleValueControl {
  Q_OBJECT
 public:
  explicit CurveEditor(QWidget* parent = nullptr);
  void setPoints(const QList<double>& points);
  QList<double> points() const { return _points; }
  std::optional<int> dragIndex() const { return _dragIndex; }
  int keyboardIndex() const { return _keyIndex; }  // the point the arrow keys move

  QSize sizeHint() const override { return {320, 200}; }

  QAccessible::Role accessibleRole() const override { return QAccessible::Slider; }
  QString accessibleDefaultName() const override;
  QString accessibleValueText() const override;
  double accessibleValue() const override;
  double accessibleMinimum() const override { return 0; }
  double accessibleMaximum() const override { return 100; }
  void accessibleSetValue(double v) override;

 signals:
  void changed(const QList<double>& points);

 protected:
  void paintEvent(QPaintEvent*) override;
  void mousePressEvent(QMouseEvent* e) override;
  void mouseMoveEvent(QMouseEvent* e) override;
  void mouseReleaseEvent(QMouseEvent* e) override;
  void keyPressEvent(QKeyEvent* e) override;

 private:
  void report(int index, double value);
  QList<double> _points{0, 20, 40, 60, 80, 100};
  std::optional<int> _dragIndex;
  bool _pressed = false;
  QPointF _pressPos;
  int _keyIndex = 0;
};

// One preset button: a 30 x 30 box with a small picture of the curve.
class CurvePresetButton : public QAbstractButton {
  Q_OBJECT
 public:
  explicit CurvePresetButton(QWidget* parent = nullptr);
  void setPreset(const CurvePreset& preset);
  const CurvePreset& preset() const { return _preset; }
  void setHighlighted(bool on);
  bool highlighted() const { return _highlighted; }
  QSize sizeHint() const override { return {30, 30}; }

 protected:
  void paintEvent(QPaintEvent*) override;
  bool event(QEvent* e) override;

 private:
  void draw(QPainter& p);
  CurvePreset _preset;
  bool _highlighted = false;
  PaintMemo _memo;
  QTimer _tip;
};

// The row of the five preset buttons; presetChosen() on a tap, never on setSelected().
class CurvePresetBar : public QWidget {
  Q_OBJECT
 public:
  explicit CurvePresetBar(QWidget* parent = nullptr);
  void setSelected(int presetId);
  int selected() const { return _selected; }
  QList<CurvePresetButton*> buttons() const { return _buttons; }

 signals:
  void presetChosen(int id, const QList<double>& points);

 protected:
  void changeEvent(QEvent* e) override;

 private:
  void retranslate();
  QList<CurvePresetButton*> _buttons;
  int _selected = 0;
};

}  // namespace tessard::app
