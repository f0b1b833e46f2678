/*
 * Writes and looks up recorder notes inside the caller's transaction, so a note commits or rolls
 * back together with its history row.
 */
#include "api/history/recorders.hpp"

#include "api/history/sql.hpp"

namespace tally::api {

void noteRecorder(store::WriteTransaction& transaction, const ledger::Completion& row,
                  std::int64_t recorder) {
  transaction.execute(history_sql::kNoteRecorder, {row.uid, row.tid, row.time, recorder});
}

std::optional<std::int64_t> recorderOf(store::WriteTransaction& transaction, std::int64_t rowid,
                                       const ledger::Completion& row) {
  // SQLite may reuse a deleted row's rowid, so the rowid alone could match another row's note.
  return store::firstInteger(transaction, history_sql::kRecorderOf, {rowid, row.uid, row.tid, row.time});
}

}  // namespace tally::api
