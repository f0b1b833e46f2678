/*
 * Drives the undo route over a hand-made file and checks its reply, what it stores and what it
 * leaves alone. Each test puts rows into history by plain SQL, sends undos through the session
 * step, and reads the table back. The clock stands still, so the limits of the undo window can be
 * tested to the millisecond. The last test opens further databases, one without the history table
 * and one with a short busy timeout, to bring about failures of the store.
 */
#include "api/history/undo.hpp"
#include "api/common/store_failure.hpp"

#include "api/totals/leaderboard.hpp"
#include "base/iso_time.hpp"
#include "support/api_call.hpp"
#include "support/session_call.hpp"
#include "support/table_fixture.hpp"
#include "support/test_support.hpp"

#include "store/connection.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tally::api {
namespace {

using testing::Answer;
using testing::callApi;
using testing::runSql;

// Hand-made: no NOT NULL, for the rows with a NULL time the cases add.
constexpr const char* kTables =
    "CREATE TABLE history (uid INTEGER, taskid INTEGER, time TEXT, pointsGained INTEGER);"
    "CREATE TABLE users (name TEXT, password TEXT, uid INTEGER PRIMARY KEY, role TEXT);"
    "INSERT INTO users VALUES ('tester', 'pw', 1, 'member'), ('kid', 'pw', 2, 'member');"
    "CREATE TABLE activities (id INTEGER PRIMARY KEY, name TEXT, points INTEGER);"
    "INSERT INTO activities VALUES (2, 'Dishes', 5), (3, 'Walk', 3), (4, 'Shouting', -2);";

// The server's clock in these tests.
constexpr const char* kNow = "2026-12-20T10:00:00.000Z";

// The time is put in unchanged and unescaped, since the undo looks for a row with exactly this
// text.
std::string undoBody(std::int64_t uid, std::int64_t tid, const std::string& time) {
  return "{\"uid\":" + std::to_string(uid) + ",\"tid\":" + std::to_string(tid) + ",\"time\":\"" + time +
         "\"}";
}

// The whole reply as the route prints it: four spaces of indent, this order of keys, no line break
// at the end. Comparing all of it means a change of layout fails the tests too.
std::string echoOf(std::int64_t uid, std::int64_t tid, const std::string& time, std::int64_t points) {
  return "{\n    \"uid\": " + std::to_string(uid) + ",\n    \"tid\": " + std::to_string(tid) +
         ",\n    \"time\": \"" + time + "\",\n    \"pointsGained\": " + std::to_string(points) + "\n}";
}

// The undo route over a file of its own, with the member "tester" (uid 1)
// signed in, an admin session, and a clock that stands at kNow.
class UndoTest : public testing::TableTest {
 protected:
  void SetUp() override { runSql(file(), kTables); }

  Answer undo(const std::string& body, std::vector<http::Header> headers) {
    return callApi(
        testing::throughSessionStep(
            sessions_, [this](web::Context& c, store::Database& db) { undoCompletion(c, db, clock_); }),
        db_, "POST", body, std::move(headers));
  }
  Answer undo(const std::string& body) { return undo(body, signedIn()); }
  Answer undoAsAdmin(const std::string& body) { return undo(body, {{"Cookie", admin_}}); }

  void rows(const std::string& values) { runSql(file(), "INSERT INTO history VALUES " + values + ";"); }
  // SQLite's || gives NULL if either side is NULL, so a NULL time is replaced by a word before
  // joining; otherwise that row's whole text would be NULL. Ordering by rowid puts a new reversal
  // last.
  std::vector<std::string> stored() {
    return textRows(
        "SELECT uid || '|' || taskid || '|' || COALESCE(time, 'NULL') || '|' || pointsGained FROM history "
        "ORDER BY rowid");
  }

  std::chrono::system_clock::time_point now_ = *base::parseInstant(kNow);
  base::WallClock clock_ = [this] { return now_; };
  // The admin is uid 7, who is not in the users table, so the right to undo others' rows comes
  // from the role in the session here.
  std::string admin_ = "tally_session=" + sessions_.start({7, "parent", "admin"});
};

TEST_F(UndoTest, WritesTheReversalWithTheSameTimeAndAnswersIt) {
  rows("(1, 2, '2026-12-20T09:58:00.000Z', 5), (1, 3, '2026-12-20T09:58:00.000Z', 3)");
  // The points in the body are the client's idea; the row's are what count.
  const Answer a = undo(R"({"uid":1,"tid":2,"time":"2026-12-20T09:58:00.000Z","pointsGained":999})");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.contentType, "application/json; charset=utf-8");
  EXPECT_EQ(a.body, echoOf(1, 2, "2026-12-20T09:58:00.000Z", -5));
  EXPECT_EQ(stored(),
            (std::vector<std::string>{"1|2|2026-12-20T09:58:00.000Z|5", "1|3|2026-12-20T09:58:00.000Z|3",
                                      "1|2|2026-12-20T09:58:00.000Z|-5"}));

