#pragma once

#include <string_view>

// The statements of the history's routes: recording, undoing and reading
// completions.
namespace tally::api::history_sql {

inline constexpr std::string_view kInsertCompletion =
    "INSERT INTO history (uid, taskid, time, pointsGained) VALUES (?, ?, ?, ?)";

// Who recorded the completion just inserted. A line names its row by rowid
// and keeps the row's uid, taskid and time beside it, so that a line whose
// rowid came to name another row (a VACUUM renumbers history) matches no row
// (0007-history-recorders.sql).
inline constexpr std::string_view kNoteRecorder =
    "INSERT OR REPLACE INTO history_recorders (history_rowid, uid, taskid, time, recorder) "
    "VALUES (last_insert_rowid(), ?, ?, ?, ?)";

inline constexpr std::string_view kRecorderOf =
    "SELECT recorder FROM history_recorders WHERE history_rowid = ? AND uid = ? AND taskid = ? AND time = ?";

// Every completion of one user and activity, in the order written.
inline constexpr std::string_view kRowsOfTask =
    "SELECT rowid, uid, taskid, time, pointsGained FROM history WHERE uid = ? AND taskid = ? ORDER BY rowid";

// A page of the history is built from these pieces and the filter's
// conditions (history_page.cpp).
inline constexpr std::string_view kPageColumns = "SELECT rowid, uid, taskid, time, pointsGained";
// The recorder of each row, from the lines that still name it.
inline constexpr std::string_view kPageRecorderColumn =
    ", COALESCE((SELECT recorder FROM history_recorders WHERE history_rowid = history.rowid "
    "AND history_recorders.uid = history.uid AND history_recorders.taskid = history.taskid "
    "AND history_recorders.time = history.time), 0)";
// On a file without history_recorders.
inline constexpr std::string_view kPageNoRecorderColumn = ", 0";
inline constexpr std::string_view kPageFrom = " FROM history";
// The first bound alone lets the index start at the cursor.
inline constexpr std::string_view kPageBefore = "time <= ? AND (time < ? OR rowid < ?)";
inline constexpr std::string_view kPageOrder = " ORDER BY time DESC, rowid DESC LIMIT ?";

// GET /getHistory's reads, every column by position as (uid, taskid, time,
// pointsGained), after the rowid where the batches walk by it: a history
// table with a column more or fewer, or in another order, gives rows that
// cannot be read, which the route answers with 404 and the rows read
// before. The filter's conditions and the order are appended to the open
// ones.
inline constexpr std::string_view kRows = "SELECT * FROM history";
inline constexpr std::string_view kRowsWithRowid = "SELECT rowid, * FROM history";
inline constexpr std::string_view kFirstBatch = "SELECT rowid, * FROM history ORDER BY rowid LIMIT ?";
inline constexpr std::string_view kBatchAfter =
    "SELECT rowid, * FROM history WHERE rowid > ? ORDER BY rowid LIMIT ?";
// Followed by the rowids' placeholders and ")".
inline constexpr std::string_view kBatchOfRowids = "SELECT rowid, * FROM history WHERE rowid IN (";
// The rowids of the rows a filter keeps, for the walk by rowid.
inline constexpr std::string_view kRowids = "SELECT rowid FROM history";

}  // namespace tally::api::history_sql
