#pragma once
// A label that keeps the heights it gave for a width.

#include <QFont>
#include <QLabel>
#include <QMargins>
#include <QPoint>
#include <QString>

#include <array>

namespace tessard::app {

// Wrapped text is laid out anew at each heightForWidth, and layouts ask several times over for
// the same width (four or five times each at a start): the last few answers are kept for as long
// as the text and what shapes it (font, frame, margins, indent, alignment, wrapping, pixel ratio)
// stay the same.
class CachedHeightLabel : public QLabel {
  Q_OBJECT
 public:
  using QLabel::QLabel;
  int heightForWidth(int width) const override;

 private:
  struct Heights {
    QString text;
    QFont font;
    QMargins contents;
    int frame = 0;
    int margin = 0;
    int indent = 0;
    int alignment = 0;
    bool wordWrap = false;
    qreal dpr = 0;
    std::array<QPoint, 4> byWidth{};  // (width, height), width -1 for none
    int next = 0;
  };
  mutable Heights _heights;
};

}  // namespace tessard::app
