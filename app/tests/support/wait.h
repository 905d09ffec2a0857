#pragma once
// GoogleTest forms of QtTest's waiting checks. QtTest's own QTRY_* macros only log a failure to
// QtTest's logger and return, which GoogleTest would count as a pass. These wait on the event loop
// for the condition (5 s unless given) and record a GoogleTest failure when it never holds.
// Like QTRY_*, they leave the enclosing (void) function on a failure.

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
