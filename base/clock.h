// Monotonic time and sleep, behind an interface so that time limits can run on a virtual clock
// in tests (daemon/tests/support/fake_clock.h).
#pragma once

#include <chrono>

namespace tessard {

class Clock {
public:
    using time_point = std::chrono::steady_clock::time_point;
    using duration = std::chrono::steady_clock::duration;

    virtual ~Clock() = default;
    virtual time_point now() = 0;
    virtual void sleep(duration d) = 0;
};

// std::chrono::steady_clock and std::this_thread::sleep_for.
class SystemClock final : public Clock {
public:
    time_point now() override;
    void sleep(duration d) override;
};

// A process-wide SystemClock.
Clock& system_clock();

} // namespace tessard
