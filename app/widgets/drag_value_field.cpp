/*
 * Turns clicks, drags, keys, typed digits and accessibility requests into proposed values clamped
 * to 0..max and emits them through changed(); the field's own number moves when setValue() is
 * called. Buttons, keys and the editor meet in report(), while a drag emits from mouseMoveEvent(),
 * which also notes that the press is no longer a tap. Press, move and release share _pressed,
 * _moved and the accumulator, and a release without movement opens the line edit. The _editing
 * flag decides whether a focus loss commits the text.
 */
#include "app/widgets/drag_value_field.h"

#include "app/core/theme.h"
#include "app/widgets/device_card.h"

#include <QApplication>
#include <QEvent>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPainter>
#include <QRegularExpression>
#include <QRegularExpressionValidator>
#include <QToolButton>

#include <algorithm>
#include <cmath>

namespace tessard::app {

// The accumulator keeps fractions, so slow moves add up: 60 with dx 1 and factor 0.25 gives 60.25,
// then 60.5. Clamping it, not just the result, means a pull far past the end leaves no slack to
// drag back. A negative max counts as 0, since std::clamp needs its low bound at or below the high
// one.
double dragAccumulate(double accumulator, double dx, double factor, int max) {
  return std::clamp(accumulator + dx * factor, 0.0, static_cast<double>(std::max(0, max)));
}

int dragValueOf(double accumulator, int max) {
  return static_cast<int>(
      std::clamp(std::lround(accumulator), 0L, static_cast<long>(std::max(0, max))));
}

// Text with a sign, a point or inner spaces is refused; "007" gives 7, and "250" with max 100
// gives 100. The clamp works on the double, before the cast to int, so a number too large for an
// int ends at max instead of overflowing the conversion.
std::optional<int> parseFieldValue(const QString& text, int max) {
  static const QRegularExpression digits(QStringLiteral("^[0-9]+$"));
  const QString t = text.trimmed();
  if (!digits.match(t).hasMatch()) return std::nullopt;
  bool ok = false;
  const double d = t.toDouble(&ok);
  if (!ok) return std::nullopt;
  return static_cast<int>(std::clamp(std::round(d), 0.0, static_cast<double>(std::max(0, max))));
}

namespace {

constexpr int kRowHeight = 30;
constexpr int kButton = 28;

QToolButton* stepButton(const QString& text, QWidget* parent) {
  auto* b = new QToolButton(parent);
  b->setText(text);
  b->setAccessibleName(text);
  b->setFixedSize(kButton, kButton);
  // Kept out of the tab chain: the field itself is the tab stop, and its arrow keys reach the same
  // step().
  b->setFocusPolicy(Qt::NoFocus);
  b->setAutoRaise(true);
  b->setCursor(Qt::PointingHandCursor);
  return b;
}

}  // namespace

DragValueField::DragValueField(QWidget* parent) : QWidget(parent) {
  installControlAccessibility();
  setFocusPolicy(Qt::StrongFocus);
  setFixedHeight(kRowHeight);
  setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
  // Moves must arrive with no button down too, or the pointer shape over the value box could not
  // change on hover.
  setMouseTracking(true);
  _minus = stepButton(QStringLiteral("\u2212"), this);
  _plus = stepButton(QStringLiteral("+"), this);
  connect(_minus, &QToolButton::clicked, this, [this] { step(-1); });
  connect(_plus, &QToolButton::clicked, this, [this] { step(1); });
  _editor = new QLineEdit(this);
  // The pattern admits an empty text, so the digits can all be deleted while typing;
  // parseFieldValue() turns that down at commit and the value stays.
  _editor->setValidator(
      new QRegularExpressionValidator(QRegularExpression(QStringLiteral("[0-9]*")), _editor));
  _editor->setAlignment(Qt::AlignCenter);
  _editor->setFrame(false);
  _editor->hide();
  _editor->installEventFilter(this);
  followTheme(this, [this] { restyle(); });
  restyle();
  layoutParts();
}

QSize DragValueField::sizeHint() const { return {2 * kButton + _boxWidth + 4, kRowHeight}; }

QRect DragValueField::valueBox() const { return {1 + kButton, 1, _boxWidth, kRowHeight - 2}; }

// Emits no changed(), so the page can answer changed() with this call without a loop. During a
// drag the accumulator is left alone, which keeps its fraction.
void DragValueField::setValue(int value) {
  if (value == _value) return;
  _value = value;
  notifyAccessibleValue(this, value);
  update();
}

void DragValueField::setMaximum(int max) {
  _max = max;
  update();
}

void DragValueField::setSuffix(const QString& suffix) {
  _suffix = suffix;
  update();
}

void DragValueField::setDragFactor(double factor) { _dragFactor = factor; }

void DragValueField::setBoxWidth(int width) {
  _boxWidth = width;
  setFixedWidth(sizeHint().width());
  layoutParts();
}

QString DragValueField::displayText() const { return QString::number(_value) + _suffix; }

void DragValueField::report(int n) {
  if (n != _value) emit changed(n);
}

void DragValueField::step(int delta) {
  report(std::clamp(_value + delta, 0, std::max(0, _max)));
}

void DragValueField::accessibleSetValue(double v) {
  report(static_cast<int>(std::clamp(std::round(v), 0.0, static_cast<double>(std::max(0, _max)))));
}

// With a box width of 52 the minus button starts at x 1, the box at 29 and the plus button at 81.
// resizeEvent() calls this as well; setting the width it already has causes no further resize.
void DragValueField::layoutParts() {
  setFixedWidth(sizeHint().width());
  _minus->move(1, 1);
  _plus->move(1 + kButton + _boxWidth, 1);
  _editor->setGeometry(valueBox().adjusted(0, 3, 0, -3));
}

void DragValueField::restyle() {
  const ThemeMode m = Theme::instance().mode();
  const QString color = Theme::colorsOf(m).cardLabel.name(QColor::HexArgb);
  for (QToolButton* b : {_minus, _plus}) {
    b->setFont(Theme::instance().font(16, QFont::DemiBold));
    b->setStyleSheet(
        QStringLiteral("QToolButton{color:%1;border:none;border-radius:4px;background:transparent;}"
                       "QToolButton:hover{background:%2;}")
            .arg(color, Theme::colorsOf(m).deviceBorder.name(QColor::HexArgb)));
  }
  _editor->setFont(Theme::instance().font(13, QFont::DemiBold));
  _editor->setStyleSheet(
      QStringLiteral("QLineEdit{color:%1;background:%2;border:none;border-radius:3px;}")
          .arg(color, Theme::colorsOf(m).controlTrack.name(QColor::HexArgb)));
  update();
}

void DragValueField::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  const QColor border = hasFocus() ? QColor::fromRgba(kAccentColor) : Theme::current().deviceBorder;
  p.setPen(QPen(border, 1));
  p.setBrush(Qt::NoBrush);
  p.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 4, 4);
  const QRect box = valueBox();
  if (_dragging) {
    QColor tint = Theme::current().deviceBorder;
    tint.setAlphaF(0.25f);
    p.fillRect(box, tint);
  }
  if (_editing) return;
  p.setFont(Theme::instance().font(13, QFont::DemiBold));
  p.setPen(Theme::current().cardLabel);
  p.drawText(box, Qt::AlignCenter, displayText());
}

