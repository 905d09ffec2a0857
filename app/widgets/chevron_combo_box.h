#pragma once
// A dropdown with its own chevron.

#include "app/widgets/paint_memo.h"

#include <QComboBox>

namespace tessard::app {

// A dropdown whose style sheet frames the box, with its own chevron at the right end in the text
// colour (the style sheet takes the native drop-down button, whose frame would show inside the
// box). Its style sheet adds kChevronComboStyle.
class ChevronComboBox : public QComboBox {
  Q_OBJECT
 public:
  using QComboBox::QComboBox;

 protected:
  // Kept (app/widgets/paint_memo.h): the style sheet's frame strokes its corners as arcs.
  void paintEvent(QPaintEvent* e) override;

 private:
  PaintMemo _memo;
};
inline constexpr const char* kChevronComboStyle =
    "QComboBox::drop-down{border:none;width:22px;}QComboBox::down-arrow{image:none;width:0;height:"
    "0;}";

}  // namespace tessard::app
