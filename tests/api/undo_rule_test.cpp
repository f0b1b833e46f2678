// Who may undo which row, and what a completion may say, on a file at the
// newest schema: the household of ManageTest, "tester" (uid 1) and "sam"
// (uid 3) admins, "robin" (uid 2) a member; "Dishes" (1) is worth 5 points,
// "Bins" (2) 3.

#include "api/history/history.hpp"
#include "api/history/undo.hpp"
#include "api/manage/activity_admin.hpp"
#include "api/manage/bonuses.hpp"
#include "api/rewards/claims.hpp"
#include "base/iso_time.hpp"
#include "support/manage_fixture.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace tally::api {
namespace {

using testing::Answer;
using testing::ApiHandler;

// The time goes into the JSON as it stands, without escaping, so a case can pass an escape of its
// own: "=1\\n2" in the source arrives as a backslash and an n, which JSON reads as a line break.
std::string completion(std::int64_t uid, std::int64_t tid, const std::string& time, std::int64_t points) {
  return "{\"uid\":" + std::to_string(uid) + ",\"tid\":" + std::to_string(tid) + ",\"time\":\"" + time +
         "\",\"pointsGained\":" + std::to_string(points) + "}";
}

// Finds the first string value under the key, written with one space after the colon as the
// replies have it. A missing key or a bare number gives an empty text, so a check against "" also
// tells whether the field is there. The value ends at the first quote, escaped or not.
std::string textIn(const std::string& body, const std::string& key) {
  const std::regex pattern("\"" + key + "\": \"([^\"]*)\"");
  std::smatch match;
  return std::regex_search(body, match, pattern) ? match[1].str() : std::string();
}

// Sends the tests' requests through handlers that share one file and one fixed clock, so a row
// stored by one handler can be named to undo_ by its uid, tid and time. Who is asking is decided
// by the headers given to post, admin_ or robin_, not by the body.
class UndoRuleTest : public testing::ManageTest {
 protected:
  std::int64_t robinsPoints() {
    return number("SELECT COALESCE(SUM(pointsGained), 0) FROM history WHERE uid = 2");
  }
  std::int64_t undoLines() {
    return number("SELECT count(*) FROM audit_log WHERE action = 'completion.undo'");
  }

  // The server's clock in these tests: the real one, read once, since a
  // bonus takes the real clock's time; every row is well within the windows.
  std::chrono::system_clock::time_point now_ = std::chrono::system_clock::now();
  base::WallClock clock_ = [this] { return now_; };
  // A time that many seconds before now_, so a larger argument is an older row: at(3) comes before
  // at(2). The tests keep the string and send it again to name the row in an undo.
  std::string at(int seconds) {
    return base::isoText(std::chrono::floor<std::chrono::milliseconds>(now_) - std::chrono::seconds(seconds));
  }

