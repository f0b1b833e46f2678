/*
 * Runs the role, deactivation and activity-edit handlers from several threads at once against one
 * database. A barrier releases the threads together, and the checks wait until all are joined.
 * They accept either winner but demand one surviving admin, and activity edits that are neither
 * lost nor mixed.
 */
#include "api/manage/activity_admin.hpp"
#include "api/manage/people.hpp"
#include "support/manage_fixture.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <thread>

namespace tally::api {
namespace {

using testing::Answer;
using testing::ApiHandler;

// Admins acting on each other and on one activity from many threads: the
// file's rules hold whatever the order the transactions take.
class ManageRace : public testing::ManageTest {
 protected:
  PeopleAccess access_{sessions_, auth::cheapestCostForTesting()};
  ApiHandler role_ = routed([this](web::Context& c, store::Database& db) { setRole(c, db, access_); });
  ApiHandler active_ =
      routed([this](web::Context& c, store::Database& db) { setPersonActive(c, db, access_); });
  ApiHandler edit_ = routed([](web::Context& c, store::Database& db) { editTask(c, db); });

  // Someone without a person_settings row counts as active: the LEFT JOIN keeps them and COALESCE
  // reads the missing value as 1.
  std::int64_t activeAdmins() {
    return number(
        "SELECT count(*) FROM users LEFT JOIN person_settings USING (uid) "
        "WHERE role = 'admin' AND COALESCE(active, 1) = 1");
  }
};

TEST_F(ManageRace, AdminsDemotingOrDeactivatingEachOtherAtOnceLeaveExactlyOne) {
  constexpr int kRounds = 40;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    // Undoes the previous round: both are admins again, and clearing the settings makes everyone
    // active.
    testing::runSql(file(),
                    "UPDATE users SET role = 'admin' WHERE uid IN (1, 3); DELETE FROM person_settings;");
    // Sessions from before the round: each still says admin, as a stale one would.
    const auto tester = sessionOf(1, "tester", "admin");
    const auto sam = sessionOf(3, "sam", "admin");
    // Even rounds demote and odd rounds deactivate, 20 of each.
    const bool deactivate = round % 2 == 1;
    std::barrier start(2);
    // Each thread writes only its own slot and both are joined before the reading, so no lock is
    // needed.
    int statuses[2] = {0, 0};
    const auto act = [&](int slot, const std::vector<http::Header>& me, std::int64_t other) {
      const std::string body = deactivate ? R"({"uid":)" + std::to_string(other) + R"(,"active":0})"
                                          : R"({"uid":)" + std::to_string(other) + R"(,"role":"member"})";
      start.arrive_and_wait();
      statuses[slot] = post(deactivate ? active_ : role_, body, me).status;
    };
    std::thread first(act, 0, tester, 3);
    std::thread second(act, 1, sam, 1);
    first.join();
    second.join();
    EXPECT_EQ(activeAdmins(), 1) << "never none, never both";
    const int won = (statuses[0] == 200) + (statuses[1] == 200);
    EXPECT_EQ(won, 1) << statuses[0] << " " << statuses[1];
    // The loser is no admin any more: refused by role (403), or signed out
    // (401) when the winner's change ended their sessions first.
    const int lost = statuses[0] == 200 ? statuses[1] : statuses[0];
    EXPECT_TRUE(lost == 403 || lost == 401) << lost;
  }
}

TEST_F(ManageRace, ManyAdminsEditingOneActivityEndWithOneWholeEditAndOneLineEach) {
  constexpr int kThreads = 8;
  constexpr int kEdits = 10;
  std::vector<std::thread> threads;
  std::atomic<int> succeeded{0};
  std::barrier start(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // Even threads act as uid 1 and odd ones as uid 3. Sessions are opened before the barrier so
      // that the edits themselves overlap.
      const auto me = sessionOf(t % 2 == 0 ? 1 : 3, "admin", "admin");
      start.arrive_and_wait();
      for (int i = 0; i < kEdits; ++i) {
        // With i below 10 no two edits share a tag: thread 3, edit 7 gives 307, used as both
        // "Dishes 307" and 307 points. A mixture of two edits would therefore show.
        const std::string tag = std::to_string(t * 100 + i);
        const Answer a = post(edit_, R"({"tid":1,"name":"Dishes )" + tag + R"(","points":)" + tag + "}", me);
        if (a.status == 200) ++succeeded;
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(succeeded.load(), kThreads * kEdits);
  EXPECT_EQ(number("SELECT count(*) FROM audit_log WHERE action = 'activity.edit'"), kThreads * kEdits);
  // Name and points come from the same edit: no interleaving of two.
  EXPECT_EQ(number("SELECT count(*) FROM activities WHERE id = 1 AND name = 'Dishes ' || points"), 1);
  // Rebuilds the newest detail from its fromName and the text starting at ,"name". They match only
  // if fromName comes first and name follows directly.
  EXPECT_EQ(text("SELECT detail FROM audit_log WHERE action = 'activity.edit' ORDER BY id DESC LIMIT 1"),
            text("SELECT '{\"fromName\":' || json_quote(json_extract(detail, '$.fromName')) FROM audit_log "
                 "WHERE action = 'activity.edit' ORDER BY id DESC LIMIT 1") +
                text("SELECT substr(detail, instr(detail, ',\"name\"')) FROM audit_log WHERE action = "
                     "'activity.edit' ORDER BY id DESC LIMIT 1"));
}

}  // namespace
}  // namespace tally::api
