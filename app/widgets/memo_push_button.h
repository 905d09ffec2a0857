#pragma once
// A push button that lays down its last picture again while nothing it shows has changed.

#include "app/widgets/paint_memo.h"

#include <QPushButton>

namespace tessard::app {

// A button drawn from a style sheet strokes each rounded corner of its border as an arc, which
// costs most of its paint (0.3-0.5 ms at scale 2); the look is everything the style draws it
// from: its style option, its style and every style sheet that reaches it.
class MemoPushButton : public QPushButton {
  Q_OBJECT
 public:
  using QPushButton::QPushButton;

 protected:
  void paintEvent(QPaintEvent* e) override;

 private:
  PaintMemo _memo;
};

}  // namespace tessard::app
