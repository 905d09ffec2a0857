/*
 * Paints the combo box in two stages: it collects the style option and a look from the widget's
 * state, then gives the memo a lambda that draws the frame, the label and the chevron over them.
 */
#include "app/widgets/chevron_combo_box.h"

#include <QPainter>
#include <QStyle>
#include <QStyleOptionComboBox>

namespace tessard::app {

void ChevronComboBox::paintEvent(QPaintEvent* e) {
  QStyleOptionComboBox option;
  initStyleOption(&option);
  const bool placeholder = currentIndex() < 0 && !placeholderText().isEmpty();
  const QByteArray look = lookOf(styledLookOf(this, option), option.currentText,
                                 option.currentIcon.cacheKey(), option.iconSize, option.editable,
                                 option.frame, placeholder ? placeholderText() : QString());
  _memo.paint(this, e, look, [&](QPainter& p) {
    // What QComboBox::paintEvent does, on the memo's painter; then the chevron, on a painter as
    // it begins.
    p.save();
    p.setPen(palette().color(QPalette::Text));
    style()->drawComplexControl(QStyle::CC_ComboBox, &option, &p, this);
    if (placeholder) {
      // The placeholder goes into the local option after the frame is drawn, so the widget's own
      // palette, which colours the chevron below, stays as it was.
      option.palette.setBrush(QPalette::ButtonText, option.palette.placeholderText());
      option.currentText = placeholderText();
    }
    style()->drawControl(QStyle::CE_ComboBoxLabel, &option, &p, this);
    p.restore();
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(palette().color(QPalette::ButtonText), 1.5, Qt::SolidLine, Qt::RoundCap,
                  Qt::RoundJoin));
    // The chevron spans width − 17 to width − 9, inside the 22 px drop-down strip of
    // kChevronComboStyle.
    const QPointF c(width() - 13.0, height() / 2.0);
    p.drawPolyline(QPolygonF({c + QPointF(-4, -2), c + QPointF(0, 2), c + QPointF(4, -2)}));
  });
}

}  // namespace tessard::app

#include "moc_chevron_combo_box.cpp"
