// The kept all-time totals against a full sum of the rows, after writes of
// every kind racing one another.

#include "support/history_totals.hpp"
#include "store/connection.hpp"
#include "store/schema.hpp"
#include "store/write_transaction.hpp"
#include "support/store_fixture.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <thread>
#include <vector>

namespace tally::testing {
namespace {

// Eight threads make random committed and rolled-back changes to history through one shared
// database handle, and once they are joined the kept totals are compared with a full sum of the
// rows. The fixture prepares the newest schema, and randomChange makes one change in a transaction
// of its own, so the writers meet only at SQLite's write lock. The second test leaves the
// fixture's file alone: it fills an old file by hand, runs the migrations over it and checks the
// totals they produce.
class HistoryTotalsRace : public StoreTest {
 protected:
  // The wait for the write lock is ten seconds because the writers queue for it, and an error
  // thrown out of a thread function would end the whole process. The schema connection closes with
  // the constructor, before any writer starts.
  HistoryTotalsRace() : StoreTest(store::Options{{}, 10000, 16}) {
    store::Connection connection(path().string(), store::kBusyTimeoutMs);
    store::createNewestSchema(connection);
  }
};

// One random change to history, as any writer might make it: a completion
// with plain or odd points, an undo-like reversal, a deletion, an edit of a
// row's user, time or points, or a transaction that is rolled back.
void randomChange(store::Database& db, std::mt19937& random) {
  static const char* const kPoints[] = {"5",
                                        "-3",
                                        "0",
                                        "1000000",
                                        "-1000000",
                                        "1000000000",
                                        "1000000001",
                                        "-9223372036854775808",
                                        "9223372036854775807",
                                        "'x'",
                                        "2.5",
                                        "'7'"};
  // Gives 0 to n - 1; n must be above zero, since it is the divisor.
  const auto pick = [&](int n) { return static_cast<int>(random() % static_cast<unsigned>(n)); };
  const std::string uid = std::to_string(1 + pick(6));
  const std::string points = kPoints[pick(static_cast<int>(std::size(kPoints)))];
  // Times on the edges of hours and days, and texts no bucket can place.
  static const char* const kTimes[] = {"strftime('%Y-%m-%dT%H:%M:%fZ')",
                                       "'2026-12-14T23:59:59.999Z'",
                                       "'2026-12-15T00:00:00.000Z'",
                                       "'2026-12-14T08:59:59.999Z'",
                                       "'2026-12-14T09:00:00.000Z'",
                                       "'2026-12-14T09:00:00+01:00'",
                                       "'2026-02-30T10:00:00.000Z'",
                                       "'2026-12-14T24:00:00.000Z'",
                                       "'2026-12-14'",
                                       "'x'",
                                       "20261214",
                                       "X'32303236'"};
  // Points and times are SQL source spliced into the statement, not bound values: that is how a
  // quoted text, a bare number, a blob literal or a strftime call can each arrive as its own kind
  // of value.
  const std::string time = kTimes[pick(static_cast<int>(std::size(kTimes)))];
  // On an empty table this yields NULL, which equals no rowid, so the statement changes nothing
  // and the transaction still commits.
  const std::string someRow = "(SELECT rowid FROM history ORDER BY random() LIMIT 1)";
  store::WriteTransaction tx(db);
  switch (pick(8)) {
    case 0:
    case 1:
      tx.execute("INSERT INTO history VALUES (" + uid + ", 1, " + time + ", " + points + ")", {});
      break;
    case 6:
      tx.execute("UPDATE history SET time = " + time + " WHERE rowid = " + someRow, {});
      break;
    case 2:
      // The copy keeps user, task and time and negates the points: 5 gains a row of -5. Text and
      // fractions are skipped, and so is the lowest 64-bit integer, whose negation would not fit.
      tx.execute("INSERT INTO history SELECT uid, taskid, time, -pointsGained FROM history WHERE rowid = " +
                     someRow +
                     " AND typeof(pointsGained) = 'integer' AND pointsGained > -9223372036854775807",
                 {});
      break;
    case 3:
      tx.execute("DELETE FROM history WHERE rowid = " + someRow, {});
      break;
    case 4:
      tx.execute("UPDATE history SET uid = " + uid + " WHERE rowid = " + someRow, {});
      break;
    case 5:
      tx.execute("UPDATE history SET pointsGained = " + points + " WHERE rowid = " + someRow, {});
      break;
    default:
      tx.execute("INSERT INTO history VALUES (" + uid + ", 1, 't', " + points + ")", {});
      return;  // ends without Commit: rolled back
  }
  tx.commit();
}

TEST_F(HistoryTotalsRace, KeptTotalsEqualAFullSumAfterRacingRandomWrites) {
  const unsigned seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  constexpr int kThreads = 8;
  constexpr int kChanges = 150;
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    // Each thread owns its generator, as std::mt19937 has no locking. The seed repeats the C++
    // draws but neither the interleaving of threads nor the rows picked by SQL's random().
    writers.emplace_back([this, seed, t] {
      std::mt19937 random(seed + static_cast<unsigned>(t));
      for (int i = 0; i < kChanges; ++i) randomChange(db_, random);
    });
  }
  for (std::thread& writer : writers) writer.join();
  // Keeps the comparison from passing on a nearly empty table: of 1200 changes about 300 are plain
  // inserts and 150 deletions.
  EXPECT_GT(count("history"), 100);
  EXPECT_EQ(historyTotalsMismatch(db_), "");
}

// A file migrated with rows in it starts from their totals, odd rows included.
TEST_F(HistoryTotalsRace, AMigratedFileStartsFromTheTotalsOfItsRows) {
  TempDir dir;
  const auto file = dir / "old.db";
  {
    store::Connection old(file.string(), store::kBusyTimeoutMs);
    old.exec(std::string(store::baseSchema()));
    // These rows must precede the steps, so that the migration has something to total. User 1 gets
    // 5 - 2 = 3 over two times with none odd. User 3's two huge values would overflow if added;
    // both count as odd and give 0 points, as do 'x' and 2.5.
    old.exec(
        "INSERT INTO history VALUES (1, 1, 'a', 5), (1, 2, 'b', -2), (2, 1, 'c', 'x'),"
        " (3, 1, 'd', 9223372036854775807), (3, 1, 'e', 9223372036854775807), (4, 1, 'f', 2.5)");
    for (const store::Migration& step : store::migrations()) store::applyMigration(old, step);
  }
  store::Database migrated(store::Options{file.string(), 5000, 2});
  EXPECT_EQ(historyTotalsMismatch(migrated), "");
  std::vector<std::string> kept;
  store::Rows rows = migrated.query(
      "SELECT uid || ' ' || points || ' ' || times || ' ' || odd FROM history_totals "
      "ORDER BY uid");
  while (rows.next()) rows.scan(kept.emplace_back());
  EXPECT_EQ(kept, (std::vector<std::string>{"1 3 2 0", "2 0 1 1", "3 0 2 2", "4 0 1 1"}));
}

}  // namespace
}  // namespace tally::testing
