#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace tally::api {

// An instant in milliseconds of UTC.
using Instant = std::chrono::sys_time<std::chrono::milliseconds>;

// The instant that an ISO 8601 date or time (the forms canonicalTime takes)
// stands for; nothing for anything else.
std::optional<Instant> parseInstant(std::string_view text);

// An ISO 8601 date or time, one of
//   YYYY-MM-DD
//   YYYY-MM-DDTHH:MM[:SS[.fraction]][Z|+hh:mm|-hh:mm]
// as the instant in UTC, written as "YYYY-MM-DDTHH:MM:SS.mmmZ" (the form a
// browser's toISOString writes, so that times in that form compare as text
// in time order). A date is its midnight, a time without an offset is taken
// as UTC, and a fraction is cut to milliseconds. Gives nothing for anything
// else, including an impossible date or time of day and an instant whose
// year falls outside 0000 to 9999.
std::optional<std::string> canonicalTime(std::string_view text);

// `instant` as "YYYY-MM-DDTHH:MM:SS.mmmZ"; its year must be within 0000 to 9999.
std::string isoTextOf(Instant instant);

// `time` cut to milliseconds, as "YYYY-MM-DDTHH:MM:SS.mmmZ": how the service
// writes the times it makes (a bonus, a claim, a redemption) and the instants
// it parsed. Its year must be within 0000 to 9999. Any precision is taken as
// it is: a clock's nanoseconds reach only the years 1678 to 2262, so a parsed
// instant must never pass through them.
template <class Duration>
std::string isoText(std::chrono::sys_time<Duration> time) {
  return isoTextOf(std::chrono::floor<std::chrono::milliseconds>(time));
}

}  // namespace tally::api
