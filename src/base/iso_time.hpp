#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tally::base {

// An instant in milliseconds of UTC.
using Instant = std::chrono::sys_time<std::chrono::milliseconds>;

// The fields of an ISO 8601 date or date and time as written: the time of
// day is the one at `offsetMinutes` east of UTC.
struct IsoFields {
  int year = 0;
  int month = 1;
  int day = 1;
  int hour = 0;
  int minute = 0;
  int second = 0;
  std::int32_t nanos = 0;          // within the second
  std::int32_t offsetMinutes = 0;  // 0 for "Z" and for no offset
};

// Which of the grammar's variants a reader takes (see parseIsoFields).
struct IsoForms {
  std::string_view separators = "T";  // each character may stand between date and time
  bool zulu = true;                   // "Z" as an offset
  bool offsetAfterMinutes = true;     // an offset after HH:MM without seconds
};

// Reads an ISO 8601 date or time in the grammar
//   YYYY-MM-DD
//   YYYY-MM-DD<separator>HH:MM[:SS[.fraction]][offset]
// where a fraction has 1 to 9 digits and an offset is +hh:mm, -hh:mm or,
// where `forms` allows, Z. Gives nothing for anything else, including an
// impossible date, hour (24 and above), minute or second (60 and above).
// The one reader of instants in text: canonicalTime's and the store's
// column values' forms are variants of it.
std::optional<IsoFields> parseIsoFields(std::string_view text, IsoForms forms = {});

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
