#pragma once

#include "api/history/history.hpp"
#include "store/schema_versions.hpp"
#include "store/write_transaction.hpp"

#include <cstdint>
#include <optional>

namespace tally::api {

// Who wrote a history row for someone else (history_recorders, schema
// store::kRecordersVersion): an admin's completion for another person, an approved
// claim's row (the approving admin), and every undo's reversal. A person's
// own completion has no line.

// Notes `recorder` as the writer of `row`, the history row inserted last in
// `transaction` (its rowid is SQLite's last insert). The file must have
// store::kRecordersVersion; throws store::Error.
void noteRecorder(store::WriteTransaction& transaction, const ledger::Completion& row, std::int64_t recorder);

// The recorder noted for the history row `rowid`, when its line still names
// that row (the same uid, taskid and time); nothing when there is no such
// line. The file must have store::kRecordersVersion; throws store::Error.
std::optional<std::int64_t> recorderOf(store::WriteTransaction& transaction, std::int64_t rowid,
                                       const ledger::Completion& row);

}  // namespace tally::api
