/*
 * Reads the standard monotonic and calendar clocks through functions that fit Clock and WallClock.
 */
#include "base/clock.hpp"

namespace tally::base {

std::chrono::steady_clock::time_point steadyNow() { return std::chrono::steady_clock::now(); }

std::chrono::system_clock::time_point systemNow() { return std::chrono::system_clock::now(); }

}  // namespace tally::base
