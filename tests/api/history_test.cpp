/*
 * Posts completions and reads them back through the same handlers the routes use, checking both
 * the replies and the rows left in the table. Writes go through a session step that tells a member
 * from an admin, with the clock held at a fixed time; reads need no session. Most tests create
 * their tables first, because the fixture starts with none and some cases depend on a table that
 * is absent or oddly shaped. Failures are told apart by status: 400 and 403 refuse what was sent,
 * 304 is a write that could not be done, and 404 or 500 a list that could not be read in full.
 */
#include "api/history/history.hpp"
#include "base/iso_time.hpp"

#include "support/api_call.hpp"
#include "support/session_call.hpp"
#include "support/table_fixture.hpp"
#include "support/test_support.hpp"

#include "store/connection.hpp"
#include "store/store_metrics.hpp"

#include <gtest/gtest.h>

namespace tally::api {
namespace {

using testing::Answer;
using testing::ApiHandler;
using testing::callApi;
using testing::runSql;
using testing::TempDir;

// Hand-made: columns without NOT NULL, as an older file may have, for the
// rows that hold NULL.
constexpr const char* kLooseHistory =
    "CREATE TABLE history (uid INTEGER, taskid INTEGER, time TEXT, pointsGained INTEGER);";
// What a member may gain: activity 1 is worth nothing, 2 five points, 3 takes two away.
constexpr const char* kActivityRows =
    "INSERT INTO activities VALUES (1, 'Nothing', 0), (2, 'Dishes', 5), (3, 'Shouting', -2);";
// Whom an admin records for: the member signed in.
constexpr const char* kUserRows = "INSERT INTO users VALUES ('tester', 'pw', 1, 'member');";
// Left out of the fixture's setup so that each test can choose its tables; several make a history
// or activities table of another shape instead.
const std::string kTables = testing::versionZeroTables() + kActivityRows + kUserRows;

class HistoryTest : public testing::TableTest {
 protected:
  Answer get() { return callApi(getHistory, db_, "GET"); }
  Answer complete(const std::string& body) { return callApi(completeTask_, db_, "POST", body, signedIn()); }
  Answer completeAsAdmin(const std::string& body) {
    return callApi(completeTask_, db_, "POST", body, {{"Cookie", admin_}});
  }

  // Joins each row into one text, so an empty time shows as two bars side by side: 1|1||0. The
  // rows are read from the table directly, so the check does not lean on the handler that lists
  // them.
  std::vector<std::string> stored() {
    return textRows("SELECT uid || '|' || taskid || '|' || time || '|' || pointsGained FROM history");
  }