  // The pair nets to zero in every period, the undo's minute included.
  for (const char* query : {"", "?from=2026-12-20T09:58:00.000Z&to=2026-12-20T09:58:00.001Z"}) {
    // The rows give 5 - 5 + 3 = 3 for uid 1. The second query covers the one millisecond of the
    // completion, so it holds only because the reversal keeps the completion's time: stamped with
    // the clock's 10:00 it would fall outside, and the board would show 8.
    SCOPED_TRACE(query);
    const Answer board = callApi(
        testing::throughSessionStep(sessions_,
                                    [](web::Context& c, store::Database& db) { getLeaderboard(c, db); }),
        db_, "GET", "", signedIn(), std::string("/getLeaderboard") + query + (*query ? "&" : "?") + "uid=1");
    EXPECT_NE(board.body.find("\"points\": 3"), std::string::npos) << board.body;
  }
}

TEST_F(UndoTest, EachReplyForItsCase) {
  struct Case {
    const char* name;
    const char* history;  // the rows before the undo
    bool admin;
    std::string body;
    int status;
    // Left empty, it means the reply to a refused undo must have no body at all; the 403 cases are
    // the ones that set it.
    const char* reason = "";  // of a 403 with a body
  };
  const std::string t = "2026-12-20T09:55:00.000Z";
  // One millisecond outside the ten minutes before kNow: 09:50:00.000 is still accepted, this is
  // not.
  const std::string old = "2026-12-20T09:49:59.999Z";
  // A row is found by the text of its time: 09:55:00Z is the same instant as 09:55:00.000Z and
  // still gets 404. Whether it is undone already is judged over the user's rows of that activity,
  // so a -5 stored a minute later uses up the 5, while two fives and one -5 leave one to undo. The
  // window goes by the instant: 11:05+01:00 is 10:05Z, five minutes ahead of kNow. The negative of
  // INT64_MIN is 2^63, one more than the type holds, so that row gets 304.
  const Case cases[] = {
      {"the member's own completion", "(1, 2, '2026-12-20T09:55:00.000Z', 5)", false, undoBody(1, 2, t), 200},
      // This file keeps no note of who recorded a row: a row whose undo would
      // give its member points may have been an admin's, unless it is exactly
      // what the member's own Done of that activity records.
      {"a negative row of an activity worth more, as its member", "(1, 2, '2026-12-20T09:55:00.000Z', -2)",
       false, undoBody(1, 2, t), 403, "admin-only"},
      {"a negative row of an activity worth more, as an admin", "(1, 2, '2026-12-20T09:55:00.000Z', -2)",
       true, undoBody(1, 2, t), 200},
      {"the member's own Done of an activity that takes points", "(1, 4, '2026-12-20T09:55:00.000Z', -2)",
       false, undoBody(1, 4, t), 200},
      {"a penalty, as its member", "(1, 0, '2026-12-20T09:55:00.000Z', -50)", false, undoBody(1, 0, t), 403,
       "admin-only"},
      {"a bonus, as its member", "(1, 0, '2026-12-20T09:55:00.000Z', 50)", false, undoBody(1, 0, t), 403,
       "admin-only"},
      {"a penalty, as an admin", "(1, 0, '2026-12-20T09:55:00.000Z', -50)", true, undoBody(1, 0, t), 200},
      {"a zero-point completion", "(1, 2, '2026-12-20T09:55:00.000Z', 0)", false, undoBody(1, 2, t), 200},
      {"another user's, as a member", "(2, 2, '2026-12-20T09:55:00.000Z', 5)", false, undoBody(2, 2, t), 403,
       "not-yours"},
      {"another user's, as an admin", "(2, 2, '2026-12-20T09:55:00.000Z', 5)", true, undoBody(2, 2, t), 200},
      {"no such time", "(1, 2, '2026-12-20T09:55:00.000Z', 5)", false,
       undoBody(1, 2, "2026-12-20T09:55:00.001Z"), 404},
      {"the same instant written otherwise", "(1, 2, '2026-12-20T09:55:00.000Z', 5)", false,
       undoBody(1, 2, "2026-12-20T09:55:00Z"), 404},
      {"no such activity", "(1, 2, '2026-12-20T09:55:00.000Z', 5)", false, undoBody(1, 3, t), 404},
      {"no rows at all", "(2, 2, '2026-12-20T09:55:00.000Z', 5)", true, undoBody(1, 2, t), 404},
      {"undone already", "(1, 2, '2026-12-20T09:55:00.000Z', 5), (1, 2, '2026-12-20T09:55:00.000Z', -5)",
       false, undoBody(1, 2, t), 409},
      {"undone by the older page, at the time of the undo",
       "(1, 2, '2026-12-20T09:55:00.000Z', 5), (1, 2, '2026-12-20T09:56:00.000Z', -5)", false,
       undoBody(1, 2, t), 409},
      {"the time of an older page's reversal",
       "(1, 2, '2026-12-20T09:55:00.000Z', 5), (1, 2, '2026-12-20T09:56:00.000Z', -5)", false,
       undoBody(1, 2, "2026-12-20T09:56:00.000Z"), 409},
      {"one of two identical completions left",
       "(1, 2, '2026-12-20T09:55:00.000Z', 5), "
       "(1, 2, '2026-12-20T09:55:00.000Z', 5), (1, 2, '2026-12-20T09:55:00.000Z', -5)",
       false, undoBody(1, 2, t), 200},
      {"ten minutes ago exactly", "(1, 2, '2026-12-20T09:50:00.000Z', 5)", false,
       undoBody(1, 2, "2026-12-20T09:50:00.000Z"), 200},
      {"ten minutes ahead exactly", "(1, 2, '2026-12-20T10:10:00.000Z', 5)", false,
       undoBody(1, 2, "2026-12-20T10:10:00.000Z"), 200},
      {"just over ten minutes ago", "(1, 2, '2026-12-20T09:49:59.999Z', 5)", false, undoBody(1, 2, old), 422},
      {"just over ten minutes ahead", "(1, 2, '2026-12-20T10:10:00.001Z', 5)", false,
       undoBody(1, 2, "2026-12-20T10:10:00.001Z"), 422},
      {"a time with an offset, within the window", "(1, 2, '2026-12-20T11:05:00+01:00', 5)", false,
       undoBody(1, 2, "2026-12-20T11:05:00+01:00"), 200},
      {"a time that is not a date", "(1, 2, 'today', 5)", false, undoBody(1, 2, "today"), 422},
      {"the last instant of year 9999", "(1, 2, '9999-12-31T23:59:59.999Z', 5)", false,
       undoBody(1, 2, "9999-12-31T23:59:59.999Z"), 422},
      {"the first instant of year 0000", "(1, 2, '0000-01-01T00:00:00.000Z', 5)", false,
       undoBody(1, 2, "0000-01-01T00:00:00.000Z"), 422},
      {"an empty time", "(1, 2, '', 5)", false, undoBody(1, 2, ""), 422},
      {"INT64_MIN points have no reversal", "(1, 2, '2026-12-20T09:55:00.000Z', -9223372036854775808)", true,
       undoBody(1, 2, t), 304},
      {"an unreadable row of that user and activity",
       "(1, 2, '2026-12-20T09:55:00.000Z', 5), (1, 2, NULL, 5)", false, undoBody(1, 2, t), 500},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one file, so history is emptied first; a row left over could count as a
    // completion or a reversal in the next case.
    runSql(file(), "DELETE FROM history;");
    rows(c.history);
    const std::vector<std::string> before = stored();
    const Answer a = c.admin ? undoAsAdmin(c.body) : undo(c.body);
    EXPECT_EQ(a.status, c.status);
    const std::vector<std::string> after = stored();
    if (c.status == 200) {
      ASSERT_EQ(after.size(), before.size() + 1);
      EXPECT_NE(a.body, "");
    } else {
      if (*c.reason != '\0') {
        EXPECT_NE(a.body.find(std::string("\"reason\": \"") + c.reason + "\""), std::string::npos) << a.body;
      } else {
        EXPECT_EQ(a.body, "");
      }
      EXPECT_EQ(after, before) << "nothing stored";
    }
    // A 304 comes without a body to explain itself, so the reason must be among the errors the
    // call collected.
    if (c.status == 304) {
      EXPECT_FALSE(a.errors.empty()) << "a reason for the log";
    }
  }
}

