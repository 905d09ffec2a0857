/*
 * Maps anonymous memory that starts on a 2 MB boundary, asks the kernel to back it with huge pages
 * and wraps it in a QImage whose cleanup function unmaps it; whatever does not qualify ends at the
 * plain QImage.
 */
#include "app/core/large_image.h"

#if defined(__linux__)
#include <sys/mman.h>

#include <cstddef>
#include <cstdint>
#endif

namespace tessard::app {

QImage largeImage(QSize pixels, QImage::Format format) {
#if defined(__linux__)
  constexpr size_t kPage = size_t(2) << 20;
  const int bits = QImage::toPixelFormat(format).bitsPerPixel();
  if (pixels.isValid() && !pixels.isEmpty() && bits > 0) {
    // Lines of 32-bit words, as QImage lays them out.
    const qsizetype line = ((qsizetype(pixels.width()) * bits + 31) / 32) * 4;
    const size_t bytes = size_t(line) * size_t(pixels.height());
    if (bytes >= kPage) {
      // 2560 x 1600 at 32 bits is 16,384,000 bytes: rounded up to 8 pages, with a ninth mapped for
      // the alignment.
      const size_t pages = (bytes + kPage - 1) / kPage * kPage;
      const size_t mapped = pages + kPage;  // room to start on a large page's boundary
      void* base = mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
      if (base != MAP_FAILED) {
        auto* start = reinterpret_cast<uchar*>(
            (reinterpret_cast<std::uintptr_t>(base) + kPage - 1) & ~std::uintptr_t(kPage - 1));
        madvise(start, pages, MADV_HUGEPAGE);  // a hint: refused, the pages are small ones
        // munmap needs the address and size of the whole mapping, not the aligned start, so both
        // travel with the image.
        struct Mapping {
          void* base;
          size_t size;
        };
        auto* mapping = new Mapping{base, mapped};
        QImage image(
            start, pixels.width(), pixels.height(), line, format,
            [](void* info) {
              auto* m = static_cast<Mapping*>(info);
              munmap(m->base, m->size);
              delete m;
            },
            mapping);
        if (!image.isNull()) return image;
        munmap(base, mapped);
        delete mapping;
      }
    }
  }
#endif
  return QImage(pixels, format);
}

}  // namespace tessard::app