  // Refers to clock_, which is declared further down. That works because the lambda reads it when
  // a request is made, by which time the whole fixture has been built.
  ApiHandler completeTask_ = testing::throughSessionStep(
      sessions_, [this](web::Context& c, store::Database& db) { completeTask(c, db, clock_); });
  // The server's clock in these tests, a few minutes after the completions they post.
  std::chrono::system_clock::time_point now_ = *base::parseInstant("2026-12-20T10:03:00.000Z");
  // Reads now_ at each call, so a test that changed now_ would move the server's time with it.
  base::WallClock clock_ = [this] { return now_; };
  // Starts a real session in the store that the session step consults; a cookie with a made-up
  // value would not sign anyone in.
  std::string admin_ = "tally_session=" + sessions_.start({7, "parent", "admin"});
};

TEST_F(HistoryTest, ListsEveryCompletionOrNullForNone) {
  runSql(file(), testing::versionZeroTables());
  EXPECT_EQ(get().body, "{\n    \"history\": null\n}");
  runSql(file(), "INSERT INTO history VALUES (1, 2, '2026-12-20T10:00:00Z', 5);");
  const Answer a = get();
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body,
            "{\n    \"history\": [\n        {\n            \"uid\": 1,\n            \"tid\": 2,\n"
            "            \"time\": \"2026-12-20T10:00:00Z\",\n            \"pointsGained\": 5\n        }\n   "
            " ]\n}");
}

// The reply is then the bare array, without the "history" member around it. In the table with a
// key column, SELECT * gives five columns where four are read, so even the first row fails and the
// list before it is null.
TEST_F(HistoryTest, AnUnreadableRowAnswers404WithTheRowsBeforeIt) {
  struct Case {
    const char* name;
    std::string sql;
    const char* body;
  };
  const char* one =
      "[\n    {\n        \"uid\": 1,\n        \"tid\": 1,\n        \"time\": \"t\",\n        "
      "\"pointsGained\": 1\n    }\n]";
  const Case cases[] = {
      {"NULL time in the second row",
       std::string(kLooseHistory) + "INSERT INTO history VALUES (1,1,'t',1), (2,2,NULL,2);", one},
      {"text in uid", std::string(kLooseHistory) + "INSERT INTO history VALUES (1,1,'t',1), ('me',2,'t',2);",
       one},
      {"a key column of its own",
       "CREATE TABLE history (id INTEGER PRIMARY KEY, uid INTEGER, taskid INTEGER, time TEXT, pointsGained "
       "INTEGER);"
       "INSERT INTO history (uid, taskid, time, pointsGained) VALUES (1,1,'t',1);",
       "null"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A file of its own per case: the handle keeps its connections open.
    const auto path = dir_ / (std::string(c.name) + ".db");
    runSql(path, c.sql);
    store::Database db(store::Options{path.string(), store::kBusyTimeoutMs, 4});
    const Answer a = callApi(getHistory, db, "GET");
    EXPECT_EQ(a.status, 404);
    EXPECT_EQ(a.body, c.body);
  }
}

// Four values given by position would not fit this five-column table, so the insert has to name
// its columns. Reading the same table back still fails, as the 404 below shows.
TEST_F(HistoryTest, InsertsStillWorkWhenTheTableHasAKeyColumn) {
  // Hand-made: the case is a history table with a key column of its own.
  runSql(file(), "CREATE TABLE activities (id INTEGER PRIMARY KEY, name TEXT, points INTEGER);" +
                     std::string(kActivityRows) +
                     "CREATE TABLE history (id INTEGER PRIMARY KEY, uid INTEGER, taskid INTEGER, time TEXT, "
                     "pointsGained "
                     "INTEGER);");
  EXPECT_EQ(complete(R"({"uid":1,"tid":2,"time":"2026-12-20T10:00:00Z","pointsGained":5})").status, 200);
  EXPECT_EQ(get().status, 404);
}

// The time is stored exactly as sent, without milliseconds being added to it.
TEST_F(HistoryTest, CompletionsAreStoredAsSentAndEchoed) {
  runSql(file(), kTables);
  const Answer full = complete(R"({"uid":1,"tid":2,"time":"2026-12-20T10:00:00Z","pointsGained":5})");
  EXPECT_EQ(full.status, 200);
  EXPECT_EQ(full.body,
            "{\n    \"uid\": 1,\n    \"tid\": 2,\n    \"time\": \"2026-12-20T10:00:00Z\",\n    "
            "\"pointsGained\": 5\n}");
  // With time and points left out, an empty text and 0 are stored. A member may send this because
  // activity 1 is worth 0. The same body twice makes two rows: equal completions are not merged.
  EXPECT_EQ(complete(R"({"uid":1,"tid":1})").status, 200);
  EXPECT_EQ(complete(R"({"uid":1,"tid":1})").status, 200);
  EXPECT_EQ(stored(), (std::vector<std::string>{"1|2|2026-12-20T10:00:00Z|5", "1|1||0", "1|1||0"}));
}

// A member gains exactly what the activity is worth; an admin records any
// amount within a million either way, for a bonus or a penalty.
TEST_F(HistoryTest, OnlyAnAdminChoosesThePointsAndOnlyWithinAMillion) {
  runSql(file(), kTables);
  struct Case {
    const char* name;
    bool admin;
    std::int64_t uid;
    std::int64_t tid;
    const char* points;  // as sent; none when null
    int status;
  };
  // Activity 2 is worth 5, so a member passes with 5 and with nothing else; null counts as 0 and
  // is refused as well. An admin's range includes both ends: 1000000 is stored and 1000001 is not.
  // An admin may also name activity 99, which does not exist, where a member gets 403.
  const Case cases[] = {
      {"member, the activity's points", false, 1, 2, "5", 200},
      {"member, an activity that takes points", false, 1, 3, "-2", 200},
      {"member, an activity worth nothing", false, 1, 1, "0", 200},
      {"member, a million points", false, 1, 2, "1000000", 403},
      {"member, one point more", false, 1, 2, "6", 403},
      {"member, one point less", false, 1, 2, "4", 403},
      {"member, the points negated", false, 1, 2, "-5", 403},
      {"member, the largest integer", false, 1, 2, "9223372036854775807", 403},
      {"member, an unknown activity", false, 1, 99, "5", 403},
      {"member, no points for an activity worth some", false, 1, 2, "null", 403},
      {"admin, a million", true, 1, 2, "1000000", 200},
      {"admin, minus a million", true, 1, 2, "-1000000", 200},
      {"admin, any amount for an unknown activity", true, 7, 99, "17", 200},
      {"admin, one past a million", true, 1, 2, "1000001", 400},
      {"admin, one below minus a million", true, 1, 2, "-1000001", 400},
      {"admin, the largest integer", true, 1, 2, "9223372036854775807", 400},
      {"admin, the smallest integer", true, 1, 2, "-9223372036854775808", 400},
  };
  // Counts the cases expected to succeed, six by the end. The table is compared with it after
  // every case, so a refused completion that was stored anyway shows at once.
  std::size_t stored200 = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The points are pasted in as text, which lets a case send null or the smallest integer just
    // as written.
    const std::string body = "{\"uid\":" + std::to_string(c.uid) + ",\"tid\":" + std::to_string(c.tid) +
                             ",\"time\":\"2026-12-20T10:00:00Z\",\"pointsGained\":" + c.points + "}";
    const Answer a = c.admin ? completeAsAdmin(body) : complete(body);
    EXPECT_EQ(a.status, c.status);
    if (c.status == 200) ++stored200;
    if (c.status == 403) {
      EXPECT_EQ(a.body, "");
    }
    // A 400 gives the points back as they were sent, even the largest integer, neither cut to the
    // range nor rounded; a 403 gives nothing back.
    if (c.status == 400) {
      EXPECT_EQ(a.body,
                "{\n    \"uid\": " + std::to_string(c.uid) + ",\n    \"tid\": " + std::to_string(c.tid) +
                    ",\n    \"time\": \"2026-12-20T10:00:00Z\",\n    \"pointsGained\": " + c.points + "\n}");
    }
    EXPECT_EQ(stored().size(), stored200) << "nothing stored but for a 200";
  }
}

// A column without a type keeps 'many' as text, so the activity's worth cannot be read. The member
// is not granted the 0 points asked for: the request fails, an error is recorded and nothing is
// stored.
TEST_F(HistoryTest, AMemberWhoseActivityCannotBeReadGets304) {
  // Hand-made: the case is a points column without a type, holding text.
  runSql(file(), std::string(kLooseHistory) +
                     "CREATE TABLE activities (id INTEGER PRIMARY KEY, name TEXT, points);"
                     "INSERT INTO activities VALUES (1, 'Many', 'many');");
  const Answer a = complete(R"({"uid":1,"tid":1,"time":"2026-12-20T10:00:00Z","pointsGained":0})");
  EXPECT_EQ(a.status, 304);
  EXPECT_FALSE(a.errors.empty());
  EXPECT_TRUE(stored().empty());
}

TEST_F(HistoryTest, FailuresAnswerInPlace) {
  // These two run before any table exists: the same lack is a 500 for the list and a 304 for a
  // completion.
  EXPECT_EQ(get().status, 500) << "no table";
  EXPECT_EQ(complete(R"({"uid":1})").status, 304) << "no table";
  runSql(file(), testing::versionZeroTables());
  // The tid is text where a number belongs. The echo has 0 for it and keeps the members that could
  // be decoded, the time "t" among them.
  const Answer bad = complete(R"({"uid":1,"tid":"two","time":"t"})");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.body,
            "{\n    \"uid\": 1,\n    \"tid\": 0,\n    \"time\": \"t\",\n    \"pointsGained\": 0\n}");
  EXPECT_TRUE(stored().empty());
}

