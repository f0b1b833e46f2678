#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tally::store {

// A point in time as read from a column declared date, datetime or timestamp:
// seconds since 1970-01-01 UTC, the nanoseconds within that second, and the
// zone offset the value was written with (0 for UTC).
struct TimePoint {
  std::int64_t seconds = 0;
  std::int32_t nanos = 0;
  std::int32_t offsetMinutes = 0;

  friend bool operator==(const TimePoint&, const TimePoint&) = default;
};

// Year 1, January 1, 00:00:00 UTC: what text that fits no layout reads as.
TimePoint zeroTime();

// An integer column value: seconds since 1970, or milliseconds when its
// magnitude exceeds 10^12.
TimePoint timeFromInteger(std::int64_t value);

// A text column value, after dropping one final "Z": date and time with
// fraction and zone offset, with fraction, with seconds, with minutes only, or
// the date alone, with a space or a "T" between date and time. Text that fits
// none of them gives zeroTime().
TimePoint timeFromText(std::string_view text);

// RFC 3339 with as many fractional-second digits as needed and the zone
// offset, "Z" for UTC: "2023-07-21T14:05:09.5+02:00".
std::string formatRfc3339(const TimePoint& time);

}  // namespace tally::store
