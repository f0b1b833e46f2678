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

// The rows kept in buckets, written here again rather than taken from the
// migration, so that a change there that drops rows shows.
constexpr const char* kPlain =
    "typeof(uid) = 'integer' AND typeof(pointsGained) = 'integer' AND pointsGained BETWEEN -1000000000 AND "
    "1000000000 AND typeof(time) = 'text' AND length(time) = 24 AND substr(time, 5, 1) = '-' AND "
    "substr(time, 8, 1) = '-' AND substr(time, 11, 1) = 'T' AND substr(time, 14, 1) = ':' AND "
    "substr(time, 17, 1) = ':' AND substr(time, 20, 1) = '.' AND substr(time, 24, 1) = 'Z' AND "
    "substr(time, 12, 2) BETWEEN '00' AND '23' AND substr(time, 15, 1) BETWEEN '0' AND '5' AND "
    "substr(time, 18, 1) BETWEEN '0' AND '5' AND "
    "length(replace(replace(replace(replace(replace(time, '-', ''), 'T', ''), ':', ''), '.', ''), 'Z', '')) = 17 "
    "AND NOT (replace(replace(replace(replace(replace(time, '-', ''), 'T', ''), ':', ''), '.', ''), 'Z', '') "
    "GLOB '*[^0-9]*')";

std::string bucketMismatch(store::Database& db, const char* table, const char* key, int length) {
  const std::string sql = std::string("WITH kept AS (SELECT ") + key + ", uid, points, times FROM " + table +
                          " WHERE times != 0), rows AS (SELECT substr(time, 1, " + std::to_string(length) +
                          "), uid, SUM(pointsGained), COUNT(*) FROM history WHERE " + kPlain +
                          " GROUP BY 1, 2) "
                          "SELECT 'kept', * FROM (SELECT * FROM kept EXCEPT SELECT * FROM rows) UNION ALL "
                          "SELECT 'rows', * FROM (SELECT * FROM rows EXCEPT SELECT * FROM kept)";
  store::Rows rows = db.query(sql);
  std::string out;
  while (rows.next()) {
    std::string side;
    std::string bucket;
    std::int64_t uid = 0;
    std::int64_t points = 0;
    std::int64_t times = 0;
    rows.scan(side, bucket, uid, points, times);
    out += side + " " + key + " " + bucket + " " + std::to_string(uid) + " " + std::to_string(points) + " " +
           std::to_string(times) + "\n";
  }
  if (const store::Error* failed = rows.error()) throw *failed;
  return out;
}

bool hasBuckets(store::Database& db) {
  store::Rows rows = db.query("SELECT COUNT(*) FROM sqlite_schema WHERE name = 'history_days'");
  std::int64_t found = 0;
  if (rows.next()) rows.scan(found);
  if (const store::Error* failed = rows.error()) throw *failed;
  return found != 0;
}

}  // namespace

std::string historyTotalsMismatch(store::Database& db) {
  store::Rows rows = db.query(kMismatch);
  std::string out;
  while (rows.next()) {
    std::string side;
    std::string uid;
    std::int64_t points = 0;
    std::int64_t times = 0;
    std::int64_t odd = 0;
    rows.scan(side, uid, points, times, odd);
    out += side + " " + uid + " " + std::to_string(points) + " " + std::to_string(times) + " " +
           std::to_string(odd) + "\n";
  }
  if (const store::Error* failed = rows.error()) throw *failed;
  rows.close();
  if (hasBuckets(db)) out += bucketMismatch(db, "history_days", "day", 10) + bucketMismatch(db, "history_hours", "hour", 13);
  return out;
}

}  // namespace tally::testing