void DragValueField::resizeEvent(QResizeEvent*) { layoutParts(); }

void DragValueField::mousePressEvent(QMouseEvent* e) {
  if (e->button() != Qt::LeftButton || !valueBox().contains(e->position().toPoint()))
    return QWidget::mousePressEvent(e);
  if (_editing) return;
  // The drag counts from the press point: no threshold before the accumulator moves.
  _pressed = true;
  _moved = false;
  _dragging = true;
  _dragAccumulator = _value;
  _pressX = _lastX = e->position().x();
  update();
}

void DragValueField::mouseMoveEvent(QMouseEvent* e) {
  if (!_pressed) {
    // The horizontal-resize pointer over the value box tells that it drags.
    if (valueBox().contains(e->position().toPoint()) && !_editing) setCursor(Qt::SizeHorCursor);
    else unsetCursor();
    return QWidget::mouseMoveEvent(e);
  }
  const double x = e->position().x();
  _dragAccumulator = dragAccumulate(_dragAccumulator, x - _lastX, _dragFactor, _max);
  _lastX = x;
  // Either sign makes the press a drag: travel of the platform's drag distance, or a changed
  // number. From 60 at factor 0.25, two pixels to the right give 60.5, which rounds to 61. Once
  // set, _moved stays set, so coming back to the press point does not open the editor.
  if (std::abs(x - _pressX) >= QApplication::startDragDistance()) _moved = true;
  const int n = dragValueOf(_dragAccumulator, _max);
  if (n != _value) {
    _moved = true;
    emit changed(n);
  }
}

