// Small timing helpers shared by the link tests. Time bounds in tests are
// generous on purpose: they catch a read that waits for nothing or never
// ends, not a slow machine.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace test_clock {

using Clock = std::chrono::steady_clock;

inline long ElapsedMs(Clock::time_point start)
{
    return static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

// Polls `condition` until it holds or `ms` have passed; true when it held.
inline bool WaitFor(const std::function<bool()>& condition, int ms = 2000)
{
    auto end = Clock::now() + std::chrono::milliseconds(ms);
    while (!condition()) {
        if (Clock::now() >= end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

}  // namespace test_clock
