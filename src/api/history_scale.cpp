/*
 * Tests with one EXISTS query whether a row of history_totals has a nonzero odd.
 */
#include "api/history_scale.hpp"

#include "store/rows.hpp"

#include <cstdint>

namespace tally::api {

bool keptTotalsExact(store::Database& db) {
  store::Rows rows = db.Query("SELECT EXISTS (SELECT 1 FROM history_totals WHERE odd != 0)");
  // Stays 1, giving false, if no row comes.
  std::int64_t anyOdd = 1;
  if (rows.Next()) rows.Scan(anyOdd);
  if (const store::Error* failed = rows.Err()) throw *failed;
  rows.Close();
  return anyOdd == 0;
}

}  // namespace tally::api
