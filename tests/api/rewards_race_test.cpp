// Many threads redeeming at once against one real file, in process: the
// check and the write of each redemption are one write transaction, so the
// last item goes once, the last points are spent once (also while others
// come in through the kept totals), a limit is reached
// and not passed, and a pending line gets one decision; a claim's owner
// withdrawing it while admins decide it ends in exactly one of them; one
// person's taps at once make one claim; a person removed while their claims
// and redemptions are decided, and while they ask for more, leaves nothing
// waiting and no history behind; and writes of every kind at once, sharing
// their transactions, keep the balance, the stock and the claims exact.

#include "api/common/store_failure.hpp"
#include "api/history/history.hpp"
#include "api/manage/people.hpp"
#include "api/rewards/balance.hpp"
#include "api/rewards/claims.hpp"
#include "api/rewards/redemptions.hpp"
#include "api/rewards/rewards.hpp"
#include "store/connection.hpp"
#include "store/schema.hpp"
#include "store/schema_versions.hpp"
#include "support/api_call.hpp"
#include "support/history_totals.hpp"
#include "support/session_call.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tally::api {
namespace {

using testing::Answer;
using testing::callApi;

class RewardsRace : public ::testing::Test {
 protected:
  static constexpr int kThreads = 24;

  void SetUp() override {
    store::Connection connection(path().string(), 5000);
    // Eight members (uid 1..8) with 50 points each, and an admin (9).
    std::string people;
    for (int uid = 1; uid <= 8; ++uid) {
      people += "INSERT INTO users VALUES ('m" + std::to_string(uid) + "', 'pw', " + std::to_string(uid) +
                ", 'member'); INSERT INTO history VALUES (" + std::to_string(uid) + ", 1, 't', 50);";
    }
    store::createNewestSchema(connection, people + "INSERT INTO users VALUES ('parent', 'pw', 9, 'admin');");
    for (int uid = 1; uid <= 8; ++uid) {
      cookies_.push_back("tally_session=" + sessions_.start({uid, "m" + std::to_string(uid), "member"}));
    }
    admin_ = "tally_session=" + sessions_.start({9, "parent", "admin"});
  }

  std::filesystem::path path() const { return dir_ / "data.db"; }

  Answer call(void (*endpoint)(web::Context&, store::Database&, const base::WallClock&),
              const std::string& body, const std::string& cookie) {
    return callApi(testing::throughSessionStep(sessions_,
                                               [endpoint](web::Context& c, store::Database& db) {
                                                 endpoint(c, db, base::systemNow);
                                               }),
                   db_, "POST", body, {{"Cookie", cookie}});
  }
  std::int64_t shelve(const std::string& json) {
    const Answer a =
        callApi(testing::throughSessionStep(sessions_, addReward), db_, "POST", json, {{"Cookie", admin_}});
    EXPECT_EQ(a.status, 200) << a.body;
    return std::stoll(a.body.substr(a.body.find("\"id\": ") + 6));
  }

  // Runs `each(thread)` on kThreads threads released at once; the count of each status.
  std::map<int, int> race(const std::function<int(int)>& each) {
    std::mutex mutex;
    std::map<int, int> statuses;
    std::atomic<int> ready{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
      threads.emplace_back([&, i] {
        ++ready;
        while (ready.load() < kThreads) std::this_thread::yield();
        const int status = each(i);
        const std::lock_guard lock(mutex);
        ++statuses[status];
      });
    }
    for (std::thread& t : threads) t.join();
    return statuses;
  }

  std::int64_t scalar(const std::string& sql) {
    std::int64_t n = -1;
    db_.prepare(sql).queryOne({}).scan(n);
    return n;
  }

