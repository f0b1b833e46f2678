#pragma once

#include "api/history/history.hpp"
#include "ledger/history_filter.hpp"
#include "store/database.hpp"
#include "store/error.hpp"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace tally::api {

// What one batch of a walk of the history by rowid came to.
struct HistoryBatch {
  std::size_t rows = 0;                    // rows read whole
  std::int64_t lastRowid = 0;              // of the last row read whole; `after` when none
  std::optional<store::Error> unreadable;  // the row after those, which cannot be read
  bool ended = false;                      // no row is left after this batch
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
                              std::vector<ledger::Completion>& slots);

// A walk of history rows in rowid order, one batch at a time, each batch
// one query with its own turn on the file. Used by one thread at a time.
class HistoryWalk {
 public:
  virtual ~HistoryWalk() = default;
  // Reads the next batch of up to `limit` rows into `slots` as
  // readHistoryBatch does; `ended` when none is left after it. Not to be
  // called after the batch that ended the walk or had an unreadable row.
  virtual HistoryBatch next(store::Database& db, std::size_t limit,
                            std::vector<ledger::Completion>& slots) = 0;
  // What the walk keeps beside its batches, in bytes.
  virtual std::size_t heldBytes() const noexcept { return 0; }
};

// Every row after rowid `after` (from the first when none), as
// readHistoryBatch reads them.
std::unique_ptr<HistoryWalk> walkAfter(std::optional<std::int64_t> after);

// The rows that `filter` keeps, in rowid order. Up to `mostRowids`
// of them are found first by their rowids, in one query that an index
// answers without reading the rows, and then read by rowid, batch by batch:
// a filtered list costs one seek per row, as the index's plan did, however
// few rows the filter keeps. Beyond that many, the walk steps through the
// table by rowid and keeps the rows that match, rather than hold the list
// of rowids: a filter that keeps so many rows is worth a scan. Either way a
// row that changed or went before its batch is read is left out when it no
// longer matches. Throws store::Error, also for a table without a rowid (a
// view).
// The most rowids a filtered walk keeps (8 bytes each).
inline constexpr std::size_t kMostChosenRowids = 32 * 1024;

std::unique_ptr<HistoryWalk> walkFiltered(store::Database& db, const ledger::HistoryFilter& filter,
                                          std::size_t mostRowids = kMostChosenRowids);

}  // namespace tally::api
