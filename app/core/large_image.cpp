#include "app/core/large_image.h"

#include <cstdint>
#include <cstdlib>
#include <new>

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace tessard::app {

namespace {

constexpr size_t kLargePage = size_t(2) << 20;

// Zeroed memory in large pages, or null when it is small or cannot be had so.
std::shared_ptr<void> mapLarge(size_t bytes) {
#if defined(__linux__)
  if (bytes < kLargePage) return nullptr;
  const size_t pages = (bytes + kLargePage - 1) / kLargePage * kLargePage;
  const size_t mapped = pages + kLargePage;  // room to start on a large page's boundary
  void* base = mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (base == MAP_FAILED) return nullptr;
  auto* start = reinterpret_cast<void*>(
      (reinterpret_cast<std::uintptr_t>(base) + kLargePage - 1) & ~std::uintptr_t(kLargePage - 1));
  madvise(start, pages, MADV_HUGEPAGE);  // a hint: refused, the pages are small ones
  return std::shared_ptr<void>(start, [base, mapped](void*) { munmap(base, mapped); });
#else
  (void)bytes;
  return nullptr;
#endif
}

}  // namespace

std::shared_ptr<void> largeZeroed(size_t bytes) {
  if (std::shared_ptr<void> large = mapLarge(bytes)) return large;
  void* plain = std::calloc(bytes ? bytes : 1, 1);
  if (!plain) throw std::bad_alloc();
  return std::shared_ptr<void>(plain, std::free);
}

QImage largeImage(QSize pixels, QImage::Format format) {
  const int bits = QImage::toPixelFormat(format).bitsPerPixel();
  if (pixels.isValid() && !pixels.isEmpty() && bits > 0) {
    // Lines of 32-bit words, as QImage lays them out.
    const qsizetype line = ((qsizetype(pixels.width()) * bits + 31) / 32) * 4;
    if (std::shared_ptr<void> memory = mapLarge(size_t(line) * size_t(pixels.height()))) {
      auto* held = new std::shared_ptr<void>(memory);
      QImage image(
          static_cast<uchar*>(memory.get()), pixels.width(), pixels.height(), line, format,
          [](void* info) { delete static_cast<std::shared_ptr<void>*>(info); }, held);
      if (!image.isNull()) return image;
      delete held;
    }
  }
  return QImage(pixels, format);
}

}  // namespace tessard::app
