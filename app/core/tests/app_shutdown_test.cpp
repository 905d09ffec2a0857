/*
 * Exercises the process-wide list of shutdown hooks, the window close sequence that runs it, and
 * the final end of the process. The fixtures hand a virtual clock to the code under test as its
 * delay function, so waits of 80 ms and two seconds are checked to the millisecond without real
 * waiting. Hooks and steps write to one log, which the cases compare whole, so a wrong order, a
 * repeat and an extra entry all show. The last two cases use real time: one turns the Qt event
 * loop, the other ends a separate process.
 */
#include "app/core/app_shutdown.h"

#include "app/core/preferences.h"
#include "app/host/app_host.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>

#include <gtest/gtest.h>

#include <map>
#include <stdexcept>
#include <string>
#include <vector>

namespace tessard::app {
namespace {

using namespace std::chrono_literals;

// Timers on a virtual clock: advance() runs what falls due, in order of due time.
class VirtualClock {
 public:
  // The returned function keeps a pointer to this clock, so the clock must outlive everything that
  // may still schedule on it. Timers due at the same moment run in the order they were scheduled,
  // as a multimap keeps equal keys in insertion order.
  Delay delay() {
    return [this](std::chrono::milliseconds ms, std::function<void()> fn) {
      _pending.emplace(_now + ms, std::move(fn));
    };
  }
  // A callback may schedule more, and what then falls due within the same span runs too. With
  // advance(10s) from 0, a timer at 80 that schedules 2000 ms more sees the second one run at
  // 2080, because _now is set to the due time before each callback. A callback that keeps
  // rescheduling itself with no delay would never let this return.
  void advance(std::chrono::milliseconds by) {
    const auto until = _now + by;
    while (!_pending.empty() && _pending.begin()->first <= until) {
      // Taken out of the map before it runs, since the callback may add entries or call advance()
      // itself.
      auto node = _pending.extract(_pending.begin());
      _now = node.key();
      node.mapped()();
    }
    _now = until;
  }
  std::chrono::milliseconds now() const { return _now; }

