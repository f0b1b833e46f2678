#include "support/history_totals.hpp"

#include "store/rows.hpp"

#include <cstdint>

namespace tally::testing {
namespace {

constexpr const char* kMismatch = R"sql(
WITH kept AS (SELECT uid, points, times, odd FROM history_totals WHERE times != 0),
rows AS (
  SELECT uid,
         SUM(CASE WHEN typeof(pointsGained) = 'integer' AND pointsGained BETWEEN -1000000000 AND 1000000000
                  THEN pointsGained ELSE 0 END) AS points,
         COUNT(*) AS times,
         SUM(CASE WHEN typeof(pointsGained) = 'integer' AND pointsGained BETWEEN -1000000000 AND 1000000000
                  THEN 0 ELSE 1 END) AS odd
  FROM history GROUP BY uid)
SELECT 'kept', * FROM (SELECT * FROM kept EXCEPT SELECT * FROM rows)
UNION ALL
SELECT 'rows', * FROM (SELECT * FROM rows EXCEPT SELECT * FROM kept)
)sql";

}  // namespace

std::string historyTotalsMismatch(store::Database& db) {
  store::Rows rows = db.Query(kMismatch);
  std::string out;
  while (rows.Next()) {
    std::string side;
    std::string uid;
    std::int64_t points = 0;
    std::int64_t times = 0;
    std::int64_t odd = 0;
    rows.Scan(side, uid, points, times, odd);
    out += side + " " + uid + " " + std::to_string(points) + " " + std::to_string(times) + " " +
           std::to_string(odd) + "\n";
  }
  if (const store::Error* failed = rows.Err()) throw *failed;
  return out;
}

}  // namespace tally::testing