  testing::TempDir dir_;
  store::Database db_{store::Options{(dir_ / "data.db").string(), 10000, 8}};
  auth::Sessions sessions_;
  std::vector<std::string> cookies_;
  std::string admin_;
};

TEST_F(RewardsRace, TheLastItemGoesOnceAmongEveryoneAsking) {
  const std::int64_t id = shelve(R"({"name":"Last sweet","cost":1,"stock":1})");
  const std::string body = "{\"rewardId\":" + std::to_string(id) + "}";
  const auto statuses = race([&](int i) { return call(redeemReward, body, cookies_[i % 8]).status; });
  EXPECT_EQ(statuses, (std::map<int, int>{{200, 1}, {409, kThreads - 1}}));
  EXPECT_EQ(scalar("SELECT stock FROM rewards"), 0);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM redemptions"), 1);
}

TEST_F(RewardsRace, OnePersonsLastPointsAreSpentOnceAndTheBalanceStaysAtZero) {
  // 50 points, 10 a time: five go through whoever asks first.
  const std::int64_t id = shelve(R"({"name":"Screen time","cost":10})");
  const std::string body = "{\"rewardId\":" + std::to_string(id) + "}";
  const auto statuses = race([&](int) { return call(redeemReward, body, cookies_[0]).status; });
  EXPECT_EQ(statuses, (std::map<int, int>{{200, 5}, {409, kThreads - 5}}));
  EXPECT_EQ(balanceOf(db_, 1).balance, 0);
  EXPECT_EQ(scalar("SELECT MIN(stock IS NULL) FROM rewards"), 1);
}

// Points coming in while they are spent, on the kept totals: half the
// threads record (as the admin) completions worth 10 for member 1 and 3 for
// member 2, whose line the same triggers write; the other half redeem 10
// for member 1 until the completions are over, more often than the points
// ever allow. Each redemption's check reads the totals inside its own write
// transaction, so none spends points another has spent: the balance never
// goes below zero, and what is left is what the rows say.
TEST_F(RewardsRace, CompletingAndRedeemingAtOnceNeverSpendsMoreThanTheKeptTotalsHold) {
  ASSERT_EQ(earnedFromOn(db_), EarnedFrom::keptTotalsWhereExact);
  constexpr int kTries = 8;
  const std::int64_t id = shelve(R"({"name":"Screen time","cost":10})");
  const std::string body = "{\"rewardId\":" + std::to_string(id) + "}";
  const auto complete = [this](web::Context& c, store::Database& db) { completeTask(c, db); };
  std::atomic<int> redeemed{0};
  std::atomic<int> completed{0};
  std::atomic<int> completing{kThreads / 2};
  const auto statuses = race([&](int i) {
    int worst = 200;
    const auto note = [&worst](int status) {
      if (status != 200 && status != 409) worst = status;
    };
    if (i % 2 == 0) {
      for (int n = 0; n < kTries || completing.load() > 0; ++n) {
        const int status = call(redeemReward, body, cookies_[0]).status;
        if (status == 200) ++redeemed;
        note(status);
      }
      return worst;
    }
    const int uid = i % 4 == 1 ? 1 : 2;
    for (int n = 0; n < kTries; ++n) {
      const int status = callApi(testing::throughSessionStep(sessions_, complete), db_, "POST",
                                 "{\"uid\":" + std::to_string(uid) +
                                     ",\"tid\":1,\"time\":\"2026-12-20T10:00:00Z\",\"pointsGained\":" +
                                     (uid == 1 ? "10" : "3") + "}",
                                 {{"Cookie", admin_}})
                             .status;
      if (status == 200 && uid == 1) ++completed;
      note(status);
    }
    --completing;
    return worst;
  });
  EXPECT_EQ(statuses, (std::map<int, int>{{200, kThreads}})) << "only 200s and 409s";
  const BalanceReply left = balanceOf(db_, 1);
  EXPECT_EQ(left.earned, 50 + 10 * completed.load());
  EXPECT_EQ(left.spent, 10 * redeemed.load());
  EXPECT_GE(left.balance, 0);
  EXPECT_GT(redeemed.load(), 5) << "some of the points that came in were spent";
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM redemptions WHERE state = 'spent'"), redeemed.load());
  EXPECT_EQ(testing::historyTotalsMismatch(db_), "");
  {
    store::WriteTransaction transaction(db_);
    EXPECT_EQ(balanceIn(transaction, EarnedFrom::rows, 1).balance, left.balance) << "the rows agree";
  }
}

TEST_F(RewardsRace, ALimitIsReachedAndNotPassed) {
  const std::int64_t id =
      shelve(R"({"name":"Film night","cost":1,"limit":3,"period":"week","needsApproval":1})");
  const std::string body = "{\"rewardId\":" + std::to_string(id) + "}";
  const auto statuses = race([&](int) { return call(redeemReward, body, cookies_[1]).status; });
  EXPECT_EQ(statuses, (std::map<int, int>{{200, 3}, {409, kThreads - 3}}));
  EXPECT_EQ(balanceOf(db_, 2).held, 3);
}

TEST_F(RewardsRace, RedeemingAndUndoingAtOnceNeverLeavesTheStockOrBalanceBelowZero) {
  const std::int64_t id = shelve(R"({"name":"Sticker","cost":7,"stock":3})");
  const std::string body = "{\"rewardId\":" + std::to_string(id) + "}";
  // Half the threads redeem, the other half undo whatever line has their turn's id.
  const auto statuses = race([&](int i) {
    if (i % 2 == 0) return call(redeemReward, body, cookies_[i % 8]).status;
    return call(undoRedemption, "{\"id\":" + std::to_string(i / 2 % 3 + 1) + "}", admin_).status;
  });
  EXPECT_EQ(statuses.count(500), 0u);
  const std::int64_t counting = scalar("SELECT COUNT(*) FROM redemptions WHERE state = 'spent'");
  EXPECT_GE(scalar("SELECT stock FROM rewards"), 0);
  EXPECT_EQ(scalar("SELECT stock FROM rewards") + counting, 3)
      << "every item is either on the shelf or spent";
  for (std::int64_t uid = 1; uid <= 8; ++uid) EXPECT_GE(balanceOf(db_, uid).balance, 0) << uid;
}

// One balance on the kept spending: half the threads redeem member 1's
// points on a reward held for approval, the other half decline or approve
// whatever line has their turn's id, so that declined points come back to
// be spent again. Each check reads redemption_totals inside its own write
// transaction: the balance never goes below zero, the totals are the sums
// over the lines, and the rows give the same balance.
TEST_F(RewardsRace, RedeemingAndDecidingAtOnceKeepTheSpendingTotalsExact) {
  ASSERT_GE(scalar("PRAGMA user_version"), store::kRedemptionTotalsVersion);
  constexpr int kTries = 6;
  const std::int64_t id = shelve(R"({"name":"Pocket money","cost":10,"needsApproval":1})");
  const std::string body = "{\"rewardId\":" + std::to_string(id) + "}";
  const auto statuses = race([&](int i) {
    int worst = 200;
    for (int n = 0; n < kTries; ++n) {
      const int status = i % 2 == 0
                             ? call(redeemReward, body, cookies_[0]).status
                             : call(decideRedemption,
                                    "{\"id\":" + std::to_string((i / 2 + n) % 8 + 1) + ",\"decision\":\"" +
                                        (i % 4 == 1 ? "decline" : "approve") + "\"}",
                                    admin_)
                                   .status;
      if (status != 200 && status != 404 && status != 409) worst = status;
    }
    return worst;
  });
  EXPECT_EQ(statuses, (std::map<int, int>{{200, kThreads}})) << "only 200s, 404s and 409s";
  const BalanceReply left = balanceOf(db_, 1);
  EXPECT_GE(left.balance, 0);
  EXPECT_EQ(left.held + left.spent,
            10 * scalar("SELECT COUNT(*) FROM redemptions WHERE state IN ('pending', 'approved')"));
  EXPECT_EQ(testing::redemptionTotalsMismatch(db_), "");
  store::WriteTransaction transaction(db_);
  const BalanceReply rows = balanceIn(transaction, EarnedFrom::rows, 1);
  EXPECT_EQ(rows.held, left.held);
  EXPECT_EQ(rows.spent, left.spent);
  EXPECT_EQ(rows.balance, left.balance);
}

TEST_F(RewardsRace, APendingLineGetsOneDecisionWhenAdminsDecideAtOnce) {
  const std::int64_t id = shelve(R"({"name":"Pocket money","cost":20,"stock":1,"needsApproval":1})");
  ASSERT_EQ(call(redeemReward, "{\"rewardId\":" + std::to_string(id) + "}", cookies_[0]).status, 200);
  const auto statuses = race([&](int i) {
    return call(decideRedemption,
                i % 2 ? R"({"id":1,"decision":"approve"})" : R"({"id":1,"decision":"decline"})", admin_)
        .status;
  });
  EXPECT_EQ(statuses, (std::map<int, int>{{200, 1}, {409, kThreads - 1}}));
  const std::int64_t declined = scalar("SELECT COUNT(*) FROM redemptions WHERE state = 'declined'");
  EXPECT_EQ(scalar("SELECT stock FROM rewards"), declined) << "the item is back exactly when declined";
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM audit_log WHERE action LIKE 'redemption.%'"), 1);
}

// Member 1 claims an activity worth 7 that needs approval, again each round.
class ClaimWithdrawRace : public RewardsRace {
 protected:
  static constexpr int kRounds = 40;
  static constexpr std::int64_t kPoints = 7;

