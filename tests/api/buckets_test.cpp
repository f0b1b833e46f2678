// The kept hour and day totals (schema 6) against the rows themselves: the
// pieces of a period, and every period's leaderboard and series on a file
// with the totals against a file of version 0 holding the same rows.

#include "api/totals/bucket_reads.hpp"
#include "api/totals/history_scale.hpp"
#include "api/totals/leaderboard.hpp"
#include "api/totals/period_pieces.hpp"
#include "api/totals/plain_rows.hpp"
#include "api/totals/series.hpp"
#include "store/connection.hpp"
#include "store/schema.hpp"
#include "support/api_call.hpp"
#include "support/history_totals.hpp"
#include "support/session_call.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>

#include <array>
#include <optional>
#include <string>
#include <vector>

namespace tally::api {
namespace {

using testing::Answer;
using testing::callApi;
using testing::runSql;
using testing::TempDir;

// Whether `piece` holds the plain row of time `time`, by the source's rule:
// a row by its time, a bucket by its key (the time's first 13 or 10 characters).
bool holds(const PeriodPiece& piece, const std::string& time) {
  const std::string key = piece.source == PieceSource::rows    ? time
                          : piece.source == PieceSource::hours ? time.substr(0, 13)
                                                               : time.substr(0, 10);
  if (piece.lower && (piece.lower->inclusive ? key < piece.lower->text : key <= piece.lower->text))
    return false;
  if (piece.upper && (piece.upper->inclusive ? key > piece.upper->text : key >= piece.upper->text))
    return false;
  return true;
}

// Times on and beside the edges of hours and days, in the bucket key's form.
const std::vector<std::string>& edgeTimes() {
  static const std::vector<std::string> times = [] {
    std::vector<std::string> out;
    for (const char* day : {"2026-12-13", "2026-12-14", "2026-12-15", "2026-12-16", "2027-01-01"}) {
      for (const char* hour : {"00", "08", "09", "10", "23"}) {
        for (const char* rest : {":00:00.000Z", ":13:13.500Z", ":59:59.999Z"}) {
          out.push_back(std::string(day) + "T" + hour + rest);
        }
      }
    }
    return out;
  }();
  return times;
}

// Bounds of periods: the same edges and a few beside them, and none.
const std::vector<std::optional<std::string>>& edgeBounds() {
  static const std::vector<std::optional<std::string>> bounds = [] {
    std::vector<std::optional<std::string>> out{std::nullopt};
    for (const char* t : {"2026-12-14T00:00:00.000Z", "2026-12-14T09:00:00.000Z", "2026-12-14T09:13:13.500Z",
                          "2026-12-14T09:13:13.501Z", "2026-12-14T09:59:59.999Z", "2026-12-14T23:59:59.999Z",
                          "2026-12-15T00:00:00.000Z", "2026-12-15T09:30:00.000Z", "2026-12-16T23:00:00.000Z",
                          "2026-12-13T00:00:00.000Z", "2030-01-01T00:00:00.000Z"}) {
      out.emplace_back(t);
    }
    return out;
  }();
  return bounds;
}

TEST(PeriodPieces, HoldEveryPlainTimeOfThePeriodOnceAndNoOther) {
  for (const bool useDays : {false, true}) {
    for (const auto& from : edgeBounds()) {
      for (const auto& to : edgeBounds()) {
        const std::vector<PeriodPiece> pieces = periodPieces(from, to, useDays);
        for (const std::string& time : edgeTimes()) {
          SCOPED_TRACE(from.value_or("-") + " .. " + to.value_or("-") + (useDays ? " days " : " hours ") +
                       time);
          int held = 0;
          for (const PeriodPiece& piece : pieces) held += holds(piece, time) ? 1 : 0;
          const bool within = (!from || time >= *from) && (!to || time < *to);
          EXPECT_EQ(held, within ? 1 : 0);
          if (!useDays) {
            for (const PeriodPiece& piece : pieces) EXPECT_NE(piece.source, PieceSource::days);
          }
        }
      }
    }
  }
}

TEST(PeriodPieces, ReadRowsOnlyInTheHoursAtTheEnds) {
  const auto pieces = periodPieces("2026-12-14T09:13:13.500Z", std::nullopt, true);
  ASSERT_EQ(pieces.size(), 3u);
  EXPECT_EQ(pieces[0].source, PieceSource::rows);
  EXPECT_EQ(pieces[0].upper->text, "2026-12-14T0:");  // just past every time of 09 o'clock
  EXPECT_EQ(pieces[1].source, PieceSource::hours);
  EXPECT_EQ(pieces[2].source, PieceSource::days);
  EXPECT_FALSE(pieces[2].upper.has_value());
}

const base::Instant kNow = base::parseInstant("2026-12-21T12:00:00.000Z").value();

constexpr const char* kUsers =
    "INSERT INTO users VALUES ('ann', 'pw', 1, 'member'), ('bo', 'pw', 2, 'member'), ('cy', 'pw', 3, "
    "'admin'),"
    " ('di', 'pw', 4, 'member');";

// The same rows in a file of version 0 (read row by row) and in one of the
// newest schema (read from the kept totals where they serve).
class BucketsAgainstRows : public ::testing::Test {
 protected:
  BucketsAgainstRows() {
    runSql(rowsPath_, std::string(store::baseSchema()) + kUsers);
    {
      store::Connection connection(bucketsPath_.string(), store::kBusyTimeoutMs);
      store::createNewestSchema(connection);
    }
    runSql(bucketsPath_, kUsers);
  }

