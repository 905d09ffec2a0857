#include "app/widgets/toggle_switch.h"

#include "app/core/theme.h"
#include "app/widgets/device_card.h"

#include <QPainter>

namespace tessard::app {
namespace {

QColor withAlpha(QColor c, double a) {
  c.setAlphaF(a);
  return c;
}

}  // namespace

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
  const QColor accent(kAccentColor);
  p.setPen(isChecked() ? Qt::NoPen : QPen(deviceBorder(), 1.5));
  p.setBrush(isChecked() ? accent : controlTrack());
  p.drawRoundedRect(r, r.height() / 2, r.height() / 2);
  const double d = r.height() - 6;
  const double x = isChecked() ? r.right() - 3 - d : r.left() + 3;
  p.setPen(Qt::NoPen);
  p.setBrush(isChecked() ? QColor(Qt::black) : withAlpha(Theme::current().text, 0.6));
  p.drawEllipse(QRectF(x, r.top() + 3, d, d));
  if (hasFocus()) {
    p.setPen(QPen(withAlpha(accent, 0.6), 1));
    p.setBrush(Qt::NoBrush);
    p.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), height() / 2.0, height() / 2.0);
  }
}

}  // namespace tessard::app