void DragValueField::mouseReleaseEvent(QMouseEvent* e) {
  if (!_pressed || e->button() != Qt::LeftButton) return QWidget::mouseReleaseEvent(e);
  _pressed = false;
  _dragging = false;
  update();
  if (!_moved && valueBox().contains(e->position().toPoint())) startEditing();
}

void DragValueField::startEditing() {
  _editing = true;
  // The bare number without the suffix, because the validator and parseFieldValue() take digits
  // only.
  _editor->setText(QString::number(_value));
  _editor->selectAll();
  // Shown before the focus call, since a hidden widget does not take focus at once.
  _editor->show();
  _editor->setFocus(Qt::MouseFocusReason);
  update();
}

void DragValueField::commit() {
  if (!_editing) return;
  // Cleared first: hiding the editor takes its focus, and that focus loss must not commit again.
  _editing = false;
  const std::optional<int> n = parseFieldValue(_editor->text(), _max);
  // Read before hide(), which drops the focus. It is true for Enter and false when the user has
  // already gone to another widget, whose focus must not be pulled back.
  const bool hadFocus = _editor->hasFocus();
  _editor->hide();
  if (hadFocus) setFocus(Qt::OtherFocusReason);
  update();
  if (n) report(*n);
}

void DragValueField::cancel() {
  // Cleared before the focus goes, or the focus loss would commit the typed text.
  _editing = false;
  _editor->hide();
  setFocus(Qt::OtherFocusReason);
  update();
}

bool DragValueField::eventFilter(QObject* o, QEvent* e) {
  if (o == _editor) {
    if (e->type() == QEvent::KeyPress) {
      // Taken here: the editor passes both keys on, and the field opens the editor on Enter.
      const int key = static_cast<QKeyEvent*>(e)->key();
      if (key == Qt::Key_Escape) {
        cancel();
        return true;
      }
      if (key == Qt::Key_Return || key == Qt::Key_Enter) {
        commit();
        return true;
      }
    }
    // Not consumed: the line edit still needs its own focus-out handling.
    if (e->type() == QEvent::FocusOut && _editing) commit();
  }
  return QWidget::eventFilter(o, e);
}

void DragValueField::keyPressEvent(QKeyEvent* e) {
  switch (e->key()) {
    case Qt::Key_Left: case Qt::Key_Down: step(-1); break;
    case Qt::Key_Right: case Qt::Key_Up: step(1); break;
    case Qt::Key_PageDown: step(-10); break;
    case Qt::Key_PageUp: step(10); break;
    case Qt::Key_Return: case Qt::Key_Enter: case Qt::Key_F2: startEditing(); break;
    default: return QWidget::keyPressEvent(e);
  }
}

}  // namespace tessard::app

#include "moc_drag_value_field.cpp"