  ApiHandler complete_ =
      routed([this](web::Context& c, store::Database& db) { completeTask(c, db, clock_); });
  ApiHandler undo_ = routed([this](web::Context& c, store::Database& db) { undoCompletion(c, db, clock_); });
  ApiHandler bonus_ = routed([](web::Context& c, store::Database& db) { giveBonus(c, db); });
  ApiHandler retire_ = routed([](web::Context& c, store::Database& db) { retireTask(c, db); });
  ApiHandler claim_ = routed([this](web::Context& c, store::Database& db) { claimTask(c, db, clock_); });
  ApiHandler mark_ = routed([](web::Context& c, store::Database& db) { setActivityApproval(c, db); });
  std::vector<http::Header> admin_ = sessionOf(1, "tester", "admin");
  std::vector<http::Header> robin_ = sessionOf(2, "robin", "member");
};

TEST_F(UndoRuleTest, AMemberUndoesOnlyWhatTheyRecordedThemselves) {
  // How the case's row comes to be. own and adminsForThem post the same body and differ only in
  // the session that sends it, which is what the undo rule turns on.
  enum class Row { own, adminsForThem, adminsNegative, penalty, bonus };
  struct Case {
    const char* name;
    Row row;
    bool byAdmin;  // who presses Undo: robin, or tester
    int status;
  };
  const Case cases[] = {
      {"robin's own Done, by robin", Row::own, false, 200},
      {"robin's own Done, by an admin", Row::own, true, 200},
      {"an admin's Done for robin, by robin", Row::adminsForThem, false, 403},
      {"an admin's Done for robin, by the admin", Row::adminsForThem, true, 200},
      {"an admin's negative completion for robin, by robin", Row::adminsNegative, false, 403},
      {"an admin's negative completion for robin, by the admin", Row::adminsNegative, true, 200},
      {"a penalty, by robin", Row::penalty, false, 403},
      {"a penalty, by the admin", Row::penalty, true, 200},
      {"a bonus, by robin", Row::bonus, false, 403},
  };
  int second = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case its own time, so that an undo names its case's row.
    const std::string time = at(++second);
    // These values describe the row to undo and fit the two five-point completions; the other
    // kinds overwrite them. A bonus or penalty is stored under tid 0 at a time giveBonus picks, so
    // that time has to be read from its reply.
    std::string rowTime = time;
    std::int64_t tid = 1;
    std::int64_t rowPoints = 5;
    switch (c.row) {
      case Row::own:
        ASSERT_EQ(post(complete_, completion(2, 1, time, 5), robin_).status, 200);
        break;
      case Row::adminsForThem:
        ASSERT_EQ(post(complete_, completion(2, 1, time, 5), admin_).status, 200);
        break;
      case Row::adminsNegative:
        ASSERT_EQ(post(complete_, completion(2, 2, time, -50), admin_).status, 200);
        tid = 2;
        rowPoints = -50;
        break;
      case Row::penalty:
      case Row::bonus: {
        rowPoints = c.row == Row::penalty ? -50 : 50;
        const Answer given = post(
            bonus_, "{\"uid\":2,\"points\":" + std::to_string(rowPoints) + ",\"reason\":\"Why\"}", admin_);
        ASSERT_EQ(given.status, 200) << given.body;
        tid = 0;
        rowTime = textIn(given.body, "time");
        break;
      }
    }
    const std::int64_t pointsBefore = robinsPoints();
    const std::int64_t linesBefore = undoLines();
    const Answer a =
        post(undo_, "{\"uid\":2,\"tid\":" + std::to_string(tid) + ",\"time\":\"" + rowTime + "\"}",
             c.byAdmin ? admin_ : robin_);
    EXPECT_EQ(a.status, c.status) << a.body;
    if (c.status == 403) {
      EXPECT_EQ(textIn(a.body, "reason"), "admin-only");
      EXPECT_NE(textIn(a.body, "message"), "");
      EXPECT_EQ(robinsPoints(), pointsBefore) << "nothing undone";
      EXPECT_EQ(undoLines(), linesBefore) << "no audit line";
      continue;
    }
    const std::string undoer = c.byAdmin ? "1" : "2";
    EXPECT_EQ(undoLines(), linesBefore + 1);
    // The newest line holds the undoer, the subject, and the undone row's points rather than the
    // reversal's: tester undoing robin's penalty leaves 1 user 2
    // {"tid":0,"time":"...","points":-50}.
    EXPECT_EQ(text("SELECT actor || ' ' || subject || ' ' || detail FROM audit_log ORDER BY id DESC LIMIT 1"),
              undoer + " user 2 {\"tid\":" + std::to_string(tid) + ",\"time\":\"" + rowTime +
                  "\",\"points\":" + std::to_string(rowPoints) + "}");
    EXPECT_EQ(robinsPoints(), pointsBefore - rowPoints);
    // The reversal is the row inserted last, so it has the highest rowid, and the recorder's note
    // is looked up by that rowid.
    EXPECT_EQ(
        text("SELECT recorder FROM history_recorders WHERE history_rowid = (SELECT max(rowid) FROM history)"),
        undoer)
        << "the reversal names who undid it";
  }
}

