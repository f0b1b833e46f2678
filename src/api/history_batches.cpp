/*
 * Reads the history in rowid order, one batch per call, continuing after a key instead of counting
 * an offset. A walk starts without a rowid, then passes each batch's lastRowid and the same slots
 * again.
 */
#include "api/history_batches.hpp"

#include "store/query.hpp"

#include <array>
#include <string_view>

namespace tally::api {
namespace {

constexpr std::string_view kFirstBatchSql = "SELECT rowid, * FROM history ORDER BY rowid LIMIT ?";
constexpr std::string_view kBatchSql = "SELECT rowid, * FROM history WHERE rowid > ? ORDER BY rowid LIMIT ?";

}  // namespace

HistoryBatch readHistoryBatch(store::Database& db, std::optional<std::int64_t> after, std::size_t limit,
                              std::vector<historyData>& slots) {
  const store::Argument count(static_cast<std::int64_t>(limit));
  store::Rows rows = after ? store::Query(db, kBatchSql, std::array<store::Argument, 2>{*after, count})
                           : store::Query(db, kFirstBatchSql, std::array<store::Argument, 1>{count});
  HistoryBatch batch;
  batch.lastRowid = after.value_or(0);
  while (rows.Next()) {
    if (batch.rows == slots.size()) slots.emplace_back();
    historyData& row = slots[batch.rows];
    // Kept local until the scan succeeds, so that a half-read row moves neither lastRowid nor the
    // count, though its slot may be partly overwritten.
    std::int64_t rowid = 0;
    try {
      rows.Scan(rowid, row.UID, row.TID, row.Time, row.PointsGained);
    } catch (const store::Error& e) {
      rows.Close();
      // Returned, not thrown, so the caller keeps the rows read before it.
      batch.unreadable = e;
      return batch;
    }
    batch.lastRowid = rowid;
    ++batch.rows;
  }
  if (const store::Error* failed = rows.Err()) throw *failed;
  return batch;
}

}  // namespace tally::api