  void SetUp() override {
    RewardsRace::SetUp();
    testing::runSql(path(), "INSERT INTO activities VALUES (5, 'Homework', " + std::to_string(kPoints) +
                                "); INSERT INTO activity_approvals VALUES (5);");
  }
};

// Each round the owner withdraws from half the threads while the admin
// approves or declines from the others, all released at once: one of them
// wins, everyone else is told it is decided, and the history holds a row
// exactly for the claims approved, never for a withdrawn one.
TEST_F(ClaimWithdrawRace, AWithdrawalAndADecisionRacingEndInExactlyOneOfThem) {
  std::map<std::string, int> winners;
  for (int round = 1; round <= kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const Answer claimed = call(claimTask, R"({"tid":5})", cookies_[0]);
    ASSERT_EQ(claimed.status, 200) << claimed.body;
    const std::string id = std::to_string(round);
    ASSERT_NE(claimed.body.find("\"id\": " + id + ","), std::string::npos) << claimed.body;
    const auto statuses = race([&](int i) {
      if (i % 2 == 0) return call(withdrawClaim, "{\"id\":" + id + "}", cookies_[0]).status;
      const char* decision = i % 4 == 1 ? "approve" : "decline";
      return call(decideClaim, "{\"id\":" + id + ",\"decision\":\"" + decision + "\"}", admin_).status;
    });
    ASSERT_EQ(statuses, (std::map<int, int>{{200, 1}, {409, kThreads - 1}}));
    std::string state;
    db_.prepare("SELECT state FROM claims WHERE id = ?").queryOne({std::int64_t{round}}).scan(state);
    ++winners[state];
  }
  const std::int64_t approved = scalar("SELECT COUNT(*) FROM claims WHERE state = 'approved'");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM history WHERE taskid = 5"), approved);
  EXPECT_EQ(scalar("SELECT COALESCE(SUM(pointsGained), 0) FROM history WHERE taskid = 5"),
            approved * kPoints);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM claims WHERE state = 'pending'"), 0);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM claims WHERE state = 'withdrawn' AND decided_by <> 1"), 0);
  // One audit line per claim for its end, beside the one of its making.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM audit_log WHERE action IN ('claim.approve', 'claim.decline', "
                   "'claim.withdraw')"),
            kRounds);
  EXPECT_EQ(balanceOf(db_, 1).earned, 50 + approved * kPoints);
  // Which one wins is the scheduler's; the figure is in the log, not asserted.
  for (const auto& [state, rounds] : winners) std::printf("%s: %d rounds\n", state.c_str(), rounds);
}

