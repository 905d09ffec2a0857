#include "app/widgets/chevron_combo_box.h"

#include <QPainter>

namespace tessard::app {

void ChevronComboBox::paintEvent(QPaintEvent* e) {
  QComboBox::paintEvent(e);
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(
      QPen(palette().color(QPalette::ButtonText), 1.5, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
  const QPointF c(width() - 13.0, height() / 2.0);
  p.drawPolyline(QPolygonF({c + QPointF(-4, -2), c + QPointF(0, 2), c + QPointF(4, -2)}));
}

}  // namespace tessard::app

#include "moc_chevron_combo_box.cpp"
