// The service side's one fake clock: time moves only when told, and sleep(d) moves it by d at
// once. Safe to read and advance from several threads.
#pragma once

#include "base/clock.h"

#include <atomic>
#include <chrono>
#include <functional>

namespace tessard::testing {

class ManualClock final : public Clock {
public:
    explicit ManualClock(time_point start = time_point{} + std::chrono::hours(1)) : start_(start) {}

    time_point now() override { return start_ + duration(offset_.load()); }
    void sleep(duration d) override {
        advance(d);
        sleeps_.fetch_add(1);
        if (on_sleep) on_sleep(d);
    }
    void advance(duration d) {
        if (d.count() > 0) offset_.fetch_add(d.count());
    }
    // Time passed since construction.
    duration elapsed() const { return duration(offset_.load()); }
    // How many times sleep() was called.
    int sleeps() const { return sleeps_.load(); }

    // Runs after each sleep has moved the clock, on the sleeping thread: what the test lets happen
    // meanwhile (remove an obstacle, give another thread a moment of real time). Set it before the
    // clock is shared.
    std::function<void(duration)> on_sleep;

private:
    time_point start_;
    std::atomic<duration::rep> offset_{0};
    std::atomic<int> sleeps_{0};
};

} // namespace tessard::testing