  void addRows(const std::string& values) {
    const std::string sql = "INSERT INTO history VALUES " + values + ";";
    runSql(rowsPath_, sql);
    runSql(bucketsPath_, sql);
  }

  // Every edge time for every user, points that differ by user and time.
  void addEdgeRows() {
    std::string values;
    int n = 0;
    for (const std::string& time : edgeTimes()) {
      for (int uid = 1; uid <= 4; ++uid) {
        if ((n + uid) % 3 == 0) continue;  // not everyone everywhere
        if (!values.empty()) values += ", ";
        values += "(" + std::to_string(uid) + ", 1, '" + time + "', " +
                  std::to_string((n * 7 + uid * 3) % 23 - 5) + ")";
      }
      ++n;
    }
    addRows(values);
  }

  static Answer call(auth::Sessions& sessions, store::Database& db, const std::string& cookie,
                     const std::string& target, bool series) {
    return callApi(testing::throughSessionStep(sessions,
                                               [series](web::Context& c, store::Database& d) {
                                                 if (series) {
                                                   getSeries(c, d, kNow);
                                                 } else {
                                                   getLeaderboard(c, d);
                                                 }
                                               }),
                   db, "GET", "", {{"Cookie", cookie}}, target);
  }

  // The two files' answers to every period of the edge bounds, as the
  // leaderboard and as series of several steps, with and without a user;
  // the number of targets whose answers differ.
  int compareEveryPeriod() {
    int differing = 0;
    for (const auto& from : edgeBounds()) {
      for (const auto& to : edgeBounds()) {
        std::string period;
        if (from) period += "&from=" + *from;
        if (to) period += "&to=" + *to;
        for (const std::string user : {"", "&uid=2"}) {
          std::vector<std::pair<std::string, bool>> targets = {
              {"/getLeaderboard?x=1" + period + user, false}};
          for (const char* ask : {"step=hour", "step=day", "step=week", "most=100", "most=2"}) {
            targets.emplace_back(std::string("/getSeries?") + ask + period + user, true);
          }
          for (const auto& [target, series] : targets) {
            const Answer expected = call(sessions_, rowsDb_, cookie_, target, series);
            const Answer got = call(sessions_, bucketsDb_, cookie_, target, series);
            if (expected.status == got.status && expected.body == got.body) continue;
            ++differing;
            ADD_FAILURE() << target << "\nrows:    " << expected.status << " " << expected.body
                          << "\nbuckets: " << got.status << " " << got.body;
          }
        }
      }
    }
    return differing;
  }

