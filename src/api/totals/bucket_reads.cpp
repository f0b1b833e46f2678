/*
 * Adds up each user's points over a period from the kept hour and day buckets, reading single rows
 * where a piece asks for them. A caller asks bucketsServe first and, if it agrees, passes the
 * period's pieces to sumPieces, which joins one SELECT per piece into a single query. SQL text and
 * arguments must grow in step, since placeholders are matched by position.
 */
#include "api/totals/bucket_reads.hpp"
#include "store/schema_versions.hpp"

#include "api/common/schema_gate.hpp"
#include "api/totals/history_scale.hpp"
#include "api/totals/plain_rows.hpp"
#include "api/totals/sql.hpp"
#include "api/totals/sum.hpp"
#include "ledger/filter_conditions.hpp"
#include "store/query.hpp"

#include <cstdint>

namespace tally::api {
namespace {

struct SourceColumns {
  std::string_view select;
  std::string_view key;
};

SourceColumns columnsOf(PieceSource source) {
  switch (source) {
    case PieceSource::hours:
      return {totals_sql::kHourBuckets, "hour"};
    case PieceSource::days:
      return {totals_sql::kDayBuckets, "day"};
    case PieceSource::rows:
      break;
  }
  return {totals_sql::kPieceRows, "time"};
}

}  // namespace

bool bucketsServe(store::Database& db, const ledger::HistoryFilter& filter) {
  if (!hasSchema(db, store::kHistoryBucketsVersion)) return false;
  std::string sql(totals_sql::kAnyAsideHead);
  sql += kAsideRow;
  std::vector<store::Argument> arguments;
  std::vector<ledger::Condition> within = ledger::timeConditions(filter, "time");
  for (ledger::Condition& user : ledger::userConditions(filter, "uid")) within.push_back(std::move(user));
  ledger::appendConditions(sql, arguments, " AND ", within);
  sql += totals_sql::kAnyAsideTail;
  store::Rows rows = store::query(db, sql, arguments);
  // Starts at 1 so that a check that yields no row counts against the buckets.
  std::int64_t anyAside = 1;
  if (rows.next()) rows.scan(anyAside);
  if (const store::Error* failed = rows.error()) throw *failed;
  return anyAside == 0;
}

void appendPieceSelect(std::string& sql, std::vector<store::Argument>& arguments, const PeriodPiece& piece,
                       const ledger::HistoryFilter& filter) {
  const SourceColumns columns = columnsOf(piece.source);
  sql += columns.select;
  std::vector<ledger::Condition> conditions;
  const std::string key(columns.key);
  // The key is compared as text: an exclusive lower bound 2027-01-03 on the day buckets becomes
  // "day > ?" and starts at 2027-01-04.
  if (piece.lower)
    conditions.push_back({key + (piece.lower->inclusive ? " >= ?" : " > ?"), piece.lower->text});
  if (piece.upper)
    conditions.push_back({key + (piece.upper->inclusive ? " <= ?" : " < ?"), piece.upper->text});
  for (ledger::Condition& user : ledger::userConditions(filter, "uid")) conditions.push_back(std::move(user));
  ledger::appendConditions(sql, arguments, " WHERE ", conditions);
  if (piece.source != PieceSource::rows) {
    // A piece with no bounds and no user has no WHERE yet, so this condition has to open it.
    sql += conditions.empty() ? " WHERE " : " AND ";
    sql += totals_sql::kNonEmptyBucket;
  }
}

std::map<std::int64_t, std::int64_t> sumPieces(store::Database& db, const ledger::HistoryFilter& filter,
                                               const std::vector<PeriodPiece>& pieces) {
  std::map<std::int64_t, std::int64_t> sums;
  // Without a piece there would be no SQL to run.
  if (pieces.empty()) return sums;
  std::string sql;
  std::vector<store::Argument> arguments;
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    // A plain UNION would merge equal rows: two completions by one user at the same time for 5
    // points each would count 5, not 10.
    if (i != 0) sql += " UNION ALL ";
    appendPieceSelect(sql, arguments, pieces[i], filter);
  }
  std::map<std::int64_t, ExactSum> exact;
  walkPieceRows(db, sql, arguments, [&](const std::string&, std::int64_t uid, std::int64_t points) {
    // A bucket's points are already its sum, so it is added once, however many completions it
    // holds.
    exact[uid].add(points, 1);
  });
  for (const auto& [who, sum] : exact) sums[who] = sum.saturated();
  return sums;
}

}  // namespace tally::api
