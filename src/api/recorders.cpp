/*
 * Keeps who recorded a history row, and finds them again by rowid plus the row's own uid, task and
 * time.
 */
#include "api/recorders.hpp"

namespace tally::api {

// Call this right after inserting `row`, before any other insert in the transaction:
// last_insert_rowid() supplies the key.
void noteRecorder(store::WriteTransaction& transaction, const historyData& row, std::int64_t recorder) {
  transaction.Execute(
      "INSERT OR REPLACE INTO history_recorders (history_rowid, uid, taskid, time, recorder) "
      "VALUES (last_insert_rowid(), ?, ?, ?, ?)",
      {row.UID, row.TID, row.Time, recorder});
}

std::optional<std::int64_t> recorderOf(store::WriteTransaction& transaction, std::int64_t rowid,
                                       const historyData& row) {
  return store::firstInteger(transaction,
                             "SELECT recorder FROM history_recorders "
                             "WHERE history_rowid = ? AND uid = ? AND taskid = ? AND time = ?",
                             {rowid, row.UID, row.TID, row.Time});
}

}  // namespace tally::api