// Writes of every kind at once against one person's balance and one shelf,
// so that they share transactions: redemptions spend, completions and
// approved claims bring points in, claims wait for their approval. Each
// write decides on what the writes committed with it before it did, so the
// totals come out exact: nothing spent twice, no item given twice, a claim
// approved once, and the kept totals agree with the rows.
TEST_F(ClaimWithdrawRace, WritesOfEveryKindAtOnceKeepTheBalanceStockAndClaimsExact) {
  constexpr int kTries = 8;
  constexpr std::int64_t kStock = 12;
  const std::int64_t id = shelve(R"({"name":"Comic","cost":10,"stock":12})");
  const std::string redeem = "{\"rewardId\":" + std::to_string(id) + "}";
  const std::string completion = R"({"uid":1,"tid":1,"time":"2026-12-20T10:00:00Z","pointsGained":10})";
  const auto complete = [this](web::Context& c, store::Database& db) { completeTask(c, db); };
  std::atomic<int> redeemed{0};
  std::atomic<int> completed{0};
  std::atomic<int> claimed{0};
  std::atomic<int> approved{0};
  const auto statuses = race([&](int i) {
    int worst = 200;
    for (int n = 0; n < kTries; ++n) {
      int status = 0;
      switch (i % 4) {
        case 0:
          status = call(redeemReward, redeem, cookies_[0]).status;
          if (status == 200) ++redeemed;
          break;
        case 1:
          status = callApi(testing::throughSessionStep(sessions_, complete), db_, "POST", completion,
                           {{"Cookie", admin_}})
                       .status;
          if (status == 200) ++completed;
          break;
        case 2:
          status = call(claimTask, R"({"tid":5})", cookies_[0]).status;
          if (status == 200) ++claimed;
          break;
        default:
          status = call(decideClaim, "{\"id\":" + std::to_string(n + 1) + R"(,"decision":"approve"})", admin_)
                       .status;
          if (status == 200) ++approved;
      }
      if (status != 200 && status != 404 && status != 409) worst = status;
    }
    return worst;
  });
  EXPECT_EQ(statuses, (std::map<int, int>{{200, kThreads}})) << "only 200s, 404s and 409s";
  EXPECT_EQ(completed.load(), kThreads / 4 * kTries) << "a completion is never refused";
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM claims"), claimed.load());
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM claims WHERE state = 'approved'"), approved.load());
  EXPECT_LE(scalar("SELECT COUNT(*) FROM claims WHERE state = 'pending'"), 1) << "one waits at a time";
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM history WHERE taskid = 5"), approved.load());
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM audit_log WHERE action = 'claim.approve'"), approved.load());
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM redemptions WHERE state = 'spent'"), redeemed.load());
  EXPECT_EQ(scalar("SELECT stock FROM rewards"), kStock - redeemed.load());
  const BalanceReply left = balanceOf(db_, 1);
  EXPECT_EQ(left.earned, 50 + 10 * completed.load() + kPoints * approved.load());
  EXPECT_EQ(left.spent, 10 * redeemed.load());
  EXPECT_GE(left.balance, 0);
  EXPECT_EQ(testing::historyTotalsMismatch(db_), "");
  {
    store::WriteTransaction transaction(db_);
    EXPECT_EQ(balanceIn(transaction, EarnedFrom::rows, 1).balance, left.balance) << "the rows agree";
  }
}

