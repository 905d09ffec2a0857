/*
 * Keeps a process-wide list of shutdown hooks and leads a window close through it to the end of
 * the process. A close event reaches onWindowClose(), which waits out the settle delay and then
 * has runShutdownHooks() start the hooks. Those count down in a shared state, and either the last
 * one or the time limit triggers the final steps. Both waits use the same Delay, so a virtual
 * clock can drive the whole path.
 */
#include "app/core/app_shutdown.h"

#include "app/host/app_host.h"

#include <QCoreApplication>
#include <QTimer>

#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <memory>
#include <utility>
#include <vector>

namespace tessard::app {

namespace {

struct Entry {
  ShutdownHookHandle handle;
  ShutdownHook hook;
};

// Process-wide, touched only on the UI thread.
std::vector<Entry>& hooks() {
  // Allocated once and never deleted, so no static destructor tears the hooks down at exit.
  static auto* list = new std::vector<Entry>;
  return *list;
}
ShutdownHookHandle g_nextHandle = 1;

}  // namespace

Delay realDelay() {
  return [](std::chrono::milliseconds ms, std::function<void()> fn) {
    QTimer::singleShot(ms, Qt::PreciseTimer, QCoreApplication::instance(), std::move(fn));
  };
}

ShutdownHookHandle registerShutdownHook(ShutdownHook hook) {
  const ShutdownHookHandle handle = g_nextHandle++;
  hooks().push_back({handle, std::move(hook)});
  return handle;
}

void unregisterShutdownHook(ShutdownHookHandle handle) {
  auto& list = hooks();
  for (auto it = list.begin(); it != list.end(); ++it) {
    if (it->handle == handle) {
      list.erase(it);
      return;
    }
  }
}

void runShutdownHooks(std::function<void()> completed, Delay delay) {
  if (!delay) delay = realDelay();
  std::vector<Entry> run(hooks().rbegin(), hooks().rend());
  hooks().clear();

  struct State {
    // Neither the count nor the flag is locked or atomic, so hooks must call `done` on the UI
    // thread.
    std::size_t pending = 0;
    bool finished = false;
    std::function<void()> completed;
    void finish() {
      if (finished) return;
      finished = true;
      if (auto c = std::move(completed)) c();
    }
  };
  auto state = std::make_shared<State>();
  state->completed = std::move(completed);
  // Set to the full number before any hook starts: with three hooks, a first one that finishes at
  // once leaves 2, not 0.
  state->pending = run.size();
  if (run.empty()) {
    state->finish();
    return;
  }
  delay(kShutdownHookLimit, [state] { state->finish(); });
  for (auto& entry : run) {
    // One flag per hook, so a second `done` from the same hook, or a throw after `done`, can't use
    // up another hook's count.
    auto once = std::make_shared<bool>(false);
    ShutdownDone done = [state, once] {
      if (*once) return;
      *once = true;
      if (--state->pending == 0) state->finish();
    };
    try {
      entry.hook(done);
    } catch (...) {
      done();
    }
  }
}

void endProcess(int code) {
  std::cout.flush();
  std::cerr.flush();
  std::fflush(stdout);
  std::fflush(stderr);
  ::_exit(code);
}

CloseSequence::CloseSequence(Steps steps, Delay delay)
    : _steps(std::move(steps)), _delay(std::move(delay)) {
  if (!_delay) _delay = realDelay();
  // The close path calls endProcess without checking it, unlike the other two steps, so it must
  // never stay empty.
  if (!_steps.endProcess) _steps.endProcess = [](int code) { endProcess(code); };
}

CloseSequence::~CloseSequence() {
  // The listener captures `this`, so it must not outlive this object.
  if (_windowManager) _windowManager->setCloseListener({});
}

void CloseSequence::attach(host::WindowManager* windowManager) {
  _windowManager = windowManager;
  if (!windowManager) return;
  windowManager->setCloseListener([this] { onWindowClose(); });
  windowManager->setPreventClose(true);
}

void CloseSequence::onWindowClose() {
  if (_closing) return;
  _closing = true;
  if (_steps.setClosing) _steps.setClosing();
  // The steps are copied: destroying the window may delete the root that owns this object.
  Steps steps = _steps;
  Delay delay = _delay;
  _delay(kCloseSettleDelay, [steps, delay] {
    runShutdownHooks(
        [steps] {
          if (steps.destroyWindow) steps.destroyWindow();
          steps.endProcess(0);
        },
        delay);
  });
}

}  // namespace tessard::app
