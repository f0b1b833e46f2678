#pragma once

#include "base/clock.hpp"

#include <chrono>
#include <utility>

namespace tally::testing {

// A calendar clock that reads `steady` and takes its readings for calendar
// times, so that a test which moves a steady clock moves the calendar too.
inline base::WallClock wallClockOf(base::Clock steady) {
  return [steady = std::move(steady)] {
    return std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(steady().time_since_epoch()));
  };
}

}  // namespace tally::testing
