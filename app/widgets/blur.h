#pragma once
// Gaussian blur of an image (premultiplied ARGB), the same sigma in both directions; edges repeat
// the border pixel. The kernel reaches 3 sigma each side (rounded up to whole pixels). The result
// is that of a plain sum per pixel and channel in floats, taps in kernel order, to the bit.

#include <QImage>
#include <QRect>
#include <QVector>

namespace tessard::app {

QVector<float> gaussianKernel(double sigma);
QImage gaussianBlur(const QImage& image, double sigma);
// The blurred pixels of a region alone, as an image of its size: the same pixels the whole blur
// gives there. Only the image's pixels within the kernel's reach of the region are read.
QImage gaussianBlur(const QImage& image, double sigma, const QRect& region);
// The whole blur written over the image itself (made premultiplied ARGB): no second picture.
void blurInPlace(QImage& image, double sigma);

}  // namespace tessard::app
