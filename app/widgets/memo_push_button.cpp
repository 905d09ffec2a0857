/*
 * Keys each paint by what the button shows and lets the memo either copy the kept pixels or have
 * the style draw the button.
 */
#include "app/widgets/memo_push_button.h"

#include <QPainter>
#include <QStyle>
#include <QStyleOptionButton>

namespace tessard::app {

void MemoPushButton::paintEvent(QPaintEvent* e) {
  QStyleOptionButton option;
  initStyleOption(&option);
  // styledLookOf covers no text, icon or features, so they are added here; otherwise a relabelled
  // button would get its old picture back.
  const QByteArray look = lookOf(styledLookOf(this, option), option.text, option.icon.cacheKey(),
                                 option.iconSize, int(option.features));
  // What QPushButton::paintEvent does, on the memo's painter.
  _memo.paint(this, e, look,
              [&](QPainter& p) { style()->drawControl(QStyle::CE_PushButton, &option, &p, this); });
}

}  // namespace tessard::app

#include "moc_memo_push_button.cpp"