// Rows with no note of their recorder: from before the notes were kept, or
// written by another program. Robin may undo one only if undoing it cannot
// give them points, or it is exactly what their own Done of it records.
TEST_F(UndoRuleTest, ARowWithNoNoteIsTreatedAsPossiblyAnAdmins) {
  // Neither activity of the fixture takes points, so one worth -4 is made here; its id is looked
  // up by name, not assumed.
  ASSERT_EQ(post(routed([](web::Context& c, store::Database& db) { createTask(c, db); }),
                 R"({"name":"Shouting","points":-4})", admin_)
                .status,
            200);
  const std::int64_t shouting = number("SELECT id FROM activities WHERE name = 'Shouting'");
  struct Case {
    const char* name;
    std::int64_t tid;
    std::int64_t points;
    int status;
  };
  // Robin sends every undo here. Undoing 50 costs them 50, so it is allowed even though Dishes is
  // worth 5. Undoing -50 on Dishes would give 50 and is no Done of theirs, so it is refused; -4 on
  // Shouting equals the activity's points and passes, while -40 does not. Under tid 0 there is no
  // activity to match, so the penalty is refused.
  const Case cases[] = {
      {"a positive row", 1, 50, 200},
      {"a row of no points", 1, 0, 200},
      {"a negative row of an activity worth more", 1, -50, 403},
      {"a negative row of exactly its activity's points", shouting, -4, 200},
      {"a negative row of other points", shouting, -40, 403},
      {"a penalty", 0, -50, 403},
  };
  int second = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string time = at(++second);
    // Plain SQL goes round completeTask, so no recorder is noted for the row. The values are uid,
    // taskid, time and pointsGained, in the table's order.
    testing::runSql(file(), "INSERT INTO history VALUES (2, " + std::to_string(c.tid) + ", '" + time + "', " +
                                std::to_string(c.points) + ");");
    const Answer a =
        post(undo_, "{\"uid\":2,\"tid\":" + std::to_string(c.tid) + ",\"time\":\"" + time + "\"}", robin_);
    EXPECT_EQ(a.status, c.status) << a.body;
  }
}

TEST_F(UndoRuleTest, APageOfTheHistorySaysWhoWroteARowForSomeoneElse) {
  const std::string mine = at(3);
  const std::string theirs = at(2);
  ASSERT_EQ(post(complete_, completion(2, 1, mine, 5), robin_).status, 200);
  ASSERT_EQ(post(complete_, completion(2, 2, theirs, 3), admin_).status, 200);
  ASSERT_EQ(post(undo_, "{\"uid\":2,\"tid\":1,\"time\":\"" + mine + "\"}", admin_).status, 200);
  const ApiHandler history = routed([](web::Context& c, store::Database& db) { getHistory(c, db); });
  const Answer page = get(history, "/getHistory?uid=2&limit=10", robin_);
  ASSERT_EQ(page.status, 200);
  // Newest first: `theirs` (the admin's), the reversal of `mine` (the admin
  // undid it), `mine` itself (robin's own), then the fixture's row.
  std::vector<std::string> recorded;
  // recordedBy is a bare number, which textIn cannot read. The matches come in page order, so the
  // one comparison below checks the order of the rows and their recorders together; 0 stands for a
  // row with no other person to name as its writer.
  static const std::regex by("\"recordedBy\": ([0-9]+)");
  for (auto it = std::sregex_iterator(page.body.begin(), page.body.end(), by); it != std::sregex_iterator();
       ++it) {
    recorded.push_back((*it)[1]);
  }
  EXPECT_EQ(recorded, (std::vector<std::string>{"1", "1", "0", "0"})) << page.body;
}