TEST_F(HistoryTest, AFailureWhileSteppingIsRaisedNotPassedOffAsTheWholeList) {
  // An integer overflow in sum() fails the step of the second row, after one
  // good row; a view keeps the handler's "SELECT * FROM history".
  runSql(file(),
         "CREATE TABLE source (n INTEGER);"
         "INSERT INTO source VALUES (1), (9223372036854775807);"
         "CREATE VIEW history AS SELECT 1 AS uid, 1 AS taskid, 't' AS time, "
         "(SELECT sum(n) FROM source s WHERE s.rowid <= o.rowid) AS pointsGained FROM source o;");
  // For the second row the sum is 1 + 9223372036854775807, which overflows. Unlike a row that
  // cannot be read, this sends nothing, not even the good first row, so a partial list cannot be
  // taken for the whole.
  const Answer a = get();
  EXPECT_EQ(a.status, 500);
  EXPECT_EQ(a.body, "");
}

TEST_F(HistoryTest, AnInsertLockedOutPastTheBusyTimeoutIs304) {
  runSql(file(), kTables);
  // A second handle on the same file with a timeout of 100 ms, so that the test need not wait out
  // the usual one.
  store::Database impatient(store::Options{file().string(), 100, 4});
  store::Connection holder(file().string(), store::kBusyTimeoutMs);
  // The exclusive lock keeps the other connections from writing until the COMMIT below.
  holder.exec("BEGIN EXCLUSIVE;");
  EXPECT_EQ(callApi(completeTask_, impatient, "POST", R"({"uid":1,"tid":1})", signedIn()).status, 304);
  holder.exec("COMMIT;");
  // The same handle works again once the lock is gone, so having timed out does not spoil its
  // connections.
  EXPECT_EQ(callApi(completeTask_, impatient, "POST", R"({"uid":1,"tid":1})", signedIn()).status, 200);
}

