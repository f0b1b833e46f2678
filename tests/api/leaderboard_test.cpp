#include "api/totals/leaderboard.hpp"
#include "store/schema_versions.hpp"

#include "api/totals/history_scale.hpp"
#include "store/schema.hpp"
#include "support/api_call.hpp"
#include "support/session_call.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tally::api {
namespace {

using testing::Answer;
using testing::callApi;
using testing::runSql;
using testing::TempDir;

const std::string kTables = testing::versionZeroTables() +
                            "INSERT INTO users VALUES ('ann', 'pw', 1, 'member'), ('bo', 'pw', 2, 'member'),"
                            "  ('cy', 'pw', 3, 'admin'), ('di', 'pw', 4, 'member');";

// A week of completions: bo leads overall, ann this week; cy's one completion
// was undone; di did nothing; uid 99 is nobody.
constexpr const char* kWeek =
    "INSERT INTO history VALUES"
    " (2, 1, '2026-12-01T09:00:00.000Z', 20),"
    " (1, 1, '2026-12-14T00:00:00.000Z', 5),"
    " (2, 2, '2026-12-15T10:00:00.000Z', 3),"
    " (1, 3, '2026-12-16T18:30:00.000Z', 6),"
    " (3, 2, '2026-12-17T08:00:00.000Z', 4),"
    " (3, 2, '2026-12-17T08:01:00.000Z', -4),"
    " (99, 1, '2026-12-18T12:00:00.000Z', 50),"
    " (1, 1, '2026-12-21T00:00:00.000Z', 7);";

// A compact form of a reply: "uid:name:points" per row, or the status.
std::string summary(const Answer& a) {
  if (a.status != 200) return "status " + std::to_string(a.status) + (a.body.empty() ? "" : " " + a.body);
  std::string out;
  std::size_t at = 0;
  while ((at = a.body.find("\"uid\": ", at)) != std::string::npos) {
    const auto field = [&](const char* key) {
      const std::size_t start = a.body.find(key, at) + std::string(key).size();
      return a.body.substr(start, a.body.find_first_of(",\n", start) - start);
    };
    if (!out.empty()) out += " ";
    std::string name = field("\"name\": ");
    out += field("\"uid\": ") + ":" + name.substr(1, name.size() - 2) + ":" + field("\"points\": ");
    ++at;
  }
  return out;
}

class LeaderboardTest : public ::testing::Test {
 protected:
  Answer get(const std::string& query, bool signedIn = true) {
    std::vector<http::Header> headers;
    if (signedIn) headers.push_back({"Cookie", cookie_});
    return callApi(testing::throughSessionStep(
                       sessions_, [](web::Context& c, store::Database& db) { getLeaderboard(c, db); }),
                   db_, "GET", "", headers, "/getLeaderboard" + query);
  }

  TempDir dir_;
  store::Database db_{store::Options{(dir_ / "data.db").string(), store::kBusyTimeoutMs, 4}};
  auth::Sessions sessions_;
  std::string cookie_ = "tally_session=" + sessions_.start(auth::SessionUser{1, "ann", "member"});
};

TEST_F(LeaderboardTest, NeedsALiveSession) {
  runSql(dir_ / "data.db", kTables);
  const Answer a = get("", false);
  EXPECT_EQ(a.status, 401);
  EXPECT_EQ(a.body, "");
}

// The board's tests run twice: on a file of version 0, which is totalled
// from its rows, and on the same file brought to the schema that keeps the
// all-time totals (made just before the first request, so that every row
// the test adds later reaches the totals through the triggers).
class LeaderboardOnBoth : public LeaderboardTest, public ::testing::WithParamInterface<bool> {
 protected:
  Answer get(const std::string& query, bool signedIn = true) {
    if (GetParam() && !migrated_) {
      for (const store::Migration& step : store::migrations()) {
        if (step.version == store::kHistoryScaleVersion) runSql(dir_ / "data.db", std::string(step.sql));
      }
      runSql(dir_ / "data.db", "PRAGMA user_version = " + std::to_string(store::kHistoryScaleVersion));
      migrated_ = true;
    }
    return LeaderboardTest::get(query, signedIn);
  }

 private:
  bool migrated_ = false;
};

INSTANTIATE_TEST_SUITE_P(Schemas, LeaderboardOnBoth, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "KeptTotals" : "Rows"; });

