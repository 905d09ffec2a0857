#pragma once
// The app's one orderly way out. Closing the window only raises the close event; the
// CloseSequence then turns animations off, waits 80 ms, runs the shutdown hooks (at most 2 s),
// destroys the window and ends the process with 0.
//
// Use from the root view's state, once, when it is set up:
//   _close = std::make_unique<CloseSequence>(CloseSequence::Steps{
//       [this] { _closing = true; update(); }, [wm] { wm->destroy(); }});
//   _close->attach(wm);   // close prevention on, close events to the sequence

#include <chrono>
#include <cstdint>
#include <functional>

namespace tessard::host {
class WindowManager;
}

namespace tessard::app {

// A hook is an asynchronous operation: it calls `done` once when it has finished.
using ShutdownDone = std::function<void()>;
using ShutdownHook = std::function<void(ShutdownDone done)>;
using ShutdownHookHandle = std::uint64_t;  // never 0

// A one-shot timer: runs the function once after the delay, on the UI event loop. Tests pass
// their own to run the 80 ms and 2 s limits on a virtual clock.
using Delay = std::function<void(std::chrono::milliseconds, std::function<void()>)>;
Delay realDelay();

inline constexpr std::chrono::milliseconds kShutdownHookLimit{2000};
inline constexpr std::chrono::milliseconds kCloseSettleDelay{80};

// Appends a hook; the handle removes it again.
ShutdownHookHandle registerShutdownHook(ShutdownHook hook);
// Removes the hook registered under `handle`; nothing happens when there is none.
void unregisterShutdownHook(ShutdownHookHandle handle);

// Takes the hooks out of the list (last registered first), starts every one before waiting for
// any, and calls `completed` once all have finished or the 2 s limit has passed, whichever comes
// first. A hook that throws counts as finished. Hooks registered meanwhile stay for a later run.
void runShutdownHooks(std::function<void()> completed, Delay delay = {});

// Flushes the standard streams and ends the process at once, without static destructors (they
// would kill the service child, which ends on its own when its standard input closes).
[[noreturn]] void endProcess(int code);

class CloseSequence {
 public:
  struct Steps {
    std::function<void()> setClosing; // the root's closing flag: animations and ticking views off
    std::function<void()> destroyWindow;  // through the window manager
    std::function<void(int)> endProcess;  // empty: tessard::app::endProcess
  };
  explicit CloseSequence(Steps steps, Delay delay = {});
  ~CloseSequence();
  CloseSequence(const CloseSequence&) = delete;
  CloseSequence& operator=(const CloseSequence&) = delete;

  // Switches close prevention on and makes the window's close event run this sequence.
  void attach(host::WindowManager* windowManager);
  // The handler of the close event: runs the sequence once, later calls do nothing.
  void onWindowClose();
  bool closing() const { return _closing; }

 private:
  Steps _steps;
  Delay _delay;
  bool _closing = false;
  host::WindowManager* _windowManager = nullptr;
};

}  // namespace tessard::app
