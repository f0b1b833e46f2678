/*
 * Recomputes the stored totals from the rows they sum up and reports each difference as a line of
 * text. Every check is one SQL statement that takes EXCEPT in both directions, so a wrong total
 * shows twice, as kept and as recomputed, and a missing or surplus one once.
 */
#include "support/history_totals.hpp"

#include "api/totals/plain_rows.hpp"
#include "store/rows.hpp"

#include <cstdint>

namespace tally::testing {
namespace {

// history_totals made afresh from every row, by the conditions the readers use.
std::string mismatchSql() {
  const std::string plainPoints(api::kPlainPoints);
  // Lines with times 0 are left out because GROUP BY makes no group for a user without rows. A row
  // that is not plain still counts in times, but adds 1 to odd in place of its points: plain rows
  // of 10 and 20 and one other give points 30, times 3, odd 1.
  return "WITH kept AS (SELECT uid, points, times, odd FROM history_totals WHERE times != 0), "
         "rows AS (SELECT uid, SUM(CASE WHEN " +
         plainPoints +
         " THEN pointsGained ELSE 0 END) AS points, "
         "COUNT(*) AS times, SUM(CASE WHEN " +
         plainPoints +
         " THEN 0 ELSE 1 END) AS odd FROM history GROUP BY uid) "
         "SELECT 'kept', * FROM (SELECT * FROM kept EXCEPT SELECT * FROM rows) UNION ALL "
         "SELECT 'rows', * FROM (SELECT * FROM rows EXCEPT SELECT * FROM kept)";
}

// The bucket is the start of the row's time: from 2024-05-01T08:15, length 10 takes 2024-05-01 and
// length 13 takes 2024-05-01T08. Rows that are not plain are left out altogether, so there is no
// odd column. The table and key names are pasted into the SQL and must be plain identifiers.
std::string bucketMismatch(store::Database& db, const char* table, const char* key, int length) {
  const std::string sql = std::string("WITH kept AS (SELECT ") + key + ", uid, points, times FROM " + table +
                          " WHERE times != 0), rows AS (SELECT substr(time, 1, " + std::to_string(length) +
                          "), uid, SUM(pointsGained), COUNT(*) FROM history WHERE " +
                          std::string(api::kPlainRow) +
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
  // A query that broke off would otherwise return a short or empty text, and empty means that the
  // totals agree.
  if (const store::Error* failed = rows.error()) throw *failed;
  return out;
}

// Looks for history_days only; history_hours is taken to exist along with it.
bool hasBuckets(store::Database& db) {
  store::Rows rows = db.query("SELECT COUNT(*) FROM sqlite_schema WHERE name = 'history_days'");
  std::int64_t found = 0;
  if (rows.next()) rows.scan(found);
  if (const store::Error* failed = rows.error()) throw *failed;
  return found != 0;
}

}  // namespace

std::string historyTotalsMismatch(store::Database& db) {
  store::Rows rows = db.query(mismatchSql());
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
  if (hasBuckets(db))
    out += bucketMismatch(db, "history_days", "day", 10) + bucketMismatch(db, "history_hours", "hour", 13);
  return out;
}

std::string redemptionTotalsMismatch(store::Database& db) {
  // The type is tested as well as the range, since an SQLite column can hold other types: costs of
  // 2.5, NULL or 1000000001 all count as odd.
  const std::string plain = "typeof(cost) = 'integer' AND cost BETWEEN -1000000000 AND 1000000000";
  // Pending lines of 50 and spent and approved ones of 20 and 30 give held 50, spent 50, odd 0.
  // Both sides drop lines of three zeros, as a user whose counted lines all cost 0 may have no
  // kept line.
  const std::string sql =
      "WITH kept AS (SELECT uid, held, spent, odd FROM redemption_totals "
      "WHERE held != 0 OR spent != 0 OR odd != 0), "
      "lines (uid, held, spent, odd) AS (SELECT uid, SUM(CASE WHEN state = 'pending' AND " +
      plain + " THEN cost ELSE 0 END), SUM(CASE WHEN state <> 'pending' AND " + plain +
      " THEN cost ELSE 0 END), SUM(CASE WHEN " + plain +
      " THEN 0 ELSE 1 END) FROM redemptions WHERE state IN ('pending', 'spent', 'approved') GROUP BY uid), "
      "nonzero AS (SELECT * FROM lines WHERE held != 0 OR spent != 0 OR odd != 0) "
      "SELECT 'kept', * FROM (SELECT * FROM kept EXCEPT SELECT * FROM nonzero) UNION ALL "
      "SELECT 'lines', * FROM (SELECT * FROM nonzero EXCEPT SELECT * FROM kept)";
  store::Rows rows = db.query(sql);
  std::string out;
  while (rows.next()) {
    std::string side;
    std::int64_t uid = 0;
    std::int64_t held = 0;
    std::int64_t spent = 0;
    std::int64_t odd = 0;
    rows.scan(side, uid, held, spent, odd);
    out += side + " " + std::to_string(uid) + " " + std::to_string(held) + " " + std::to_string(spent) + " " +
           std::to_string(odd) + "\n";
  }
  if (const store::Error* failed = rows.error()) throw *failed;
  return out;
}

}  // namespace tally::testing
