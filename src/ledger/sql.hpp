#pragma once

#include <string_view>

// The reads of the three tables' records (records.hpp), by the columns of
// database/schema.sql in the order of each record's fields: for the routes
// that list them and for the export.
namespace tally::ledger::ledger_sql {

// Every completion as a Completion; the export follows it with the
// filter's conditions.
inline constexpr std::string_view kCompletions = "SELECT uid, taskid, time, pointsGained FROM history";

// Every activity as an Activity.
inline constexpr std::string_view kActivities = "SELECT id, name, points FROM activities";

// Everyone as a User, by uid, never a password (GET /getUsers, the export).
inline constexpr std::string_view kUsersByUid = "SELECT uid, name, role FROM users ORDER BY uid";

}  // namespace tally::ledger::ledger_sql