TEST_F(UndoTest, ARefusedBodyIsAnsweredBeforeAnyCheckAndStoresNothing) {
  rows("(1, 2, '2026-12-20T09:55:00.000Z', 5)");
  const Answer noSession = undo(undoBody(1, 2, "2026-12-20T09:55:00.000Z"), {});
  EXPECT_EQ(noSession.status, 401);
  EXPECT_EQ(noSession.body, "");

  const Answer bad = undo(R"({"uid":1,"tid":"two","time":"2026-12-20T09:55:00.000Z"})");
  EXPECT_EQ(bad.status, 400);
  // The 400 echoes what could be read: uid and time come back as sent, while the tid that is a
  // text and the absent points come back as 0. A body that is not JSON gives nothing to echo,
  // hence the zeros and the empty time below.
  EXPECT_EQ(bad.body, echoOf(1, 0, "2026-12-20T09:55:00.000Z", 0));

  const Answer notJson = undo("[not json");
  EXPECT_EQ(notJson.status, 400);
  EXPECT_EQ(notJson.body, echoOf(0, 0, "", 0));
  EXPECT_EQ(stored().size(), 1u);
}

// Every successful undo cancels one of the two: with 5, 5, -5, -5 stored nothing is left to undo,
// so the third gets 409 and the count stays at 4.
TEST_F(UndoTest, UndoingIdenticalCompletionsOneByOne) {
  rows("(1, 2, '2026-12-20T09:55:00.000Z', 5), (1, 2, '2026-12-20T09:55:00.000Z', 5)");
  const std::string body = undoBody(1, 2, "2026-12-20T09:55:00.000Z");
  EXPECT_EQ(undo(body).status, 200);
  EXPECT_EQ(undo(body).status, 200);
  EXPECT_EQ(undo(body).status, 409);
  EXPECT_EQ(stored().size(), 4u);
}

