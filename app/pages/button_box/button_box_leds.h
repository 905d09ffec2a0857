#pragma once
// The LED layer of the button box picture: the edge strip in LED 0's colour and the LEDs' glows,
// each blurred, under the LEDs' cores. It is built whole for a box size and device pixel ratio,
// then kept up to date LED by LED: a colour change redraws only the pixels that LED's paint and
// blur reach, and gives the same pixels as a build from scratch.

#include "app/widgets/led_data.h"

#include <QImage>
#include <QRect>
#include <QRgb>

#include <array>
#include <memory>

namespace tessard::app {

using ButtonBoxColors = std::array<QRgb, kButtonBoxLedCount>;

class ButtonBoxLedLayer {
 public:
  // The whole layer for these colours; the box is in logical pixels.
  void build(const ButtonBoxColors& colors, QSizeF box, qreal dpr);
  bool isBuiltFor(QSizeF box, qreal dpr) const;
  // The same build in bands of rows, one per call, for a picture not on screen yet: a band takes
  // a few milliseconds where the whole layer can take hundreds. The layer takes the result once
  // the last band is drawn (true); until then it is as it was. Other colours, size or ratio
  // start the bands again.
  bool buildStep(const ButtonBoxColors& colors, QSizeF box, qreal dpr);
  // The logical area that changing the layer to these colours redraws: empty when they are its
  // colours, the whole box when LED 0 (the strip) or so many LEDs change that a build is cheaper.
  QRect changedArea(const ButtonBoxColors& colors) const;
  // Brings a built layer to these colours, redrawing the changed area only.
  void setColors(const ButtonBoxColors& colors);

  const QImage& image() const { return _image; }  // null before the first build
  const ButtonBoxColors& colors() const { return _colors; }

 private:
  enum class Plan { nothing, leds, whole };
  Plan plan(const ButtonBoxColors& colors) const;
  QRect reachOf(int led) const;  // device pixels a change of that LED redraws
  void redraw(const QRect& area);

  std::unique_ptr<ButtonBoxLedLayer> _ahead;  // the bands drawn so far
  int _aheadRows = 0;
  QImage _image;
  QSizeF _box;
  qreal _dpr = 1;
  ButtonBoxColors _colors{};
};

}  // namespace tessard::app