TEST_P(LeaderboardOnBoth, TotalsPerUserHighestFirst) {
  runSql(dir_ / "data.db", std::string(kTables) + kWeek);
  EXPECT_EQ(summary(get("")), "2:bo:23 1:ann:18 3:cy:0 4:di:0");
  const Answer one = get("?uid=2");
  EXPECT_EQ(one.status, 200);
  EXPECT_EQ(one.contentType, "application/json; charset=utf-8");
  EXPECT_EQ(one.body,
            "{\n    \"leaderboard\": [\n        {\n            \"uid\": 2,\n            \"name\": \"bo\",\n"
            "            \"points\": 23\n        }\n    ]\n}");
}

TEST_P(LeaderboardOnBoth, PeriodsAndUsersNarrowTheTotals) {
  runSql(dir_ / "data.db", std::string(kTables) + kWeek);
  struct Case {
    const char* query;
    const char* expected;
  };
  const Case cases[] = {
      {"?from=2026-12-14", "1:ann:18 2:bo:3 3:cy:0 4:di:0"},
      {"?from=2026-12-14T00:00:00.000Z&to=2026-12-21T00:00:00.000Z", "1:ann:11 2:bo:3 3:cy:0 4:di:0"},
      {"?from=2026-12-14T00:00:00.001Z", "1:ann:13 2:bo:3 3:cy:0 4:di:0"},
      {"?to=2026-12-14", "2:bo:20 1:ann:0 3:cy:0 4:di:0"},
      // The same instant written with an offset.
      {"?from=2026-12-14T01%3A00%2B01%3A00&to=2026-12-15", "1:ann:5 2:bo:0 3:cy:0 4:di:0"},
      {"?from=2030-01-01", "1:ann:0 2:bo:0 3:cy:0 4:di:0"},
      {"?uid=1", "1:ann:18"},
      {"?uid=1&from=2026-12-20", "1:ann:7"},
      {"?uid=99", ""},
      {"?cachebuster=7&uid=2", "2:bo:23"},
      {"?x=%zz&uid=2", "2:bo:23"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    const Answer a = get(c.query);
    EXPECT_EQ(summary(a), c.expected);
  }
  EXPECT_EQ(get("?uid=99").body, "{\n    \"leaderboard\": null\n}");
}

TEST_P(LeaderboardOnBoth, AMalformedQueryIs400WithNoBody) {
  runSql(dir_ / "data.db", std::string(kTables) + kWeek);
  for (const char* query : {"?uid=ann", "?uid=1&uid=2", "?from=last+week", "?to=", "?from=2026-12-14'--",
                            "?uid=1%20OR%201=1", "?from=%zz"}) {
    SCOPED_TRACE(query);
    EXPECT_EQ(summary(get(query)), "status 400");
  }
}

// Rows as a file may hold them, written by older versions or by hand: no
// total makes the board fail, each is exact, and one beyond 64 bits shows as
// the nearest bound and ranks as shown.
TEST_P(LeaderboardOnBoth, TotalsAreExactAndSaturateInsteadOfOverflowing) {
  runSql(dir_ / "data.db", kTables);
  struct Case {
    const char* name;
    const char* rows;  // (uid, points) pairs
    const char* query;
    const char* expected;
  };
  const Case cases[] = {
      {"twice the largest amount", "(1, 9223372036854775807), (1, 9223372036854775807)", "",
       "1:ann:9223372036854775807 2:bo:0 3:cy:0 4:di:0"},
      {"one past the largest total", "(2, 9223372036854775807), (2, 1)", "",
       "2:bo:9223372036854775807 1:ann:0 3:cy:0 4:di:0"},
      {"one past the smallest total", "(2, -9223372036854775808), (2, -1), (1, -5)", "",
       "3:cy:0 4:di:0 1:ann:-5 2:bo:-9223372036854775808"},
      {"overflows that cancel out are exact",
       "(1, 9223372036854775807), (1, 9223372036854775807), (1, -9223372036854775808), "
       "(1, -9223372036854775808)",
       "", "2:bo:0 3:cy:0 4:di:0 1:ann:-2"},
      {"beyond what a double holds exactly",
       "(1, 9007199254740993), (1, 0), (2, 9223372036854775806), (2, 1)", "",
       "2:bo:9223372036854775807 1:ann:9007199254740993 3:cy:0 4:di:0"},
      {"saturated totals rank by uid, above the largest exact one",
       "(3, 9223372036854775807), (3, 9223372036854775807), (3, 9223372036854775807),"
       "(2, 9223372036854775807), (2, 9223372036854775807), (1, 9223372036854775806)",
       "", "2:bo:9223372036854775807 3:cy:9223372036854775807 1:ann:9223372036854775806 4:di:0"},
      {"one user of a saturated board", "(1, 9223372036854775807), (1, 9223372036854775807), (2, 1)",
       "?uid=1", "1:ann:9223372036854775807"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string rows = c.rows;
    // Each (uid, points) becomes a row of activity 1 at the same time.
    for (std::size_t at = 0; (at = rows.find(", ", rows.find('(', at))) != std::string::npos;) {
      rows.replace(at, 2, ", 1, 't', ");
      at = rows.find(')', at);
    }
    runSql(dir_ / "data.db", "DELETE FROM history; INSERT INTO history VALUES " + rows + ";");
    EXPECT_EQ(summary(get(c.query)), c.expected);
  }
}

// On the newer schema the all-time board reads the kept totals, not the
// rows (so a total made wrong by hand shows), a period still reads the rows,
// and any row the totals leave aside sends the board back to the rows.
TEST_P(LeaderboardOnBoth, AllTimeComesFromTheKeptTotalsWhileTheyAreExact) {
  if (!GetParam()) GTEST_SKIP() << "the kept totals only";
  runSql(dir_ / "data.db", std::string(kTables) + kWeek);
  EXPECT_EQ(summary(get("")), "2:bo:23 1:ann:18 3:cy:0 4:di:0");
  runSql(dir_ / "data.db", "INSERT OR REPLACE INTO history_totals VALUES (4, 1000, 1, 0);");
  EXPECT_EQ(summary(get("")), "4:di:1000 2:bo:23 1:ann:18 3:cy:0");
  EXPECT_EQ(summary(get("?uid=4")), "4:di:1000");
  EXPECT_EQ(summary(get("?from=2026-12-14")), "1:ann:18 2:bo:3 3:cy:0 4:di:0");
  // Beyond what the totals count: the rows again, with di's true 0.
  runSql(dir_ / "data.db", "INSERT INTO history VALUES (3, 1, 't', 2000000000);");
  EXPECT_EQ(summary(get("")), "3:cy:2000000000 2:bo:23 1:ann:18 4:di:0");
  runSql(dir_ / "data.db", "INSERT INTO history VALUES (3, 1, 't', 2.5);");
  EXPECT_EQ(get("").status, 404) << "as the rows answer for a row they cannot read";
}

TEST_F(LeaderboardTest, FailuresOfTheQueryAre500AndUnreadableRows404) {
  EXPECT_EQ(summary(get("")), "status 500") << "no tables";

  // A file of its own per case: the handle keeps its connections open.
  struct Case {
    const char* name;
    const char* rows;
  };
  const Case cases[] = {
      {"a name that is NULL",
       "INSERT INTO users VALUES ('bo', 'pw', 2, 'member'), (NULL, 'pw', 3, 'member');"
       "INSERT INTO history VALUES (2, 1, 't', 5);"},
      {"points that are no number, after some of that user's",
       "INSERT INTO users VALUES ('bo', 'pw', 2, 'member'), ('cy', 'pw', 3, 'member'), ('di', 'pw', 4, "
       "'member');"
       "INSERT INTO history VALUES (2, 1, 't', 5), (3, 1, 't', 1), (3, 1, 't', 'x'), (4, 1, 't', 7);"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto path = dir_ / (std::string(c.name) + ".db");
    runSql(path,
           // Hand-made: a NULL name and an untyped points column are the cases.
           std::string("CREATE TABLE users (name TEXT, password TEXT, uid INTEGER PRIMARY KEY, role TEXT);"
                       "CREATE TABLE history (uid INTEGER, taskid INTEGER, time TEXT, pointsGained);") +
               c.rows);
    store::Database db(store::Options{path.string(), store::kBusyTimeoutMs, 4});
    const Answer a =
        callApi(testing::throughSessionStep(
                    sessions_, [](web::Context& c, store::Database& d) { getLeaderboard(c, d); }),
                db, "GET", "", {{"Cookie", cookie_}}, "/getLeaderboard");
    EXPECT_EQ(a.status, 404);
    EXPECT_EQ(a.body,
              "[\n    {\n        \"uid\": 2,\n        \"name\": \"bo\",\n        \"points\": 5\n    }\n]");
  }
}

}  // namespace
}  // namespace tally::api
