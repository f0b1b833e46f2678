#pragma once

#include <string_view>

// The statements and statement pieces of the totals (leaderboard, series,
// kept totals). Most of them are built at run time from these pieces and
// the filter's conditions (ledger/filter_conditions.hpp); which rows the
// kept totals count is in plain_rows.hpp.
namespace tally::api::totals_sql {

// Whether any uid has a row that history_totals leaves to the reader.
inline constexpr std::string_view kAnyOddTotal =
    "SELECT EXISTS (SELECT 1 FROM history_totals WHERE odd != 0)";

// Each user's completions counted by amount, joined to the users so that a
// user with nothing in the period still gets a row. The filter's conditions
// go between the head and the tail; "+" keeps the grouping from choosing
// history_by_user_time, which would read every row, so that a period is
// read from history_by_time.
inline constexpr std::string_view kAmountGroupsHead =
    "SELECT users.uid, users.name, COALESCE(counted.points, 0), COALESCE(counted.times, 0) FROM users "
    "LEFT JOIN (SELECT uid, pointsGained AS points, COUNT(pointsGained) AS times FROM history";
inline constexpr std::string_view kAmountGroupsTail =
    " GROUP BY +uid, +pointsGained) AS counted ON counted.uid = users.uid";

// The users alone, each as a group of no completion.
inline constexpr std::string_view kUsersAsGroups = "SELECT uid, name, 0, 0 FROM users";

// Each user's all-time total from history_totals, as one group.
inline constexpr std::string_view kKeptTotalsAsGroups =
    "SELECT users.uid, users.name, COALESCE(kept.points, 0), 1 FROM users "
    "LEFT JOIN history_totals AS kept ON kept.uid = users.uid";

inline constexpr std::string_view kByUsersUid = " ORDER BY users.uid";
inline constexpr std::string_view kByUid = " ORDER BY uid";

inline constexpr std::string_view kDeactivatedPeople = "SELECT uid FROM person_settings WHERE active = 0";

// The series' span of rows, each followed by the span's conditions.
inline constexpr std::string_view kSpanTimes = "SELECT time FROM history";
inline constexpr std::string_view kSpanEarliest = "SELECT COALESCE(MIN(time), '') FROM history";
inline constexpr std::string_view kSpanLatest = "SELECT COALESCE(MAX(time), '') FROM history";
inline constexpr std::string_view kSpanRows = "SELECT time, uid, pointsGained FROM history";
// Time texts that start with a digit, as every ISO time does: numbers sort
// before any text in SQLite, blobs after it.
inline constexpr std::string_view kTimeFromDigits = "time >= ?";
inline constexpr std::string_view kTimeBelowColon = "time < ?";

// The pieces of a period (bucket_reads.cpp): each source as (key, uid,
// points, times), then its bounds.
inline constexpr std::string_view kHourBuckets = "SELECT hour, uid, points, times FROM history_hours";
inline constexpr std::string_view kDayBuckets = "SELECT day, uid, points, times FROM history_days";
inline constexpr std::string_view kPieceRows = "SELECT time, uid, pointsGained, 1 FROM history";
// A bucket whose rows have all gone keeps a line of times 0.
inline constexpr std::string_view kNonEmptyBucket = "times != 0";

// Whether a row aside (plain_rows.hpp) lies in the filter's period: the
// condition and the filter's go between head and tail.
inline constexpr std::string_view kAnyAsideHead = "SELECT EXISTS (SELECT 1 FROM history WHERE ";
inline constexpr std::string_view kAnyAsideTail = ")";

}  // namespace tally::api::totals_sql