// A file locked past the busy timeout is waited for once per request,
// whichever reply reads it: the whole history as long as a filtered one.
// The busy handler's retries are counted, so two waits show without a clock.
TEST_F(HistoryTest, AFileLockedPastTheBusyTimeoutIsWaitedForOnce) {
  runSql(file(), kTables + "INSERT INTO history VALUES (1, 2, 't', 5);");
  store::Database impatient(store::Options{file().string(), 200, 4});
  store::Connection holder(file().string(), store::kBusyTimeoutMs);
  holder.exec("BEGIN EXCLUSIVE;");
  // The counter is shared by everything that uses the store, so the difference across one request
  // is taken, not its value.
  const auto retriesOf = [&](const char* query) {
    const std::uint64_t before = store::storeMetrics().busyRetries.value();
    const Answer a = callApi(getHistory, impatient, "GET", "", {}, std::string("/getHistory?") + query);
    EXPECT_EQ(a.status, 500) << query;
    return store::storeMetrics().busyRetries.value() - before;
  };
  const std::uint64_t filtered = retriesOf("uid=1");
  // Without this, two requests that never waited would compare equal and prove nothing.
  ASSERT_GT(filtered, 0u);
  // An empty query asks for the whole history. If that path waited a second time after the first
  // timeout, its retries would come to about twice the filtered count.
  EXPECT_EQ(retriesOf(""), filtered) << "the whole history";
  holder.exec("COMMIT;");
  EXPECT_EQ(callApi(getHistory, impatient, "GET").status, 200);
}

}  // namespace
}  // namespace tally::api
