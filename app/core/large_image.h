#pragma once
// Pictures and scratch memory of many megabytes that are written whole soon after they are made,
// such as a picture of the whole window. On Linux their memory is asked for in 2 MB pages: the
// first write to each fresh page of memory traps into the system, and for a window-sized picture
// at scale 2 (17 MB) those four thousand traps of small pages cost tens of milliseconds, under a
// hypervisor more. A few large pages cost a few. Elsewhere, for less than 2 MB, or when the memory
// cannot be had so, it is plain memory. A picture behaves as a QImage, its lines as long as
// QImage's.
//
//   if (picture.size() != pixels) picture = largeImage(pixels, QImage::Format_RGB32);
//   std::shared_ptr<void> scratch = largeZeroed(rows * columns * sizeof(float));

#include <QImage>
#include <QSize>

#include <cstddef>
#include <memory>

namespace tessard::app {

QImage largeImage(QSize pixels, QImage::Format format);

// `bytes` of memory, all zero, freed with the last holder.
std::shared_ptr<void> largeZeroed(size_t bytes);

}  // namespace tessard::app
