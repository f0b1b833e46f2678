#pragma once

#include "store/argument.hpp"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tally::api {

// Which completions a list or a total covers, from the query parameters
// "uid" (one user), "from" (times at or after it) and "to" (times before it).
struct HistoryFilter {
  std::optional<std::int64_t> uid;
  std::optional<std::string> from;  // in the form canonicalTime gives
  std::optional<std::string> to;

  bool empty() const noexcept { return !uid && !from && !to; }
};

// Reads the filter from a raw query string. Other parameters are ignored,
// malformed escapes in them included, so a client that adds its own (say, to
// defeat a cache) is not refused. Gives nothing when "uid", "from" or "to"
// (after percent-decoding their names) has a malformed escape, occurs twice
// or holds what it may not: "uid" a decimal integer of 64 bits, "from" and
// "to" a time that canonicalTime accepts.
std::optional<HistoryFilter> parseHistoryFilter(std::string_view query);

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

// One SQL condition with its one "?" argument. The argument may point into
// the filter it came from, which must outlive it.
struct Condition {
  std::string sql;
  store::Argument argument;
};

// The filter's bounds as conditions on the text column `column`.
std::vector<Condition> timeConditions(const HistoryFilter& filter, std::string_view column);

// The filter's user as a condition on the integer column `column`, when it names one.
std::vector<Condition> userConditions(const HistoryFilter& filter, std::string_view column);

// Appends `conditions` to `sql` and their arguments to `arguments`: the first
// after `keyword` (" WHERE " or " AND "), each later one after " AND ".
void appendConditions(std::string& sql, std::vector<store::Argument>& arguments, std::string_view keyword,
                      const std::vector<Condition>& conditions);

}  // namespace tally::api
