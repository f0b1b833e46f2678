#pragma once

#include "base/joined_text.hpp"

#include <string_view>

namespace tally::api {

// Which rows of history the kept totals count: the conditions on
// history's own columns that database/migrations/0005-history-scale.sql
// and 0006-history-buckets.sql write out in their triggers (on NEW and OLD
// rows, where no shared view or condition can reach) and their index
// history_aside. Every C++ reader takes them from here; a test classifies a
// table of rows by the triggers and by these conditions and finds them alike.

// Points that history_totals adds up: integers within -1,000,000,000 to
// 1,000,000,000, so that no sum of the rows a file can hold leaves 64 bits.
// A row with any other points is "odd" there.
inline constexpr std::string_view kPlainPoints =
    "typeof(pointsGained) = 'integer' AND pointsGained BETWEEN -1000000000 AND 1000000000";

// A uid that the hour and day totals can key.
inline constexpr std::string_view kBucketedUid = "typeof(uid) = 'integer'";

// A time in the one form the service writes, YYYY-MM-DDTHH:MM:SS.mmmZ,
// with an hour below 24: its first 10 and 13 characters are its day and hour.
inline constexpr std::string_view kBucketedTime =
    "typeof(time) = 'text' AND time GLOB "
    "'[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9]T[0-2][0-9]:[0-5][0-9]:[0-5][0-9].[0-9][0-9][0-9]Z' AND "
    "substr(time, 12, 2) < '24'";

namespace plain_rows_detail {
inline constexpr std::string_view kAnd = " AND ";
inline constexpr std::string_view kNotOpen = "NOT (";
inline constexpr std::string_view kClose = ")";
}  // namespace plain_rows_detail

// A "plain" row, which history_days and history_hours hold: a bucketed uid,
// plain points and a bucketed time.
inline constexpr std::string_view kPlainRow =
    base::kJoined<kBucketedUid, plain_rows_detail::kAnd, kPlainPoints, plain_rows_detail::kAnd,
                  kBucketedTime>;

// A row "aside", in no bucket: the WHERE of the index history_aside word
// for word, which SQLite needs to read that index.
inline constexpr std::string_view kAsideRow =
    base::kJoined<plain_rows_detail::kNotOpen, kPlainRow, plain_rows_detail::kClose>;

}  // namespace tally::api