// A member's own completion is accepted up to five minutes either side of now_, both ends
// included. An admin has the same limit ahead but may go back even to 1900, which fails for robin.
// An empty time is accepted from a member.
TEST_F(UndoRuleTest, ACompletionsTimeIsNowForOnesOwnAndNotInTheFutureForAnyone) {
  struct Case {
    const char* name;
    bool byAdmin;
    std::string time;
    int status;
  };
  // now_ may carry a fraction of a millisecond that the text drops, so "five minutes ago" can be a
  // little more than five minutes before now_ and must still pass; one whole millisecond further
  // must not.
  const auto in = [this](std::chrono::milliseconds by) {
    return base::isoText(std::chrono::floor<std::chrono::milliseconds>(now_) + by);
  };
  using std::chrono::milliseconds;
  using std::chrono::minutes;
  const Case cases[] = {
      {"now, own", false, in(milliseconds(0)), 200},
      {"five minutes ago, own", false, in(-minutes(5)), 200},
      {"five minutes ahead, own", false, in(minutes(5)), 200},
      {"just over five minutes ago, own", false, in(-minutes(5) - milliseconds(1)), 400},
      {"just over five minutes ahead, own", false, in(minutes(5) + milliseconds(1)), 400},
      {"a week that is over, own", false, in(-minutes(60 * 24 * 8)), 400},
      {"1900, own", false, "1900-01-04T00:00:00.000Z", 400},
      {"the end of 9999, own", false, "9999-12-31T23:59:59.999Z", 400},
      {"no time at all, own", false, "", 200},
      {"not a date, own", false, "garbage", 400},
      {"a formula, own", false, "=1\\n2", 400},
      {"a week that is over, admin", true, in(-minutes(60 * 24 * 8)), 200},
      {"1900, admin", true, "1900-01-04T00:00:00.000Z", 200},
      {"five minutes ahead, admin", true, in(minutes(5)), 200},
      {"just over five minutes ahead, admin", true, in(minutes(5) + milliseconds(1)), 400},
      {"the end of 9999, admin", true, "9999-12-31T23:59:59.999Z", 400},
      {"not a date, admin", true, "garbage", 400},
      {"a date alone, admin", true, "2026-12-14", 200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::int64_t before = robinsPoints();
    const Answer a = post(complete_, completion(2, 1, c.time, 5), c.byAdmin ? admin_ : robin_);
    EXPECT_EQ(a.status, c.status) << a.body;
    if (c.status == 400) {
      EXPECT_EQ(textIn(a.body, "field"), "time");
      EXPECT_NE(textIn(a.body, "message"), "");
      EXPECT_EQ(robinsPoints(), before) << "nothing stored";
    } else {
      EXPECT_EQ(robinsPoints(), before + 5);
    }
  }
}

TEST_F(UndoRuleTest, AnAdminsCompletionForAUidOfNobodyIsRefused) {
  // One past the highest uid, so it belongs to nobody. The closing request for uid 3 comes from
  // the same admin and passes, which ties the refusal to the missing user rather than to recording
  // for someone else.
  const std::int64_t next = number("SELECT max(uid) + 1 FROM users");
  const std::string before = snapshot();
  const Answer a = post(complete_, completion(next, 1, at(1), 1000000), admin_);
  EXPECT_EQ(a.status, 400);
  EXPECT_EQ(textIn(a.body, "field"), "uid");
  EXPECT_EQ(snapshot(), before) << "nothing stored";
  EXPECT_EQ(post(complete_, completion(3, 1, at(1), 5), admin_).status, 200) << "sam is someone";
}

TEST_F(UndoRuleTest, ARetiredActivityIsNotAMembersToDoOrClaimButAnAdminStillRecordsIt) {
  ASSERT_EQ(post(retire_, R"({"tid":1,"retired":1})", admin_).status, 200);
  const std::int64_t before = robinsPoints();
  const Answer done = post(complete_, completion(2, 1, at(1), 5), robin_);
  EXPECT_EQ(done.status, 409);
  EXPECT_EQ(textIn(done.body, "reason"), "retired");
  EXPECT_EQ(robinsPoints(), before);
  EXPECT_EQ(post(complete_, completion(2, 1, at(1), 5), admin_).status, 200);

  // With approval switched on, retirement is what stands between robin and a claim: the same claim
  // gets 200 at the end, once the activity is restored.
  ASSERT_EQ(post(mark_, R"({"tid":1,"needsApproval":1})", admin_).status, 200);
  const Answer claimed = post(claim_, R"({"tid":1})", robin_);
  EXPECT_EQ(claimed.status, 409);
  EXPECT_EQ(textIn(claimed.body, "reason"), "retired");
  EXPECT_EQ(number("SELECT count(*) FROM claims"), 0);
  // Restored, it is everyone's again.
  ASSERT_EQ(post(retire_, R"({"tid":1,"retired":0})", admin_).status, 200);
  EXPECT_EQ(post(claim_, R"({"tid":1})", robin_).status, 200);
}

// An approved claim's row is the approving admin's record: robin's undo of
// it is refused, the admin's goes through.
TEST_F(UndoRuleTest, AnApprovedClaimIsUndoneByAnAdmin) {
  ASSERT_EQ(post(mark_, R"({"tid":1,"needsApproval":1})", admin_).status, 200);
  const Answer claimed = post(claim_, R"({"tid":1})", robin_);
  ASSERT_EQ(claimed.status, 200);
  const ApiHandler decide =
      routed([this](web::Context& c, store::Database& db) { decideClaim(c, db, clock_); });
  // This is the file's first claim, so its id is 1. The row that approval adds to history is then
  // named by the time in the reply to robin's claim.
  ASSERT_EQ(post(decide, R"({"id":1,"decision":"approve"})", admin_).status, 200);
  const std::string body = "{\"uid\":2,\"tid\":1,\"time\":\"" + textIn(claimed.body, "time") + "\"}";
  const Answer byRobin = post(undo_, body, robin_);
  EXPECT_EQ(byRobin.status, 403);
  EXPECT_EQ(textIn(byRobin.body, "reason"), "admin-only");
  EXPECT_EQ(post(undo_, body, admin_).status, 200);
}

// Robin and the admins pressing Undo on robin's penalty at once: robin's
// presses are all refused, one admin's goes through, and the file holds one
// reversal and one audit line, whatever the order.
class UndoRuleRace : public UndoRuleTest {};

TEST_F(UndoRuleRace, AMemberNeverUndoesTheirPenaltyWhileAdminsUndoItOnce) {
  const Answer given = post(bonus_, R"({"uid":2,"points":-50,"reason":"Rude"})", admin_);
  ASSERT_EQ(given.status, 200);
  const std::string body = "{\"uid\":2,\"tid\":0,\"time\":\"" + textIn(given.body, "time") + "\"}";
  const std::int64_t before = robinsPoints();
  constexpr int kThreads = 16;
  const std::vector<http::Header> sam = sessionOf(3, "sam", "admin");
  std::mutex mutex;
  std::map<std::pair<bool, int>, int> statuses;  // (by an admin, status) -> count
  std::atomic<int> ready{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    // i is captured by value because the loop changes it while threads run. Odd i are admins,
    // tester for 1, 5, 9, 13 and sam for 3, 7, 11, 15; even i are robin, so each side has eight
    // presses.
    threads.emplace_back([&, i] {
      const bool byAdmin = i % 2 == 1;
      ++ready;
      while (ready.load() < kThreads) std::this_thread::yield();
      const int status = post(undo_, body, byAdmin ? (i % 4 == 1 ? admin_ : sam) : robin_).status;
      // Taken after the post has returned: the lock guards the counts and must not make the undos
      // queue up.
      const std::lock_guard lock(mutex);
      ++statuses[{byAdmin, status}];
    });
  }
  for (std::thread& t : threads) t.join();
  // Robin's presses find the penalty either still standing (403) or undone already (409).
  int robinRefused = 0;
  // How robin's presses split between the two depends on timing, so their sum is checked: it must
  // be 8.
  for (const int status : {403, 409}) {
    const auto found = statuses.find({false, status});
    if (found != statuses.end()) robinRefused += found->second;
  }
  EXPECT_EQ(robinRefused, kThreads / 2);
  // operator[] gives 0 for a status that did not occur, so a missing 200 fails the comparison. One
  // of the eight admin presses wins and the other 7 get 409.
  EXPECT_EQ((statuses[{true, 200}]), 1);
  EXPECT_EQ((statuses[{true, 409}]), kThreads / 2 - 1);
  EXPECT_EQ(statuses.count({false, 200}), 0u);
  EXPECT_EQ(robinsPoints(), before + 50);
  EXPECT_EQ(undoLines(), 1);
  EXPECT_EQ(number("SELECT count(*) FROM history WHERE uid = 2 AND taskid = 0 AND pointsGained = 50"), 1);
}

}  // namespace
}  // namespace tally::api
