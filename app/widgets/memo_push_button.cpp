#include "app/widgets/memo_push_button.h"

#include <QGuiApplication>
#include <QPainter>
#include <QStyle>
#include <QStyleOptionButton>

namespace tessard::app {

void MemoPushButton::paintEvent(QPaintEvent* e) {
  QStyleOptionButton option;
  initStyleOption(&option);
  const QByteArray look = lookOf(
      int(option.state), int(option.direction), option.rect, option.palette.cacheKey(),
      QGuiApplication::palette().cacheKey(), font(), option.text, option.icon.cacheKey(),
      option.iconSize, int(option.features), quint64(quintptr(style())), styleSheetsReaching(this));
  // What QPushButton::paintEvent does, on the memo's painter.
  _memo.paint(this, e, look,
              [&](QPainter& p) { style()->drawControl(QStyle::CE_PushButton, &option, &p, this); });
}

}  // namespace tessard::app

#include "moc_memo_push_button.cpp"