 private:
  std::chrono::milliseconds _now{0};
  std::multimap<std::chrono::milliseconds, std::function<void()>> _pending;
};

class ShutdownHooks : public ::testing::Test {
 protected:
  void TearDown() override {
    // Leave the process-wide list empty for the next case.
    runShutdownHooks([] {}, clock.delay());
    // Passes the two-second limit, so a hook that never finishes is given up here. Hooks still
    // listed run after the test body's locals are gone; a case whose hooks capture locals must run
    // them itself.
    clock.advance(10s);
  }
  VirtualClock clock;
  std::vector<std::string> log;
};

TEST_F(ShutdownHooks, LastRegisteredStartsFirstAndNoneWaitsForAnother) {
  ShutdownDone doneA, doneB;
  registerShutdownHook([&](ShutdownDone d) { log.push_back("A"); doneA = d; });
  registerShutdownHook([&](ShutdownDone d) { log.push_back("B"); doneB = d; });
  bool completed = false;
  runShutdownHooks([&] { completed = true; }, clock.delay());
  EXPECT_EQ(log, (std::vector<std::string>{"B", "A"}));  // both started, neither finished
  doneB();
  EXPECT_FALSE(completed);
  doneA();
  EXPECT_TRUE(completed);
  // The clock was never advanced, so completion came from doneA() itself and not from the time
  // limit.
  EXPECT_EQ(clock.now(), 0ms);
}

TEST_F(ShutdownHooks, ThrowingHookCountsAsFinishedAndTheRestRun) {
  registerShutdownHook([&](ShutdownDone d) { log.push_back("A"); d(); });
  // Throws without calling its done; completion before any advance shows that the throw itself
  // ends the hook's turn.
  registerShutdownHook([&](ShutdownDone) -> void {
    log.push_back("B");
    throw std::runtime_error("boom");
  });
  registerShutdownHook([&](ShutdownDone d) {
    log.push_back("C");
    // Counted twice, these two calls plus B's throw would make three of three before A had
    // started.
    d();
    d();
  }); // done twice counts once
  int completed = 0;
  runShutdownHooks([&] { ++completed; }, clock.delay());
  EXPECT_EQ(log, (std::vector<std::string>{"C", "B", "A"}));
  EXPECT_EQ(completed, 1);
  // Goes past the two-second limit, whose timer must not complete the run a second time.
  clock.advance(3s);
  EXPECT_EQ(completed, 1);
}

TEST_F(ShutdownHooks, HookThatNeverEndsIsLeftAfterTwoSeconds) {
  ShutdownDone late;
  registerShutdownHook([&](ShutdownDone d) { late = d; });
  int completed = 0;
  runShutdownHooks([&] { ++completed; }, clock.delay());
  clock.advance(1999ms);
  EXPECT_EQ(completed, 0);
  clock.advance(1ms);
  EXPECT_EQ(completed, 1);
  late();  // finishing after the limit changes nothing
  EXPECT_EQ(completed, 1);
}

TEST_F(ShutdownHooks, ListIsTakenOutAndHooksRegisteredMeanwhileStay) {
  registerShutdownHook([&](ShutdownDone d) {
    log.push_back("first");
    // Registered while the list is being run. It reaches the log through the fixture, not through
    // the outer hook's frame, so it can safely run later.
    registerShutdownHook([&](ShutdownDone d2) { log.push_back("later"); d2(); });
    d();
  });
  bool completed = false;
  runShutdownHooks([&] { completed = true; }, clock.delay());
  EXPECT_TRUE(completed);
  EXPECT_EQ(log, (std::vector<std::string>{"first"}));
  runShutdownHooks([] {}, clock.delay());
  EXPECT_EQ(log, (std::vector<std::string>{"first", "later"}));
}

TEST_F(ShutdownHooks, UnregisterRemovesOnlyThatHook) {
  const auto a = registerShutdownHook([&](ShutdownDone d) { log.push_back("A"); d(); });
  const auto b = registerShutdownHook([&](ShutdownDone d) { log.push_back("B"); d(); });
  unregisterShutdownHook(b);
  unregisterShutdownHook(b);   // again: nothing
  unregisterShutdownHook(0);   // never a handle
  EXPECT_NE(a, b);
  runShutdownHooks([] {}, clock.delay());
  EXPECT_EQ(log, (std::vector<std::string>{"A"}));
}

// The close sequence with its window and process end recorded.
class CloseSequenceTest : public ShutdownHooks {
 protected:
  // The exit step is only logged, so the test process goes on. Sequence and hooks share one clock,
  // so their waits add up in the logged times.
  std::unique_ptr<CloseSequence> make() {
    return std::make_unique<CloseSequence>(
        CloseSequence::Steps{
            [this] { log.push_back("closing@" + at()); },
            [this] { log.push_back("destroy@" + at()); },
            [this](int code) { log.push_back("exit" + std::to_string(code) + "@" + at()); }},
        clock.delay());
  }
  std::string at() const { return std::to_string(clock.now().count()); }
};

TEST_F(CloseSequenceTest, WithoutHooksWindowGoesAfterEightyMilliseconds) {
  auto seq = make();
  seq->onWindowClose();
  EXPECT_TRUE(seq->closing());
  clock.advance(79ms);
  EXPECT_EQ(log, (std::vector<std::string>{"closing@0"}));
  clock.advance(1ms);
  EXPECT_EQ(log, (std::vector<std::string>{"closing@0", "destroy@80", "exit0@80"}));
}

TEST_F(CloseSequenceTest, RunsOnceWhenClosedTwice) {
  registerShutdownHook([this](ShutdownDone d) { log.push_back("hook@" + at()); d(); });
  auto seq = make();
  seq->onWindowClose();
  // Falls inside the 80 ms wait: had the second close restarted it, the hook would be logged at
  // 90. The third close, at 5010, comes after the exit.
  clock.advance(10ms);
  seq->onWindowClose();
  clock.advance(5s);
  seq->onWindowClose();
  clock.advance(5s);
  EXPECT_EQ(log, (std::vector<std::string>{"closing@0", "hook@80", "destroy@80", "exit0@80"}));
}

TEST_F(CloseSequenceTest, HookThatNeverEndsHoldsTheExitTwoSeconds) {
  registerShutdownHook([this](ShutdownDone) { log.push_back("hook@" + at()); });
  auto seq = make();
  seq->onWindowClose();
  clock.advance(10s);
  // 80 ms of waiting plus the hook's limit of 2000 gives 2080.
  EXPECT_EQ(log, (std::vector<std::string>{"closing@0", "hook@80", "destroy@2080", "exit0@2080"}));
}

TEST_F(CloseSequenceTest, OnlyHookUnregisteredRunsNone) {
  const auto h = registerShutdownHook([this](ShutdownDone d) { log.push_back("hook"); d(); });
  unregisterShutdownHook(h);
  auto seq = make();
  seq->onWindowClose();
  clock.advance(1s);
  EXPECT_EQ(log, (std::vector<std::string>{"closing@0", "destroy@80", "exit0@80"}));
}

// Only the prevent flag and the close listener have an effect; requestClose() plays the user
// closing the window.
class CloseListeningWindowManager : public host::WindowManager {
 public:
  std::function<void()> listener;
  bool prevent = false;
  void setContent(QWidget*) override {}
  void waitUntilReadyToShow(std::function<void()> then) override { then(); }
  void setTitleBarHidden(bool) override {}
  bool isFullScreen() const override { return false; }
  void setFullScreen(bool) override {}
  bool isMaximized() const override { return false; }
  void maximize() override {}
  void unmaximize() override {}
  bool isMinimized() const override { return false; }
  void minimize() override {}
  void restore() override {}
  QSize size() const override { return {}; }
  void setSize(QSize) override {}
  void setPosition(QPoint) override {}
  void setMinimumSize(QSize, qreal) override {}
  void setTitle(const QString&) override {}
  void show() override {}
  void focus() override {}
  void startMove() override {}
  void startResize(Qt::Edges) override {}
  void setPreventClose(bool on) override { prevent = on; }
  void setCloseListener(std::function<void()> l) override { listener = std::move(l); }
  void requestClose() override {
    if (listener) listener();
  }
  void destroy() override {}
};

TEST_F(CloseSequenceTest, AttachPreventsCloseAndTakesTheCloseEvent) {
  // Declared outside the block so that it outlives the sequence, whose end has to clear the
  // listener here.
  CloseListeningWindowManager wm;
  {
    auto seq = make();
    seq->attach(&wm);
    EXPECT_TRUE(wm.prevent);
    wm.requestClose();
    EXPECT_TRUE(seq->closing());
  }
  EXPECT_FALSE(wm.listener);  // a sequence that is gone is no longer called
}

TEST(CloseSequenceRealTimers, EndsAfterTheHooksOnTheEventLoop) {
  bool ended = false;
  registerShutdownHook([](ShutdownDone d) { QTimer::singleShot(20, d); });
  // No delay function is given, so real timers run, and the first two steps are left empty.
  CloseSequence seq({{}, {}, [&](int code) { ended = code == 0; }});
  seq.onWindowClose();
  QDeadlineTimer deadline(10s);
  while (!ended && !deadline.hasExpired())
    QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
  EXPECT_TRUE(ended);
}

// Ending the process: a child on a stdin pipe outlives the app and ends on the end of its input;
// a preference written just before the end is on disk.
TEST(EndProcess, ChildEndsOnItsOwnAndPreferenceSurvives) {
  QTemporaryDir dir;
  const QString marker = QDir(dir.path()).filePath("child-ended");
  const QString pidFile = QDir(dir.path()).filePath("child-pid");
  // A 42 left by an earlier run would otherwise pass the last check.
  removePreference("test.lastWrite");
  // The statement runs in a process of its own, so its results can only be seen through files and
  // the stored preference.
  EXPECT_EXIT(
      {
        // Static: exit() would run its destructor, which kills the child.
        static QProcess* child = nullptr;
        static QProcess process;
        child = &process;
        child->setProgram("/bin/sh");
        child->setArguments(
            {"-c", QString("echo $$ > '%1'; cat > /dev/null; touch '%2'").arg(pidFile, marker)});
        child->start();
        child->waitForStarted(10000);
        QDeadlineTimer until(10s);
        while (!QFile::exists(pidFile) && !until.hasExpired()) QThread::msleep(5);
        writePreference("test.lastWrite", 42);
        endProcess(0);
      },
      ::testing::ExitedWithCode(0), "");
  // The app's process may be gone before the shell has seen its input end and touched the marker,
  // hence the wait.
  QDeadlineTimer deadline(20s);
  while (!QFile::exists(marker) && !deadline.hasExpired()) QThread::msleep(10);
  EXPECT_TRUE(QFile::exists(marker)) << "the child did not end on the end of its input";
  EXPECT_EQ(readPreference("test.lastWrite").toInt(), 42);
}

}  // namespace
}  // namespace tessard::app
