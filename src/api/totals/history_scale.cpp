#include "api/totals/history_scale.hpp"

#include "store/rows.hpp"

#include <cstdint>

namespace tally::api {

bool keptTotalsExact(store::Database& db) {
  store::Rows rows = db.query("SELECT EXISTS (SELECT 1 FROM history_totals WHERE odd != 0)");
  std::int64_t anyOdd = 1;
  if (rows.next()) rows.scan(anyOdd);
  if (const store::Error* failed = rows.error()) throw *failed;
  rows.close();
  return anyOdd == 0;
}

}  // namespace tally::api
