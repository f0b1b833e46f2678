#pragma once

#include "api/history.hpp"
#include "store/database.hpp"
#include "store/error.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace tally::api {

// What one batch of a walk of the history by rowid came to.
struct HistoryBatch {
  std::size_t rows = 0;                    // rows read whole
  std::int64_t lastRowid = 0;              // of the last row read whole; `after` when none
  std::optional<store::Error> unreadable;  // the row after those, which cannot be read
};

// Reads up to `limit` rows after rowid `after` (from the first when it is
// none) into slots[0, rows), growing `slots` as needed. The slots past
// those are left as they were: a walk reuses one set of rows, and so their
// texts' memory, from batch to batch. Stepping that fails throws
// store::Error; a row that cannot be read ends the batch with its error. The
// cursor and its turn on the file end before it returns. The first batch has
// no bound on rowid, so that a view (whose rowid is NULL) shows itself by an
// unreadable first row rather than by no rows.
HistoryBatch readHistoryBatch(store::Database& db, std::optional<std::int64_t> after, std::size_t limit,
                              std::vector<historyData>& slots);

}  // namespace tally::api
