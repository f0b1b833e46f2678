#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace tally::base {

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

// `instant` as "YYYY-MM-DDTHH:MM:SS.mmmZ": how the service writes the times
// it makes (a bonus, a claim, a redemption). Its year must be within 0000 to
// 9999, which milliseconds reach and the system clock's nanoseconds do not.
std::string isoText(Instant instant);
// The same for a reading of the system clock, cut to milliseconds.
std::string isoText(std::chrono::system_clock::time_point time);

}  // namespace tally::base