  TempDir dir_;
  std::filesystem::path rowsPath_ = dir_ / "rows.db";
  std::filesystem::path bucketsPath_ = dir_ / "buckets.db";
  store::Database rowsDb_{store::Options{rowsPath_.string(), store::kBusyTimeoutMs, 2}};
  store::Database bucketsDb_{store::Options{bucketsPath_.string(), store::kBusyTimeoutMs, 2}};
  auth::Sessions sessions_;
  std::string cookie_ = "tally_session=" + sessions_.start(auth::SessionUser{1, "ann", "member"});
};

TEST_F(BucketsAgainstRows, EveryPeriodAnswersAsTheRowsDo) {
  addEdgeRows();
  ASSERT_EQ(testing::historyTotalsMismatch(bucketsDb_), "");
  EXPECT_EQ(compareEveryPeriod(), 0);
  // The answers came from the kept totals: spoiling a day's changes a period that holds it whole.
  runSql(bucketsPath_, "UPDATE history_days SET points = points + 1000 WHERE day = '2026-12-15'");
  for (const auto& [target, series] : {std::pair{"/getLeaderboard?from=2026-12-14T09:30Z", false},
                                       std::pair{"/getSeries?step=day&from=2026-12-14T09:30Z", true}}) {
    EXPECT_NE(call(sessions_, bucketsDb_, cookie_, target, series).body,
              call(sessions_, rowsDb_, cookie_, target, series).body)
        << target;
  }
}

// Rows no bucket can place: an offset, an impossible hour, a date only, a
// number, a blob, a text uid, points that are text, real or huge. A period
// that holds one is read row by row, so every answer stays as the rows give
// it, 404s included; an impossible date in the key's form is in its buckets
// and left out of a chart as its rows are.
TEST_F(BucketsAgainstRows, RowsNoBucketPlacesAreCountedAsTheRowsDo) {
  addEdgeRows();
  addRows(
      "(1, 1, '2026-12-14T09:30:00.000+01:00', 11), (2, 1, '2026-12-15T24:00:00.000Z', 13),"
      " (3, 1, '2026-12-16', 17), (4, 1, 20261215, 19), (1, 1, X'32303236', 23), ('bo', 1, "
      "'2026-12-15T08:00:00.000Z', 29),"
      " (2, 1, '2026-02-30T10:00:00.000Z', 31), (3, 1, '2026-12-15T10:00:00.000Z', 9223372036854775807),"
      " (3, 1, '2026-12-15T10:30:00.000Z', 9223372036854775807)");
  ASSERT_EQ(testing::historyTotalsMismatch(bucketsDb_), "");
  EXPECT_EQ(compareEveryPeriod(), 0);
  addRows("(4, 1, '2026-12-16T23:30:00.000Z', 'x'), (2, 1, '2026-12-14T09:40:00.000Z', 2.5)");
  EXPECT_EQ(compareEveryPeriod(), 0);
}

TEST_F(BucketsAgainstRows, TheAsideCheckReadsOnlyItsIndex) {
  const std::string sql = "EXPLAIN QUERY PLAN SELECT 1 FROM history WHERE " + std::string(kAsideRow) +
                          " AND time >= '2026' AND time < '2027'";
  store::Rows rows = bucketsDb_.query(sql);
  std::string plan;
  while (rows.next()) {
    std::int64_t id = 0;
    std::int64_t parent = 0;
    std::int64_t unused = 0;
    std::string detail;
    rows.scan(id, parent, unused, detail);
    plan += detail + "\n";
  }
  EXPECT_NE(plan.find("USING INDEX history_aside"), std::string::npos) << plan;
}

// One row of history as SQL literals, with how the kept totals should count it.
struct RowCase {
  const char* values;  // (uid, taskid, time, pointsGained)
  bool plainPoints;    // added up by history_totals, not "odd"
  bool plainRow;       // held by history_days and history_hours
};

// The rows of each kind the triggers of 0005 and 0006 tell apart, each
// classified by them (on insert, update and delete) and by the conditions
// in plain_rows.hpp that every reader uses: the two must never part.
TEST(PlainRows, TheTriggersAndTheReadersCountTheSameRows) {
  const RowCase cases[] = {
      {"(1, 1, '2026-12-14T09:30:00.000Z', 5)", true, true},
      {"(1, 1, '2026-12-14T23:59:59.999Z', -1000000000)", true, true},
      {"(1, 1, '2026-12-14T00:00:00.000Z', 1000000000)", true, true},
      {"(1, 1, '2026-02-30T10:00:00.000Z', 3)", true, true},
      {"(1, 1, '2026-12-14T09:30:00.000Z', 1000000001)", false, false},
      {"(1, 1, '2026-12-14T09:30:00.000Z', -1000000001)", false, false},
      {"(1, 1, '2026-12-14T09:30:00.000Z', 9223372036854775807)", false, false},
      {"(1, 1, '2026-12-14T09:30:00.000Z', 'x')", false, false},
      {"(1, 1, '2026-12-14T09:30:00.000Z', '5')", false, false},
      {"(1, 1, '2026-12-14T09:30:00.000Z', 2.5)", false, false},
      {"(1, 1, '2026-12-14T09:30:00.000Z', NULL)", false, false},
      {"('bo', 1, '2026-12-14T09:30:00.000Z', 5)", true, false},
      {"(1.5, 1, '2026-12-14T09:30:00.000Z', 5)", true, false},
      {"(1, 1, '2026-12-14T24:00:00.000Z', 5)", true, false},
      {"(1, 1, '2026-12-14T09:60:00.000Z', 5)", true, false},
      {"(1, 1, '2026-12-14T09:30:00.000+01:00', 5)", true, false},
      {"(1, 1, '2026-12-14T09:30:00Z', 5)", true, false},
      {"(1, 1, '2026-12-14 09:30:00.000Z', 5)", true, false},
      {"(1, 1, '2026-12-14', 5)", true, false},
      {"(1, 1, 20261214, 5)", true, false},
      {"(1, 1, X'32303236', 5)", true, false},
      {"(1, 1, '2026-12-14T09:30:00.000Zx', 5)", true, false},
  };
  TempDir dir;
  const auto file = dir / "plain.db";
  {
    // Hand-made: a history without types or NOT NULL, which holds any value as given.
    store::Connection connection(file.string(), store::kBusyTimeoutMs);
    connection.exec(std::string(store::baseSchema()));
    connection.exec("DROP TABLE history; CREATE TABLE history (uid, taskid, time, pointsGained)");
    for (const store::Migration& step : store::migrations()) store::applyMigration(connection, step);
  }
  store::Database db(store::Options{file.string(), store::kBusyTimeoutMs, 2});
  const std::string classify = "SELECT (" + std::string(kPlainPoints) + "), (" + std::string(kPlainRow) +
                               "), (" + std::string(kAsideRow) + ") FROM history";
  const std::string kept =
      "SELECT (SELECT COALESCE(SUM(odd), 0) FROM history_totals), (SELECT COALESCE(SUM(times), 0) FROM "
      "history_days), "
      "(SELECT COALESCE(SUM(times), 0) FROM history_hours)";
  const auto read = [&db](const std::string& sql) {
    std::int64_t a = -1;
    std::int64_t b = -1;
    std::int64_t c = -1;
    store::Rows rows = db.query(sql);
    if (rows.next()) rows.scan(a, b, c);
    if (const store::Error* failed = rows.error()) throw *failed;
    return std::array<std::int64_t, 3>{a, b, c};
  };
  for (const RowCase& row : cases) {
    SCOPED_TRACE(row.values);
    const std::int64_t points = row.plainPoints ? 1 : 0;
    const std::int64_t plain = row.plainRow ? 1 : 0;
    const std::array<std::int64_t, 3> asRead{points, plain, 1 - plain};
    const std::array<std::int64_t, 3> asKept{1 - points, plain, plain};
    runSql(file, std::string("INSERT INTO history VALUES ") + row.values);
    EXPECT_EQ(read(classify), asRead) << "the readers' conditions";
    EXPECT_EQ(read(kept), asKept) << "the insert triggers";
    EXPECT_EQ(testing::historyTotalsMismatch(db), "");
    // Through a plain row and back: the update triggers take out and put in.
    runSql(file, "UPDATE history SET uid = 2, time = '2026-12-15T10:00:00.000Z', pointsGained = 7");
    EXPECT_EQ(read(kept), (std::array<std::int64_t, 3>{0, 1, 1})) << "updated to a plain row";
    runSql(file, std::string("DELETE FROM history; INSERT INTO history VALUES ") + row.values);
    runSql(file, "UPDATE history SET taskid = 2");
    EXPECT_EQ(read(kept), asKept) << "an update of no counted column";
    runSql(file, "DELETE FROM history");
    EXPECT_EQ(read(kept), (std::array<std::int64_t, 3>{0, 0, 0})) << "the delete triggers";
  }
}

// A file migrated with rows in it starts from their buckets.
TEST(BucketsMigration, AMigratedFileStartsFromTheBucketsOfItsRows) {
  TempDir dir;
  const auto file = dir / "old.db";
  {
    store::Connection old(file.string(), store::kBusyTimeoutMs);
    old.exec(std::string(store::baseSchema()));
    old.exec(
        "INSERT INTO history VALUES (1, 1, '2026-12-14T09:00:00.000Z', 5), (1, 2, "
        "'2026-12-14T09:59:59.999Z', -2),"
        " (1, 1, '2026-12-14T10:00:00.000Z', 4), (2, 1, '2026-12-14T09:00:00.000Z', 'x'),"
        " (2, 1, '2026-12-14T09:00:00+01:00', 3), (2, 1, '2026-12-15T00:00:00.000Z', 6)");
    for (const store::Migration& step : store::migrations()) store::applyMigration(old, step);
  }
  store::Database migrated(store::Options{file.string(), 5000, 2});
  EXPECT_EQ(testing::historyTotalsMismatch(migrated), "");
  std::vector<std::string> kept;
  store::Rows rows = migrated.query(
      "SELECT day || ' ' || uid || ' ' || points || ' ' || times FROM history_days UNION ALL "
      "SELECT hour || ' ' || uid || ' ' || points || ' ' || times FROM history_hours ORDER BY 1");
  while (rows.next()) rows.scan(kept.emplace_back());
  EXPECT_EQ(kept, (std::vector<std::string>{"2026-12-14 1 7 3", "2026-12-14T09 1 3 2", "2026-12-14T10 1 4 1",
                                            "2026-12-15 2 6 1", "2026-12-15T00 2 6 1"}));
}

}  // namespace
}  // namespace tally::api
