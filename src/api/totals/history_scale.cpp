/*
 * Reads whether any kept total is odd; the result starts at 1, so a query without a row answers
 * false.
 */
#include "api/totals/history_scale.hpp"

#include "api/totals/sql.hpp"
#include "store/rows.hpp"

#include <cstdint>

namespace tally::api {

bool keptTotalsExact(store::Database& db) {
  store::Rows rows = db.query(totals_sql::kAnyOddTotal);
  std::int64_t anyOdd = 1;
  if (rows.next()) rows.scan(anyOdd);
  if (const store::Error* failed = rows.error()) throw *failed;
  rows.close();
  return anyOdd == 0;
}

}  // namespace tally::api
