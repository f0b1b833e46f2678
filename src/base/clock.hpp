#pragma once

#include <chrono>
#include <functional>

namespace tally::base {

// The clock that session and login-failure times are measured by. Tests
// pass their own to move time on.
using Clock = std::function<std::chrono::steady_clock::time_point()>;
std::chrono::steady_clock::time_point steadyNow();

// The calendar clock, for times that a browser keeps (a device cookie's
// expiry) and so must mean the same after the process's own clock restarts.
using WallClock = std::function<std::chrono::system_clock::time_point()>;
std::chrono::system_clock::time_point systemNow();

}  // namespace tally::base
