#include "runner/page_warmer.h"

#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#ifndef MADV_POPULATE_WRITE
#define MADV_POPULATE_WRITE 23  // Linux 5.14
#endif

namespace tessard::runner {

namespace {

void warm(unsigned char* data, std::size_t bytes) {
  const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  const auto begin = reinterpret_cast<std::uintptr_t>(data);
  // Whole pages inside the block only: the partial ones at its ends are the block's neighbours'.
  const std::uintptr_t first = (begin + page - 1) / page * page;
  const std::uintptr_t last = (begin + bytes) / page * page;
  if (last <= first) return;
  // One call that faults every page in writable without touching a byte.
  if (::madvise(reinterpret_cast<void*>(first), last - first, MADV_POPULATE_WRITE) == 0) return;
  if (errno != EINVAL) return;
  // An older kernel: each page written with the byte it holds.
  for (std::uintptr_t at = first; at < last; at += page) {
    auto* p = reinterpret_cast<volatile unsigned char*>(at);
    *p = *p;
  }
}

}  // namespace

void PageWarmer::start(unsigned char* data, std::size_t bytes) {
  finish();
  if (!data || bytes == 0) return;
  _thread = std::thread([data, bytes] {
    ::pthread_setname_np(::pthread_self(), "page warmer");
    warm(data, bytes);
  });
}

void PageWarmer::finish() {
  if (_thread.joinable()) _thread.join();
}

}  // namespace tessard::runner
