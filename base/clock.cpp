/*
 * Reads time from the steady clock, so changes to the wall clock do not disturb durations.
 */
#include "base/clock.h"

#include <thread>

namespace tessard {

Clock::time_point SystemClock::now() { return std::chrono::steady_clock::now(); }

void SystemClock::sleep(duration d) {
    if (d.count() > 0) std::this_thread::sleep_for(d);
}

Clock& system_clock() {
    static SystemClock clock;
    return clock;
}

} // namespace tessard