// A redemption's refusal changes nothing, so its transaction ends without a
// commit: another process's reader of the rollback-journal file, which holds
// back every commit, holds back no refusal. A redemption that writes waits
// for the commit and, past the busy timeout, gets the store's failure.
TEST_F(RewardsRace, ARefusalWaitsForNoReaderOfAnotherProcess) {
  const std::int64_t offered = shelve(R"({"name":"Sticker","cost":1})");
  const std::int64_t retired = shelve(R"({"name":"Old sticker","cost":1,"retired":1})");
  store::Database impatient(store::Options{path().string(), 200, 8});
  const auto redeem = [&](std::int64_t reward) {
    return callApi(testing::throughSessionStep(sessions_,
                                               [](web::Context& c, store::Database& db) {
                                                 answeringStoreFailures([&](web::Context& r) {
                                                   redeemReward(r, db, base::systemNow);
                                                 })(c);
                                               }),
                   impatient, "POST", "{\"rewardId\":" + std::to_string(reward) + "}",
                   {{"Cookie", cookies_[0]}})
        .status;
  };
  store::Connection reader(path().string(), 0);
  reader.exec("BEGIN; SELECT count(*) FROM rewards;");
  EXPECT_EQ(redeem(retired), 409);
  EXPECT_EQ(redeem(offered), 503);
  reader.exec("COMMIT");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM redemptions"), 0);
  EXPECT_EQ(redeem(offered), 200);
}

// Each round a newcomer with no history (so removable) has a pending claim
// and a pending redemption; then, all at once, an admin removes them, admins
// approve what they have waiting and the newcomer asks for more.
class RemovalRace : public ClaimWithdrawRace {
 protected:
  static constexpr int kRounds = 30;
  static constexpr std::int64_t kStock = 100000;

  void SetUp() override {
    ClaimWithdrawRace::SetUp();
    reward_ =
        shelve(R"({"name":"Sticker","cost":0,"stock":)" + std::to_string(kStock) + R"(,"needsApproval":1})");
  }

  Answer remove(std::int64_t uid) {
    return callApi(
        testing::throughSessionStep(
            sessions_, [this](web::Context& c, store::Database& db) { removePerson(c, db, access_); }),
        db_, "POST", "{\"uid\":" + std::to_string(uid) + "}", {{"Cookie", admin_}});
  }
  static std::int64_t idIn(const Answer& a) { return std::stoll(a.body.substr(a.body.find("\"id\": ") + 6)); }

  PeopleAccess access_{sessions_, auth::cheapestCostForTesting()};
  std::int64_t reward_ = 0;
};