// A failure of the store as the route answers it: 500 through recovery, and
// 503 with Retry-After for a file locked past the busy timeout.
TEST_F(UndoTest, FailuresOfTheFileAre500Or503AndStoreNothing) {
  const auto bare = dir_ / "bare.db";
  // Hand-made: the case is a file without the history table.
  runSql(bare, "CREATE TABLE users (name TEXT);");
  store::Database noTable(store::Options{bare.string(), store::kBusyTimeoutMs, 4});
  const Answer missing =
      callApi(testing::throughSessionStep(
                  sessions_, [this](web::Context& c, store::Database& db) { undoCompletion(c, db, clock_); }),
              noTable, "POST", undoBody(1, 2, "2026-12-20T09:55:00.000Z"), signedIn());
  EXPECT_EQ(missing.status, 500);
  EXPECT_EQ(missing.body, "");

  rows("(1, 2, '2026-12-20T09:55:00.000Z', 5)");
  // Gives up on a lock after 100 milliseconds instead of kBusyTimeoutMs, so the locked case does
  // not hold up the test.
  store::Database impatient(store::Options{file().string(), 100, 4});
  store::Connection holder(file().string(), store::kBusyTimeoutMs);
  // BEGIN IMMEDIATE takes SQLite's write lock at once, without writing anything, and keeps it
  // until the COMMIT below, so the undo cannot start its write in between.
  holder.exec("BEGIN IMMEDIATE;");
  const auto undoOn = [&](store::Database& db) {
    return callApi(testing::throughSessionStep(sessions_,
                                               [this](web::Context& c, store::Database& d) {
                                                 // The wrapper sits inside the session step and round
                                                 // the undo, so a locked file turns into a 503 that
                                                 // names a second to wait. It returns a handler,
                                                 // which is called at once with c.
                                                 answeringStoreFailures([&](web::Context& r) {
                                                   undoCompletion(r, d, clock_);
                                                 })(c);
                                               }),
                   db, "POST", undoBody(1, 2, "2026-12-20T09:55:00.000Z"), signedIn());
  };
  const Answer locked = undoOn(impatient);
  EXPECT_EQ(locked.status, 503) << "locked past the busy timeout";
  EXPECT_EQ(locked.response.header("Retry-After"), "1");
  holder.exec("COMMIT;");
  EXPECT_EQ(stored().size(), 1u);
  // The same database object succeeds once the lock is gone, so the 503 was temporary and left
  // nothing behind that blocks a later undo.
  EXPECT_EQ(undoOn(impatient).status, 200);
}

}  // namespace
}  // namespace tally::api
