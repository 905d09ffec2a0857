#pragma once
// Faults in a block of memory on a thread of its own: a fresh backing store is fresh memory, and
// its first paint would otherwise take one page fault per 4 KB on the painting thread (4 MB at the
// app's window size, 17 MB at scale 2: tens of milliseconds before the first frame).
//
//   PageWarmer warmer;
//   warmer.start(bits, bytes);   // while the window's content is built
//   warmer.finish();             // before that memory is painted into, resized or freed
//
// The memory keeps its bytes: each page is written with the one it holds.

#include <cstddef>
#include <thread>

namespace tessard::runner {

class PageWarmer {
 public:
  PageWarmer() = default;
  PageWarmer(const PageWarmer&) = delete;
  PageWarmer& operator=(const PageWarmer&) = delete;
  ~PageWarmer() { finish(); }

  // Starts on [data, data + bytes), after finishing an earlier start.
  void start(unsigned char* data, std::size_t bytes);
  // Waits until the pages are in; at once when none are being faulted in.
  void finish();

 private:
  std::thread _thread;
};

}  // namespace tessard::runner
