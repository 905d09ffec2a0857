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
  // One call faults every page in writable, far quicker than a fault per page (an older kernel
  // lacks it: EINVAL). Each page is then written with the byte it holds all the same: under a
  // hypervisor that keeps page tables of its own, the first write through the program's mapping
  // still costs a trap per page (5 us each, 20 ms at scale 2 in the first paint) that the call
  // does not take.
  if (::madvise(reinterpret_cast<void*>(first), last - first, MADV_POPULATE_WRITE) != 0 &&
      errno != EINVAL)
    return;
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
