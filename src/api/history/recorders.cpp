#include "api/history/recorders.hpp"

namespace tally::api {

void noteRecorder(store::WriteTransaction& transaction, const ledger::Completion& row, std::int64_t recorder) {
  transaction.execute(
      "INSERT OR REPLACE INTO history_recorders (history_rowid, uid, taskid, time, recorder) "
      "VALUES (last_insert_rowid(), ?, ?, ?, ?)",
      {row.uid, row.tid, row.time, recorder});
}

std::optional<std::int64_t> recorderOf(store::WriteTransaction& transaction, std::int64_t rowid,
                                       const ledger::Completion& row) {
  return store::firstInteger(transaction,
                             "SELECT recorder FROM history_recorders "
                             "WHERE history_rowid = ? AND uid = ? AND taskid = ? AND time = ?",
                             {rowid, row.uid, row.tid, row.time});
}

}  // namespace tally::api
