#pragma once

#include <string_view>

// The ledger's statements: the reads of the three tables' records
// (records.hpp), by the columns of database/schema.sql in the order of each
// record's fields, for the routes that list them and for the export; and the
// changes of the lines that wait for an admin and of sign-in links, which
// the routes and tally-admin share.
namespace tally::ledger::ledger_sql {

// Every completion as a Completion; the export follows it with the
// filter's conditions.
inline constexpr std::string_view kCompletions = "SELECT uid, taskid, time, pointsGained FROM history";

// Every activity as an Activity.
inline constexpr std::string_view kActivities = "SELECT id, name, points FROM activities";

// Everyone as a User, by uid, never a password (GET /getUsers, the export).
inline constexpr std::string_view kUsersByUid = "SELECT uid, name, role FROM users ORDER BY uid";

// A waiting line ends: its state, who ended it, when and why.
inline constexpr std::string_view kEndClaim =
    "UPDATE claims SET state = ?, decided_by = ?, decided_time = ?, reason = ? WHERE id = ?";
inline constexpr std::string_view kEndRedemption =
    "UPDATE redemptions SET state = ?, decided_by = ?, decided_time = ?, reason = ? WHERE id = ?";
// A redemption that stops counting gives its reward back, when it has a stock.
inline constexpr std::string_view kReturnToStock =
    "UPDATE rewards SET stock = stock + 1 WHERE id = ? AND stock IS NOT NULL";

// Every unused sign-in link of `uid` counts as used from the time given.
inline constexpr std::string_view kRetireSignInLinks =
    "UPDATE sign_in_links SET used = ? WHERE uid = ? AND used IS NULL";

}  // namespace tally::ledger::ledger_sql