TEST_F(RemovalRace, ARemovalAndTheApprovalsOfWhatThePersonHasWaitingNeverLeaveHistoryForNobody) {
  std::map<std::string, int> outcomes;
  for (int round = 1; round <= kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const std::int64_t uid = 100 + round;
    const std::string name = "new" + std::to_string(round);
    testing::runSql(
        path(), "INSERT INTO users VALUES ('" + name + "', 'pw', " + std::to_string(uid) + ", 'member');");
    const std::string newcomer = "tally_session=" + sessions_.start({uid, name, "member"});
    const Answer claimed = call(claimTask, R"({"tid":5})", newcomer);
    const Answer asked = call(redeemReward, "{\"rewardId\":" + std::to_string(reward_) + "}", newcomer);
    ASSERT_EQ(claimed.status, 200) << claimed.body;
    ASSERT_EQ(asked.status, 200) << asked.body;
    const std::string claim = "{\"id\":" + std::to_string(idIn(claimed)) + R"(,"decision":"approve"})";
    const std::string line = "{\"id\":" + std::to_string(idIn(asked)) + R"(,"decision":"approve"})";

    std::atomic<int> removed{0};
    std::atomic<int> claimApproved{0};
    std::atomic<int> lineApproved{0};
    race([&](int i) {
      switch (i % 4) {
        case 0: {
          const int status = remove(uid).status;
          if (status == 204) ++removed;
          return status;
        }
        case 1: {
          const int status = call(decideClaim, claim, admin_).status;
          if (status == 200) ++claimApproved;
          return status;
        }
        case 2: {
          const int status = call(decideRedemption, line, admin_).status;
          if (status == 200) ++lineApproved;
          return status;
        }
        default:
          return i % 8 == 3
                     ? call(claimTask, R"({"tid":5})", newcomer).status
                     : call(redeemReward, "{\"rewardId\":" + std::to_string(reward_) + "}", newcomer).status;
      }
    });
    // The claim's approval writes history, which keeps the person: exactly
    // one of the two happens. A redemption's approval leaves no history, so
    // it may come before the removal, never after it.
    ASSERT_LE(claimApproved.load(), 1);
    ASSERT_LE(lineApproved.load(), 1);
    EXPECT_EQ(removed.load() + claimApproved.load(), 1);
    const std::string who = std::to_string(uid);
    if (removed.load() == 1) {
      EXPECT_EQ(scalar("SELECT COUNT(*) FROM history WHERE uid = " + who), 0);
      EXPECT_EQ(scalar("SELECT COUNT(*) FROM claims WHERE state = 'pending' AND uid = " + who), 0);
      EXPECT_EQ(scalar("SELECT COUNT(*) FROM redemptions WHERE state = 'pending' AND uid = " + who), 0);
    } else {
      EXPECT_EQ(scalar("SELECT COUNT(*) FROM history WHERE uid = " + who), 1);
    }
    ++outcomes[removed.load() == 1 ? (lineApproved.load() == 1 ? "approved, then removed" : "removed")
                                   : "claim approved, kept"];
  }
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM history WHERE uid NOT IN (SELECT uid FROM users)"), 0);
  EXPECT_EQ(
      scalar("SELECT COUNT(*) FROM claims WHERE state = 'pending' AND uid NOT IN (SELECT uid FROM users)"),
      0);
  EXPECT_EQ(
      scalar(
          "SELECT COUNT(*) FROM redemptions WHERE state = 'pending' AND uid NOT IN (SELECT uid FROM users)"),
      0);
  EXPECT_EQ(
      scalar("SELECT stock FROM rewards WHERE id = " + std::to_string(reward_)),
      kStock - scalar("SELECT COUNT(*) FROM redemptions WHERE state IN ('pending', 'spent', 'approved')"))
      << "every line that stopped counting gave its item back, once";
  // Which one wins is the scheduler's; the figure is in the log, not asserted.
  for (const auto& [outcome, rounds] : outcomes) std::printf("%s: %d rounds\n", outcome.c_str(), rounds);
}

// Many taps of Done at once by one person make one waiting claim; the
// others are told it is claimed already.
TEST_F(ClaimWithdrawRace, OnePersonClaimingAtOnceMakesOneWaitingClaim) {
  const auto statuses = race([&](int) { return call(claimTask, R"({"tid":5})", cookies_[0]).status; });
  EXPECT_EQ(statuses, (std::map<int, int>{{200, 1}, {409, kThreads - 1}}));
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM claims"), 1);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM audit_log WHERE action = 'claim.add'"), 1);
}

}  // namespace
}  // namespace tally::api
