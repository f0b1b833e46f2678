#pragma once

#include "api/totals/period_pieces.hpp"
#include "ledger/history_filter.hpp"
#include "store/argument.hpp"
#include "store/database.hpp"
#include "store/query.hpp"
#include "store/schema_versions.hpp"

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace tally::api {

// Whether the kept hour and day totals answer for `filter`: the file has
// store::kHistoryBucketsVersion and its period holds no row of the filter's user
// that is aside (in no bucket; see 0006-history-buckets.sql), so that the
// pieces of periodPieces hold every row the filter keeps. Otherwise the
// caller reads the rows themselves. Throws store::Error when the check cannot
// run.
bool bucketsServe(store::Database& db, const ledger::HistoryFilter& filter);

// Appends a SELECT of the piece's rows or buckets, each as (time or key,
// uid, points, times), times being 1 for a row; empty buckets are left
// out. The filter's user is kept. The arguments point into `piece` and
// `filter`, which must outlive the query.
void appendPieceSelect(std::string& sql, std::vector<store::Argument>& arguments, const PeriodPiece& piece,
                       const ledger::HistoryFilter& filter);

// Runs a query made by appendPieceSelect and calls visit(key, uid, points)
// for each row or bucket (key: the row's time or the bucket's hour or day).
// Throws the store::Error that ends the walk before the last row.
template <class Visit>
void walkPieceRows(store::Database& db, const std::string& sql, const std::vector<store::Argument>& arguments,
                   Visit&& visit) {
  store::Rows rows = store::query(db, sql, arguments);
  std::string key;
  std::int64_t uid = 0;
  std::int64_t points = 0;
  std::int64_t times = 0;
  while (rows.next()) {
    rows.scan(key, uid, points, times);
    visit(key, uid, points);
  }
  if (const store::Error* failed = rows.error()) throw *failed;
}

// Each uid's sum of points over `pieces` for `filter` (uids with no row
// left out), read as one plain walk of the pieces and added up here: a
// GROUP BY in SQL would build and drop a temporary table for every
// request, and the allocator hands the memory of each back to the system
// at a cost to every core. For a filter bucketsServe accepts, whose rows
// are all plain (their sums fit 64 bits). Throws store::Error when the
// query fails.
std::map<std::int64_t, std::int64_t> sumPieces(store::Database& db, const ledger::HistoryFilter& filter,
                                               const std::vector<PeriodPiece>& pieces);

}  // namespace tally::api
