#pragma once
// A picture of many megabytes that is written whole soon after it is made, such as a picture of
// the whole window. On Linux its memory is asked for in 2 MB pages: the first write to each fresh
// page of memory traps into the system, and for a window-sized picture at scale 2 (17 MB) those
// four thousand traps of small pages cost tens of milliseconds, under a hypervisor more. A few
// large pages cost a few. Elsewhere, for a small picture, or when the memory cannot be had so, it
// is a plain QImage. Either way it behaves as one, and its lines are as long as QImage's.
//
//   if (picture.size() != pixels) picture = largeImage(pixels, QImage::Format_RGB32);

#include <QImage>
#include <QSize>

namespace tessard::app {

QImage largeImage(QSize pixels, QImage::Format format);

}  // namespace tessard::app
