/*
 * Checks the point series from the query string up to the HTTP answer. The first tests call
 * parseSeriesAsk, frameSeries and bucketOf directly, with tables of cases. The SeriesTest ones
 * fill a temporary database, send a request through the session step and compare the whole body,
 * or its sums, with what is expected. Rows are written through path_ while the handlers read
 * through db_, so a test has to insert its rows before it asks. The clock is fixed at kNow, which
 * makes spans without an end repeatable.
 */
#include "api/totals/series.hpp"
#include "store/schema_versions.hpp"

#include "api/totals/history_scale.hpp"
#include "api/totals/leaderboard.hpp"
#include "api/totals/series_buckets.hpp"
#include "store/schema.hpp"
#include "support/api_call.hpp"
#include "support/session_call.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <string>
#include <vector>

namespace tally::api {
namespace {

using std::chrono::hours;
using testing::Answer;
using testing::callApi;
using testing::runSql;
using testing::TempDir;

// For literals in the tests only: value() has no fallback, so a text that does not parse ends the
// test instead of yielding some default time.
base::Instant at(const char* iso) { return base::parseInstant(iso).value(); }

TEST(SeriesAsk, ReadsStepOrMostAndRefusesTheRest) {
  struct Case {
    const char* query;
    bool ok;
    std::int64_t stepHours;  // when ok and a step was asked
    std::int64_t most;       // when ok and most was asked
  };
  // Exactly one of "step" and "most" must be given, once, with "most" a whole number from 2 to
  // 1000. Names are percent-decoded before they are matched, so "st%65p" counts as "step", while a
  // broken escape matters only in a value that is read here: "x=%zz" passes and "step=%zz" does
  // not. Step names are case-sensitive.
  const Case cases[] = {
      {"step=hour", true, 1, 0},
      {"step=day&from=2026-12-01", true, 24, 0},
      {"st%65p=week", true, 24 * 7, 0},
      {"x=%zz&step=day", true, 24, 0},  // not ours to refuse
      {"most=2", true, 0, 2},
      {"most=1000&uid=3", true, 0, 1000},
      {"", false, 0, 0},
      {"from=2026-12-01", false, 0, 0},
      {"step=day&most=10", false, 0, 0},
      {"step=day&step=day", false, 0, 0},
      {"most=5&most=5", false, 0, 0},
      {"step=month", false, 0, 0},
      {"step=Day", false, 0, 0},
      {"step=", false, 0, 0},
      {"step=%zz", false, 0, 0},
      {"most=1", false, 0, 0},
      {"most=1001", false, 0, 0},
      {"most=-5", false, 0, 0},
      {"most=10.5", false, 0, 0},
      {"most=99999999999999999999", false, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    const std::optional<SeriesAsk> ask = parseSeriesAsk(c.query);
    // ASSERT, not EXPECT, because the lines below dereference the optional. A mismatch leaves the
    // whole test, so the later cases do not run.
    ASSERT_EQ(ask.has_value(), c.ok);
    if (!c.ok) continue;
    // A 0 in the table means "not asked". That is unambiguous, since no accepted step or "most" is
    // 0.
    EXPECT_EQ(ask->step.has_value(), c.stepHours != 0);
    if (ask->step) {
      EXPECT_EQ(*ask->step, hours{c.stepHours});
    }
    EXPECT_EQ(ask->most.value_or(0), c.most);
  }
}

TEST(SeriesFrame, FitsTheAskedStepOrTheFinestThatFits) {
  struct Case {
    const char* name;
    SeriesAsk ask;
    const char* start;
    const char* end;
    std::int64_t stepHours;  // 0: refused
    std::int64_t count;
  };
  // With "most", the step is the finest of a fixed ladder that fits, not the finest whole number
  // of hours. A week is 168 hours: in 100 buckets, 2-hour steps would give 84 and fit, yet 3 hours
  // and 56 buckets are expected. Likewise a month of 744 hours gets 12-hour steps, though 8 would
  // give 93. Past the ladder's named steps the length doubles: 728 * 4096 days covers all of time
  // in 2 buckets, and half of that would need 3.
  const Case cases[] = {
      {"days over three days", {hours{24}, {}}, "2026-12-01", "2026-12-04", 24, 3},
      {"a part bucket counts", {hours{24}, {}}, "2026-12-01", "2026-12-03T00:00:00.001Z", 24, 3},
      {"an empty span has one bucket", {hours{24}, {}}, "2026-12-04", "2026-12-04", 24, 1},
      {"an end before the start too", {hours{1}, {}}, "2026-12-04", "2026-12-01", 1, 1},
      {"10,000 hours is the most", {hours{1}, {}}, "2026-01-01", "2027-02-21T16:00:00.000Z", 1, 10000},
      {"one more is refused", {hours{1}, {}}, "2026-01-01", "2027-02-21T16:00:00.001Z", 0, 0},
      {"a week in 100: 3 hours", {{}, 100}, "2026-12-14", "2026-12-21", 3, 56},
      {"a week in 168: hours", {{}, 168}, "2026-12-14", "2026-12-21", 1, 168},
      {"a week in 10: days", {{}, 10}, "2026-12-14", "2026-12-21", 24, 7},
      {"a month in 100: 12 hours", {{}, 100}, "2026-12-01", "2027-01-01", 12, 62},
      {"five years in 150: 2 weeks", {{}, 150}, "2021-12-21", "2026-12-21", 24 * 14, 131},
      {"all of time in 2: doubling", {{}, 2}, "0000-01-01", "9999-12-31", 24 * 728 * 4096, 2},
      // A start within an hour or a day: the frame starts at that hour, or that day for whole days.
      {"hours from 09:13", {hours{1}, {}}, "2026-12-14T09:13:13.500Z", "2026-12-14T11:00:00.000Z", 1, 2},
      {"3 hours from 09:13", {{}, 100}, "2026-12-14T09:13:13.500Z", "2026-12-21T09:13:13.500Z", 3, 57},
      {"days from 09:13", {hours{24}, {}}, "2026-12-14T09:13:13.500Z", "2026-12-16T09:13:13.500Z", 24, 3},
      {"weeks from 23:59",
       {hours{24 * 7}, {}},
       "2026-12-13T23:59:59.999Z",
       "2026-12-14T00:00:00.001Z",
       24 * 7,
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::optional<SeriesFrame> frame = frameSeries(c.ask, at(c.start), at(c.end));
    // A refused case carries a step of 0, so this one comparison covers both outcomes, and the 0
    // never reaches the alignment check below.
    ASSERT_EQ(frame.has_value(), c.stepHours != 0);
    if (!frame) continue;
    EXPECT_EQ(frame->step, hours{c.stepHours});
    EXPECT_EQ(frame->count, c.count);
    // Only the hour or the day is rounded down to, never the step itself. Weeks therefore run from
    // the start's own day, not from a Monday, and a start at 09:13 gives 09:00 for 3-hour steps.
    // The count is taken from the rounded start: from 09:00 to 09:13 a week later is a little over
    // 168 hours, hence 57 buckets of 3 hours and not 56.
    const base::Instant aligned = c.stepHours % 24 == 0 ? std::chrono::floor<std::chrono::days>(at(c.start))
                                                        : std::chrono::floor<hours>(at(c.start));
    EXPECT_EQ(frame->start, aligned);
  }
}

TEST(SeriesFrame, EveryInstantFallsInABucket) {
  // Seven days from the 14th, so the frame ends where the 21st begins. bucketOf clamps to 0..6 and
  // never reports "outside"; leaving out rows beyond the period has to happen before it is called.
  const SeriesFrame frame{at("2026-12-14"), hours{24}, 7};
  struct Case {
    const char* time;
    std::int64_t bucket;
  };
  const Case cases[] = {
      {"2026-12-14", 0},       {"2026-12-14T23:59:59.999Z", 0},
      {"2026-12-15", 1},       {"2026-12-20T23:59:59.999Z", 6},
      {"2026-12-13T23:00", 0},  // before the start: the first
      {"2026-12-21", 6},        // at or past the end: the last
      {"2030-01-01", 6},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.time);
    EXPECT_EQ(frame.bucketOf(at(c.time)), c.bucket);
  }
}

// Hand-made: history without NOT NULL, for the row whose time is NULL below.
constexpr const char* kTables =
    "CREATE TABLE users (name TEXT NOT NULL UNIQUE, password TEXT NOT NULL, uid INTEGER PRIMARY KEY,"
    " role TEXT);"
    "CREATE TABLE history (uid INTEGER, taskid INTEGER, time TEXT, pointsGained INTEGER);"
    "INSERT INTO users VALUES ('ann', 'pw', 1, 'member'), ('bo', 'pw', 2, 'member'),"
    "  ('cy', 'pw', 3, 'admin'), ('di', 'pw', 4, 'member');";

// The leaderboard's week: bo leads overall, ann this week; cy's one
// completion was undone; di did nothing; uid 99 is nobody.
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

// Handed to getSeries as the present time. Expected bodies depend on it wherever a query has no
// "to", so moving it changes their bucket counts and starts.
const base::Instant kNow = base::parseInstant("2026-12-21T12:00:00.000Z").value();

// The body without its white space (no text of a series holds any).
std::string compact(const Answer& a) {
  // Any other status becomes part of the text, so a comparison with an expected body fails showing
  // the status instead of an empty string.
  if (a.status != 200) return "status " + std::to_string(a.status) + (a.body.empty() ? "" : " " + a.body);
  std::string out = a.body;
  // Takes unsigned char because std::isspace is undefined for negative values, which a plain char
  // may hold.
  const auto blank = [](unsigned char c) { return std::isspace(c) != 0; };
  out.erase(std::remove_if(out.begin(), out.end(), blank), out.end());
  return out;
}

// Each uid's sum over the series' buckets, read back from the compact body.
std::map<std::int64_t, std::int64_t> sumsOf(const std::string& body) {
  std::map<std::int64_t, std::int64_t> sums;
  std::size_t place = 0;
  // A body whose series is null has no match, and the result is an empty map.
  while ((place = body.find("{\"uid\":", place)) != std::string::npos) {
    // 7 is the length of the text just matched; std::stoll stops by itself at the comma after the
    // number.
    const std::int64_t uid = std::stoll(body.substr(place + 7));
    const std::size_t open = body.find("\"points\":[", place) + 10;
    const std::size_t close = body.find(']', open);
    std::string list = body.substr(open, close - open);
    std::int64_t sum = 0;
    // For "5,6" the first turn adds 5 and moves to index 2. The second finds no comma, takes the
    // rest, adds 6 and sets from to the size, which ends the loop.
    for (std::size_t from = 0; from < list.size();) {
      const std::size_t comma = list.find(',', from);
      sum += std::stoll(list.substr(from, comma - from));
      from = comma == std::string::npos ? list.size() : comma + 1;
    }
    sums[uid] = sum;
    // Going on from the closing bracket keeps the search from finding the same entry again.
    place = close;
  }
  return sums;
}

// Runs on a file of version 0 (the rows only), on one with the history's
// indexes, which the reads then take, and on one with the hour and day
// totals too: all answer alike.
class SeriesTest : public ::testing::TestWithParam<int> {
 protected:
  // Runs after the members are built, so db_ already exists when the tables are made. The
  // migrations see an empty history, as each test inserts its rows later.
  void SetUp() override {
    runSql(path_, std::string(kTables));
    if (GetParam() != 0) {
      for (const store::Migration& step : store::migrations()) {
        // Steps before the history's indexes are skipped, because kTables makes the tables by
        // hand. The upper bound is what separates the "Indexed" file from the "Buckets" one.
        if (step.version >= store::kHistoryScaleVersion && step.version <= GetParam())
          runSql(path_, std::string(step.sql));
      }
      // user_version is the number SQLite keeps in the file's header. It is 0 in a new file, so
      // the "Rows" case needs no statement.
      runSql(path_, "PRAGMA user_version = " + std::to_string(GetParam()));
    }
  }

  // The session belongs to ann, a plain member, yet the tests expect other users' points too:
  // being signed in is enough. With signedIn false no Cookie header is sent at all.
  Answer series(const std::string& query, bool signedIn = true) {
    std::vector<http::Header> headers;
    if (signedIn) headers.push_back({"Cookie", cookie_});
    return callApi(testing::throughSessionStep(
                       sessions_, [](web::Context& c, store::Database& db) { getSeries(c, db, kNow); }),
                   db_, "GET", "", headers, "/getSeries" + query);
  }

  Answer board(const std::string& query) {
    return callApi(testing::throughSessionStep(
                       sessions_, [](web::Context& c, store::Database& db) { getLeaderboard(c, db); }),
                   db_, "GET", "", {{"Cookie", cookie_}}, "/getLeaderboard" + query);
  }

  // The order of these members matters: path_ is made from dir_, db_ from path_ and cookie_ from
  // sessions_. Destruction runs backwards, so db_ goes before the directory that holds its file.
  TempDir dir_;
  std::filesystem::path path_ = dir_ / "data.db";
  store::Database db_{store::Options{path_.string(), store::kBusyTimeoutMs, 4}};
  auth::Sessions sessions_;
  std::string cookie_ = "tally_session=" + sessions_.start(auth::SessionUser{1, "ann", "member"});
};

// googletest needs unique names of letters and digits here; they tell which kind of file a failing
// test ran on.
INSTANTIATE_TEST_SUITE_P(Schemas, SeriesTest,
                         ::testing::Values(0, store::kHistoryScaleVersion, store::kHistoryBucketsVersion),
                         [](const auto& info) {
                           return info.param == 0                             ? "Rows"
                                  : info.param == store::kHistoryScaleVersion ? "Indexed"
                                                                              : "Buckets";
                         });

TEST_P(SeriesTest, SumsEachUsersPointsPerBucket) {
  runSql(path_, kWeek);
  struct Case {
    const char* query;
    const char* expected;
  };
  // "at" and "points" are parallel lists, and buckets without rows are left out. A bucket whose
  // rows cancel stays: uid 3's 4 and -4 give a 0 at 3. The end is exclusive, so ann's 7 at
  // midnight on the 21st is missing from the first answer. In the second, weeks count from the
  // 1st: her 5 on the 14th is 13 days in, bucket 1, while 6 and 7 fall in bucket 2 and make 13.
  // With no rows and no "from", the one bucket starts at the present hour.
  const Case cases[] = {
      {"?step=day&from=2026-12-14&to=2026-12-21",
       R"({"start":"2026-12-14T00:00:00.000Z","step":86400,"buckets":7,"series":[)"
       R"({"uid":1,"at":[0,2],"points":[5,6]},{"uid":2,"at":[1],"points":[3]},)"
       R"({"uid":3,"at":[3],"points":[0]},{"uid":99,"at":[4],"points":[50]}]})"},
      // Without "from" the span starts at the earliest row's day, without "to" it ends now.
      {"?step=week", R"({"start":"2026-12-01T00:00:00.000Z","step":604800,"buckets":3,"series":[)"
                     R"({"uid":1,"at":[1,2],"points":[5,13]},{"uid":2,"at":[0,2],"points":[20,3]},)"
                     R"({"uid":3,"at":[2],"points":[0]},{"uid":99,"at":[2],"points":[50]}]})"},
      // 180 hours in 3 buckets at most: a week's step.
      {"?most=3&uid=1&from=2026-12-14",
       R"({"start":"2026-12-14T00:00:00.000Z","step":604800,"buckets":2,"series":[)"
       R"({"uid":1,"at":[0,1],"points":[11,7]}]})"},
      {"?step=hour&uid=4", R"({"start":"2026-12-21T12:00:00.000Z","step":3600,"buckets":1,"series":null})"},
      {"?step=day&from=2027-01-01",
       R"({"start":"2027-01-01T00:00:00.000Z","step":86400,"buckets":1,"series":null})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    EXPECT_EQ(compact(series(c.query)), c.expected);
  }
}

// Each uid's non-zero total on the leaderboard, from its compact body.
std::map<std::int64_t, std::int64_t> boardOf(const std::string& body) {
  std::map<std::int64_t, std::int64_t> totals;
  // Here "points" is a plain number, not a list, so 9 characters are skipped and not 10. The ++p
  // steps off the entry just read.
  for (std::size_t p = 0; (p = body.find("{\"uid\":", p)) != std::string::npos; ++p) {
    const std::int64_t points = std::stoll(body.substr(body.find("\"points\":", p) + 9));
    if (points != 0) totals[std::stoll(body.substr(p + 7))] = points;
  }
  return totals;
}

TEST_P(SeriesTest, AddsUpToTheLeaderboardOfTheSamePeriod) {
  // uid 4's second row carries the date of the 20th but is the instant 23:00Z on the 19th. uid 2's
  // new row lies an hour after kNow, so a series without "to" has to reach past the present to
  // match the board.
  runSql(path_, std::string(kWeek) +
                    "INSERT INTO history VALUES (4, 1, '2026-12-19T23:59:59.999Z', -2),"
                    " (4, 1, '2026-12-20T00:00:00.000+01:00', 9), (2, 3, '2026-12-21T13:00:00.000Z', 1);");
  // The start at 08:00:30 falls between uid 3's 4 and its undoing at 08:01, so only the -4 counts.
  // The frame itself starts at 08:00 or at midnight, and the 4 must still stay out of its first
  // bucket; a total for that whole hour would say 0.
  for (const std::string period : {"", "from=2026-12-14", "from=2026-12-17T08:00:30Z&to=2026-12-21",
                                   "to=2026-12-20", "uid=4", "uid=2&from=2026-12-02"}) {
    for (const std::string ask : {"step=hour", "step=day", "step=week", "most=2", "most=1000"}) {
      const std::string query = "?" + ask + (period.empty() ? "" : "&" + period);
      SCOPED_TRACE(query);
      const Answer s = series(query);
      // An error's body would read as no sums at all, so the status has to be settled first.
      ASSERT_EQ(s.status, 200);
      std::map<std::int64_t, std::int64_t> sums = sumsOf(compact(s));
      sums.erase(99);  // nobody's: not on the board
      // boardOf drops zero totals, and the same must happen here: uid 3's points cancel to 0 in
      // some of the periods.
      std::erase_if(sums, [](const auto& entry) { return entry.second == 0; });
      EXPECT_EQ(sums, boardOf(compact(board("?" + period))));
    }
  }
}

TEST_P(SeriesTest, LeavesUndatedRowsOutAndCountsOddOnesNearby) {
  // By SQLite's rules the TEXT column turns the number 20261215 into text, while the blob stays a
  // blob. All the rows worth 100 must vanish from the sums and leave the span alone.
  runSql(path_,
         "INSERT INTO history VALUES (1, 1, '2026-12-14T10:00:00.000Z', 5), (1, 1, NULL, 100),"
         " (1, 1, 'yesterday', 100), (1, 1, 20261215, 100), (1, 1, X'32303236', 100), (1, 1, '', 100),"
         // The latest time as text, which is no time: the span's end is found among the rest.
         " (1, 1, '2026-13-40', 100),"
         // Within the second query's period as text, before it as an instant: its first bucket.
         " (2, 1, '2026-12-14T00:30:00+01:00', 7),"
         // Beyond the huge: saturated, as the leaderboard shows it.
         " (3, 1, '2026-12-15', 9223372036854775807), (3, 1, '2026-12-15', 9223372036854775807),"
         // A day ahead of now: the span reaches it.
         " (4, 1, '2026-12-22T11:00:00.000Z', 1);");
  // uid 2's time is 23:30Z on the 13th, which sets the start; uid 4's on the 22nd sets the end,
  // giving ten days and bucket 9. uid 3's two rows stop at the largest 64-bit value instead of
  // wrapping round.
  EXPECT_EQ(compact(series("?step=day")),
            R"({"start":"2026-12-13T00:00:00.000Z","step":86400,"buckets":10,"series":[)"
            R"({"uid":1,"at":[1],"points":[5]},{"uid":2,"at":[0],"points":[7]},)"
            R"({"uid":3,"at":[2],"points":[9223372036854775807]},{"uid":4,"at":[9],"points":[1]}]})");
  EXPECT_EQ(compact(series("?step=day&from=2026-12-14&to=2026-12-16")),
            R"({"start":"2026-12-14T00:00:00.000Z","step":86400,"buckets":2,"series":[)"
            R"({"uid":1,"at":[0],"points":[5]},{"uid":2,"at":[0],"points":[7]},)"
            R"({"uid":3,"at":[1],"points":[9223372036854775807]}]})");
}

// Times that read as no instant are left out, and a time on a bucket's edge
// counts on the edge's later side.
TEST_P(SeriesTest, UndatedRowsAreLeftOutAndEdgesBelongToTheLaterBucket) {
  runSql(path_,
         "INSERT INTO history VALUES (1, 1, '2026-12-14T10:00:00.000Z', 5), (1, 1, '2026-13-40', 100),"
         " (1, 1, '2026-12-14Tnoon', 100), (1, 1, '2026-12-14T25:00:00.000Z', 100),"
         " (2, 1, '2026-12-15T00:00:00.000Z', 3), (2, 1, '2026-12-15T23:59:59.999Z', 4);");
  // The 3 at midnight and the 4 in the day's last millisecond share bucket 1 and make 7. Were the
  // edge counted to the earlier day, uid 2 would show two buckets.
  EXPECT_EQ(compact(series("?step=day&from=2026-12-14&to=2026-12-16")),
            R"({"start":"2026-12-14T00:00:00.000Z","step":86400,"buckets":2,"series":[)"
            R"({"uid":1,"at":[0],"points":[5]},{"uid":2,"at":[1],"points":[7]}]})");
}

TEST_P(SeriesTest, RefusesWhatItCannotAnswer) {
  // uid 5's rows run from the year 1000.
  runSql(path_, std::string(kWeek) + "INSERT INTO history VALUES (5, 1, '1000-01-01', 1);");
  struct Case {
    const char* query;
    int status;
  };
  const Case cases[] = {
      {"", 400},
      {"?from=2026-12-14", 400},
      {"?step=fortnight", 400},
      {"?step=day&most=5", 400},
      {"?step=day&uid=ann", 400},
      {"?step=day&from=yesterday", 400},
      {"?step=day&from=2026-12-01&from=2026-12-02", 400},
      {"?step=hour&from=2026-01-01&to=2027-02-21T16:00Z", 200},  // 10,000 hours
      {"?step=hour&from=2026-01-01&to=2027-02-21T17:00Z", 400},
      // Without "from" the span is the rows': too long for weeks, not for "most".
      {"?step=week&uid=5", 400},
      {"?step=week", 400},
      {"?most=50&uid=5", 200},
      {"?step=week&uid=1", 200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    const Answer a = series(c.query);
    EXPECT_EQ(a.status, c.status);
    if (c.status != 200) {
      EXPECT_EQ(a.body, "");
    }
  }
  // The query is a valid one, so the missing session alone accounts for the 401.
  const Answer signedOut = series("?step=day", false);
  EXPECT_EQ(signedOut.status, 401);
  EXPECT_EQ(signedOut.body, "");
}

TEST_P(SeriesTest, UnreadableRowsAre404AndMissingTables500) {
  // SQLite keeps 'x' as text even in an INTEGER column. That one row fails the whole answer, uid
  // 1's good row included.
  runSql(path_, "INSERT INTO history VALUES (1, 1, '2026-12-14', 5), (2, 1, '2026-12-15', 'x');");
  const Answer unreadable = series("?step=day");
  EXPECT_EQ(unreadable.status, 404);
  EXPECT_EQ(unreadable.body, "");
  EXPECT_EQ(board("").status, 404) << "the leaderboard cannot total it either";
  // Comes last because nothing can be read afterwards. It separates the two failures: points that
  // cannot be read give 404, a query that cannot run gives 500.
  runSql(path_, "DROP TABLE history");
  EXPECT_EQ(series("?step=day").status, 500);
}

}  // namespace
}  // namespace tally::api
