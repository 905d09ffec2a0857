#pragma once
// GoogleTest forms of QtTest's waiting checks. QtTest's own QTRY_* macros only log a failure to
// QtTest's logger and return, which GoogleTest would count as a pass. These wait on the event loop
// for the condition (5 s unless given) and record a GoogleTest failure when it never holds.
// Like QTRY_*, they leave the enclosing (void) function on a failure.
// test::pump() runs what is already posted, for a test that waits for nothing in particular.

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTest>

#include <gtest/gtest.h>

#define WAIT_VERIFY_WITH_TIMEOUT(expr, timeoutMs)                                    \
  do {                                                                               \
    if (!QTest::qWaitFor([&]() -> bool { return static_cast<bool>(expr); }, (timeoutMs))) { \
      ADD_FAILURE() << "timed out after " << (timeoutMs) << " ms waiting for: " #expr;     \
      return;                                                                        \
    }                                                                                \
  } while (0)

#define WAIT_VERIFY(expr) WAIT_VERIFY_WITH_TIMEOUT(expr, 5000)

#define WAIT_COMPARE_WITH_TIMEOUT(actual, expected, timeoutMs)                          \
  do {                                                                                  \
    if (!QTest::qWaitFor([&]() -> bool { return (actual) == (expected); }, (timeoutMs))) { \
      EXPECT_TRUE((actual) == (expected))                                               \
          << "timed out after " << (timeoutMs) << " ms waiting for: " #actual " == " #expected; \
      return;                                                                           \
    }                                                                                   \
  } while (0)

#define WAIT_COMPARE(actual, expected) WAIT_COMPARE_WITH_TIMEOUT(actual, expected, 5000)

namespace tessard::app::test {

// A few passes of the event loop: the queued replies of the fake connection and what they post in
// turn are delivered.
inline void pump(int passes = 5) {
  for (int i = 0; i < passes; ++i) QCoreApplication::processEvents();
}

// Runs the event loop (in steps of up to 20 ms) until `done` holds; false when the deadline passes
// first.
template <typename F>
bool waitUntil(F done, int timeoutMs = 10000) {
  QElapsedTimer clock;
  clock.start();
  while (!done()) {
    if (clock.elapsed() > timeoutMs) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  }
  return true;
}

}  // namespace tessard::app::test
