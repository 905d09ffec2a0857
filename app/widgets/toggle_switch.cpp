/*
 * Paints a checkable button as a pill with a round knob; the base class keeps the checked state,
 * and each repaint reads it along with the current theme.
 */
#include "app/widgets/toggle_switch.h"

#include "app/core/theme.h"

#include <QPainter>

namespace tessard::app {

ToggleSwitch::ToggleSwitch(QWidget* parent) : QAbstractButton(parent) {
  setCheckable(true);
  setFocusPolicy(Qt::StrongFocus);
  setCursor(Qt::PointingHandCursor);
  setFixedSize(sizeHint());
}

void ToggleSwitch::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  const QRectF r = QRectF(rect()).adjusted(1, 1, -1, -1);
  const QColor accent = Theme::current().accent;
  p.setPen(isChecked() ? Qt::NoPen : QPen(Theme::current().deviceBorder, 1.5));
  p.setBrush(isChecked() ? accent : Theme::current().controlTrack);
  p.drawRoundedRect(r, r.height() / 2, r.height() / 2);
  // The knob keeps 3 px from the pill's edge. At 44 by 24 the pill is 42 by 22, so d is 16 and x
  // is 4 when off, 24 when on.
  const double d = r.height() - 6;
  const double x = isChecked() ? r.right() - 3 - d : r.left() + 3;
  p.setPen(Qt::NoPen);
  p.setBrush(isChecked() ? Theme::current().onAccent : withAlpha(Theme::current().text, 0.6));
  p.drawEllipse(QRectF(x, r.top() + 3, d, d));
  if (hasFocus()) {
    p.setPen(QPen(withAlpha(accent, 0.6), 1));
    p.setBrush(Qt::NoBrush);
    p.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), height() / 2.0,
                      height() / 2.0);
  }
}

}  // namespace tessard::app

#include "moc_toggle_switch.cpp"
