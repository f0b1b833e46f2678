// Where a balance takes what a person earned from: the kept totals where
// they count that person's rows exactly, their rows otherwise, with the
// same record either way; on real files of each schema.

#include "api/rewards/balance.hpp"
#include "api/history/history.hpp"
#include "api/history/undo.hpp"
#include "api/manage/bonuses.hpp"
#include "api/rewards/redemptions.hpp"
#include "api/rewards/rewards.hpp"
#include "api/totals/history_scale.hpp"
#include "base/iso_time.hpp"
#include "store/connection.hpp"
#include "store/schema.hpp"
#include "store/schema_versions.hpp"
#include "support/api_call.hpp"
#include "support/history_totals.hpp"
#include "support/session_call.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <ostream>
#include <random>
#include <string>
#include <vector>

namespace tally::api {
namespace {

using testing::Answer;
using testing::callApi;

// tester (1) and kid (2) are members, parent (7) an admin.
constexpr const char* kPeople =
    "INSERT INTO users VALUES ('tester', 'pw', 1, 'member'), ('kid', 'pw', 2, 'member'), "
    "('parent', 'pw', 7, 'admin');"
    "INSERT INTO activities VALUES (1, 'Dishes', 5), (2, 'Homework', 10);";

// A file of schema `version` as a migration leaves it: the tables of
// version 0 and every step up to `version`, then `extra`.
void makeFile(const std::filesystem::path& path, int version, const std::string& extra) {
  testing::runSql(path, std::string(store::baseSchema()));
  {
    store::Connection connection(path.string(), 5000);
    for (const store::Migration& step : store::migrations()) {
      if (step.version <= version) store::applyMigration(connection, step);
    }
  }
  testing::runSql(path, std::string(kPeople) + extra);
}

// The balance as the rows alone give it, read in a write transaction as a
// redemption reads it.
BalanceReply fromRows(store::Database& db, std::int64_t uid) {
  store::WriteTransaction transaction(db);
  return balanceIn(transaction, EarnedFrom::rows, uid);
}

void expectSame(const BalanceReply& got, const BalanceReply& rows, const std::string& where) {
  EXPECT_EQ(got.uid, rows.uid) << where;
  EXPECT_EQ(got.earned, rows.earned) << where;
  EXPECT_EQ(got.held, rows.held) << where;
  EXPECT_EQ(got.spent, rows.spent) << where;
  EXPECT_EQ(got.balance, rows.balance) << where;
}

struct Fixture {
  const char* name;
  int version;
  const char* extra;
  // Whether the tester's earned comes from history_totals.
  bool keptForTester;
};

// For gtest's messages.
void PrintTo(const Fixture& fixture, std::ostream* out) { *out << fixture.name; }

const Fixture kFixtures[] = {
    {"version 0 brought to 4: no kept totals", 4, "", false},
    {"version 5: kept totals", store::kHistoryScaleVersion, "", true},
    {"version 8: kept earned, spending from the lines", store::kHouseholdVersion, "", true},
    {"newest: kept totals and buckets", store::latestSchemaVersion(), "", true},
    {"newest, an odd row of the tester's", store::latestSchemaVersion(),
     "INSERT INTO history VALUES (1, 1, 't', 2000000000);", false},
    {"newest, an odd row of another person's", store::latestSchemaVersion(),
     "INSERT INTO history VALUES (2, 1, 't', 2000000000);", true},
};

class BalanceSources : public ::testing::TestWithParam<Fixture> {
 protected:
  void SetUp() override { makeFile(path(), GetParam().version, GetParam().extra); }

  std::filesystem::path path() const { return dir_ / "data.db"; }

  using Endpoint = std::function<void(web::Context&, store::Database&)>;
  Answer call(const Endpoint& endpoint, const std::string& body, const std::string& cookie,
              const std::string& method = "POST") {
    return callApi(testing::throughSessionStep(sessions_, endpoint), db_, method, body, {{"Cookie", cookie}});
  }

  // Takes a million of the tester's points away in the kept totals only,
  // so that which source answered shows.
  void skewKeptTotals() {
    testing::runSql(path(), "UPDATE history_totals SET points = points - 1000000 WHERE uid = 1;");
  }

  testing::TempDir dir_;
  store::Database db_{store::Options{(dir_ / "data.db").string(), 5000, 4}};
  auth::Sessions sessions_;
  std::string tester_ = "tally_session=" + sessions_.start({1, "tester", "member"});
  std::string kid_ = "tally_session=" + sessions_.start({2, "kid", "member"});
  std::string admin_ = "tally_session=" + sessions_.start({7, "parent", "admin"});
  std::chrono::system_clock::time_point now_ = std::chrono::system_clock::now();
  base::WallClock clock_ = [this] { return now_; };
};

std::string fixtureName(const ::testing::TestParamInfo<Fixture>& info) {
  static const char* const kNames[] = {"Version4Rows", "Version5Kept", "Version8Kept",
                                       "NewestKept",   "OwnOddRow",    "OthersOddRow"};
  return kNames[info.index];
}

INSTANTIATE_TEST_SUITE_P(Files, BalanceSources, ::testing::ValuesIn(kFixtures), fixtureName);

// A seeded run of what moves a balance, from the routes: completions of
// either sign, their undos, bonuses and penalties, redemptions (some held
// for approval) and their undos, decisions. After each step every person's
// balance (and one who has nothing) equals the one the rows give.
TEST_P(BalanceSources, EqualsTheRowsAfterARandomRunOfEverythingThatMovesIt) {
  const Endpoint redeem = [this](web::Context& c, store::Database& db) { redeemReward(c, db, clock_); };
  const Endpoint undoLine = [this](web::Context& c, store::Database& db) { undoRedemption(c, db, clock_); };
  const Endpoint decide = [this](web::Context& c, store::Database& db) { decideRedemption(c, db, clock_); };
  const Endpoint undoDone = [this](web::Context& c, store::Database& db) { undoCompletion(c, db, clock_); };
  const Endpoint complete = [this](web::Context& c, store::Database& db) { completeTask(c, db, clock_); };
  ASSERT_EQ(call(addReward, R"({"name":"Sweet","cost":3})", admin_).status, 200);
  ASSERT_EQ(call(addReward, R"({"name":"Film","cost":40,"needsApproval":1})", admin_).status, 200);
  ASSERT_EQ(call(addReward, R"({"name":"Free","cost":0})", admin_).status, 200);

  std::mt19937 random(20261221);
  const auto pick = [&](int n) { return static_cast<int>(random() % static_cast<unsigned>(n)); };
  static const char* const kPoints[] = {"5", "10", "-3", "0", "25", "1000000000", "-1000000000"};
  struct Done {
    int uid;
    std::string time;
  };
  std::vector<Done> done;
  int redemptions = 0;
  std::map<std::string, int> stored;  // 200s by kind of step
  for (int step = 0; step < 240; ++step) {
    now_ += std::chrono::milliseconds(7);
    const int uid = 1 + pick(2);
    const std::string& cookie = uid == 1 ? tester_ : kid_;
    Answer a;
    const int kind = pick(6);
    static const char* const kKinds[] = {"completion", "completion", "undo",
                                         "bonus",      "redemption", "line's end"};
    switch (kind) {
      case 0:
      case 1: {
        const std::string time = base::isoText(now_);
        a = call(complete,
                 "{\"uid\":" + std::to_string(uid) + ",\"tid\":1,\"time\":\"" + time +
                     "\",\"pointsGained\":" + kPoints[pick(static_cast<int>(std::size(kPoints)))] + "}",
                 cookie);
        if (a.status == 200) done.push_back({uid, time});
        break;
      }
      case 2:
        if (done.empty()) continue;
        {
          const Done& d = done[static_cast<std::size_t>(pick(static_cast<int>(done.size())))];
          a = call(undoDone, "{\"uid\":" + std::to_string(d.uid) + ",\"tid\":1,\"time\":\"" + d.time + "\"}",
                   admin_);
        }
        break;
      case 3:
        a = call(giveBonus,
                 "{\"uid\":" + std::to_string(uid) + ",\"points\":" + (pick(2) ? "12" : "-7") +
                     ",\"reason\":\"step " + std::to_string(step) + "\"}",
                 admin_);
        break;
      case 4:
        a = call(redeem, "{\"rewardId\":" + std::to_string(1 + pick(3)) + "}", cookie);
        if (a.status == 200) ++redemptions;
        break;
      default:
        if (redemptions == 0) continue;
        a = pick(2) ? call(undoLine, "{\"id\":" + std::to_string(1 + pick(redemptions)) + "}", admin_)
                    : call(decide,
                           "{\"id\":" + std::to_string(1 + pick(redemptions)) + ",\"decision\":\"" +
                               (pick(2) ? "approve" : "decline") + "\"}",
                           admin_);
        break;
    }
    ASSERT_NE(a.status, 500) << "step " << step << ": " << a.body;
    if (a.status == 200) ++stored[kKinds[kind]];
    for (const std::int64_t person : {1, 2, 99}) {
      expectSame(balanceOf(db_, person), fromRows(db_, person),
                 "step " + std::to_string(step) + ", uid " + std::to_string(person));
    }
    if (HasFailure()) return;
  }
  for (const char* kind : {"completion", "undo", "bonus", "redemption", "line's end"}) {
    EXPECT_GE(stored[kind], 5) << kind << ": the run makes each kind of change";
  }
  if (GetParam().version >= store::kHistoryScaleVersion) {
    EXPECT_EQ(testing::historyTotalsMismatch(db_), "");
  }
  if (GetParam().version >= store::kRedemptionTotalsVersion) {
    EXPECT_EQ(testing::redemptionTotalsMismatch(db_), "");
  }
  // The route's record is that same balance.
  const BalanceReply mine = fromRows(db_, 1);
  EXPECT_EQ(call(getBalance, "", tester_, "GET").body,
            "{\n    \"uid\": 1,\n    \"earned\": " + std::to_string(mine.earned) + ",\n    \"held\": " +
                std::to_string(mine.held) + ",\n    \"spent\": " + std::to_string(mine.spent) +
                ",\n    \"balance\": " + std::to_string(mine.balance) + "\n}");
}

// The kept totals answer exactly where the fixture says: a skew made in
// them by hand shows in GET /getBalance and refuses a redemption that the
// rows would let through, since the redemption's check reads them too.
TEST_P(BalanceSources, TheKeptTotalsAnswerWhereTheyCountThePersonsRowsExactly) {
  if (GetParam().version < store::kHistoryScaleVersion) GTEST_SKIP() << "no kept totals to skew";
  const Endpoint redeem = [this](web::Context& c, store::Database& db) { redeemReward(c, db, clock_); };
  ASSERT_EQ(call(addReward, R"({"name":"Sweet","cost":15})", admin_).status, 200);
  testing::runSql(path(), "INSERT INTO history VALUES (1, 1, 't', 20);");
  const std::int64_t rows = fromRows(db_, 1).earned;
  skewKeptTotals();
  const std::int64_t shown = GetParam().keptForTester ? rows - 1000000 : rows;
  EXPECT_EQ(balanceOf(db_, 1).earned, shown);
  EXPECT_NE(call(getBalance, "", tester_, "GET").body.find("\"earned\": " + std::to_string(shown) + ","),
            std::string::npos);
  EXPECT_EQ(call(redeem, R"({"rewardId":1})", tester_).status, GetParam().keptForTester ? 409 : 200);
}

// Rows the kept totals leave to the reader, of the person asking, answer
// as the rows always did: sums past 64 bits saturate, a text amount in the
// integer column is converted where it reads as one, and an amount that
// cannot be read is an error rather than a total that leaves it out.
TEST(BalanceOddRows, ThePersonsOwnOddRowsAnswerAsTheRowsDoOnEveryFile) {
  struct Case {
    const char* name;
    const char* rows;
    std::int64_t earned;  // -1: the read fails
  };
  const Case cases[] = {
      {"past the top of 64 bits",
       "INSERT INTO history VALUES (1, 1, 't', 9223372036854775807), (1, 1, 't', 9223372036854775807), "
       "(1, 1, 't', 5);",
       INT64_MAX},
      {"past the bottom of 64 bits",
       "INSERT INTO history VALUES (1, 1, 't', -9223372036854775808), (1, 1, 't', -9223372036854775808);",
       INT64_MIN},
      {"a huge amount taken back",
       "INSERT INTO history VALUES (1, 1, 't', 2000000000), (1, 1, 't', -1999999999);", 1},
      {"an amount written as text", "INSERT INTO history VALUES (1, 1, 't', '7'), (1, 1, 't', 5);", 12},
      {"an amount that is no number", "INSERT INTO history VALUES (1, 1, 't', 5), (1, 1, 't', 'x');", -1},
      {"an amount of 2.5", "INSERT INTO history VALUES (1, 1, 't', 2.5);", -1},
  };
  for (const int version : {4, store::kHistoryScaleVersion, store::latestSchemaVersion()}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + ", version " + std::to_string(version));
      testing::TempDir dir;
      makeFile(dir / "data.db", version, c.rows);
      store::Database db(store::Options{(dir / "data.db").string(), 5000, 2});
      if (c.earned == -1) {
        EXPECT_THROW(balanceOf(db, 1), store::Error);
        continue;
      }
      const BalanceReply got = balanceOf(db, 1);
      EXPECT_EQ(got.earned, c.earned);
      EXPECT_EQ(got.balance, c.earned);
      expectSame(got, fromRows(db, 1), "");
      expectSame(balanceOf(db, 2), fromRows(db, 2), "someone with no rows");
    }
  }
}

// Redemption lines as any program may write them, one sequence a case:
// each kind of line, each move in and out of the states that count, edits
// of cost and person, a person's lines removed, and costs the kept totals
// leave to the reader.
struct LineSequence {
  std::string name;
  std::string sql;
};

// A line of `uid` at `cost` in `state`, each written as SQL.
std::string line(const std::string& uid, const std::string& cost, const std::string& state) {
  return "INSERT INTO redemptions (uid, reward_id, reward_name, cost, time, state) VALUES (" + uid +
         ", 1, 'Sweet', " + cost + ", '2026-12-14T08:00:00.000Z', '" + state + "');";
}

std::vector<LineSequence> lineSequences() {
  return {
      {"nothing redeemed", ""},
      {"an odd row of the tester's earned beside kept spending",
       "INSERT INTO history VALUES (1, 1, 't', 2000000000);" + line("1", "10", "spent")},
      {"spent and held", line("1", "10", "spent") + line("1", "5", "pending") + line("2", "3", "spent")},
      {"approved", line("1", "5", "pending") + "UPDATE redemptions SET state = 'approved' WHERE id = 1;"},
      {"declined", line("1", "5", "pending") + line("1", "4", "pending") +
                       "UPDATE redemptions SET state = 'declined' WHERE id = 1;"},
      {"undone", line("1", "10", "spent") + line("1", "7", "approved") +
                     "UPDATE redemptions SET state = 'undone' WHERE id IN (1, 2);"},
      {"an undone line counted again",
       line("1", "10", "undone") + "UPDATE redemptions SET state = 'spent' WHERE id = 1;"},
      {"a cost edited",
       line("1", "10", "spent") + line("1", "10", "pending") + "UPDATE redemptions SET cost = cost - 6;"},
      {"a line moved to another person",
       line("1", "10", "spent") + line("1", "3", "pending") + "UPDATE redemptions SET uid = 2 WHERE id = 1;"},
      {"a person removed", line("1", "10", "spent") + line("1", "3", "pending") + line("2", "4", "spent") +
                               "DELETE FROM redemptions WHERE uid = 1;"},
      {"a declined line removed",
       line("1", "10", "declined") + line("1", "2", "spent") + "DELETE FROM redemptions WHERE id = 1;"},
      {"every column at once",
       line("1", "10", "pending") +
           "UPDATE redemptions SET uid = 2, cost = 8, state = 'approved' WHERE id = 1;"},
      {"a state in other letters", line("1", "5", "Spent") + line("1", "5", "spent ")},
      {"odd costs",
       line("1", "'x'", "spent") + line("1", "2.5", "pending") + line("2", "2000000000", "spent")},
      {"odd costs made plain",
       line("1", "'x'", "spent") + line("1", "2000000000", "pending") + "UPDATE redemptions SET cost = 3;"},
      {"a cost written as text", line("1", "'7'", "spent")},
      {"costs past 64 bits",
       line("1", "9223372036854775807", "spent") + line("1", "9223372036854775807", "spent")},
  };
}

// The file of `version` with the tester's 100 points, then `lines`.
void makeFileWithLines(const std::filesystem::path& path, int version, const std::string& lines) {
  makeFile(path, version, "INSERT INTO history VALUES (1, 1, 't', 100);" + lines);
}

// After every sequence, and on a file migrated from version 8 after it, the
// kept totals are the sums over the lines for every person.
TEST(RedemptionTotals, TheTriggersAndTheMigrationKeepTheSumsOfTheLines) {
  for (const LineSequence& sequence : lineSequences()) {
    SCOPED_TRACE(sequence.name);
    testing::TempDir dir;
    makeFileWithLines(dir / "kept.db", store::kRedemptionTotalsVersion, sequence.sql);
    makeFileWithLines(dir / "migrated.db", store::kHouseholdVersion, sequence.sql);
    {
      store::Connection connection((dir / "migrated.db").string(), 5000);
      for (const store::Migration& step : store::migrations()) {
        if (step.version == store::kRedemptionTotalsVersion) store::applyMigration(connection, step);
      }
    }
    for (const char* file : {"kept.db", "migrated.db"}) {
      store::Database db(store::Options{(dir / file).string(), 5000, 1});
      EXPECT_EQ(testing::redemptionTotalsMismatch(db), "") << file;
    }
  }
}

// GET /getBalance and a redemption's check answer the same bytes on a file
// without the kept spending (version 8) and on one with it, after each
// sequence, for the person with lines and for one without.
TEST(RedemptionTotals, TheBalanceAnswersTheSameWithAndWithoutThem) {
  auth::Sessions sessions;
  const std::string tester = "tally_session=" + sessions.start({1, "tester", "member"});
  const std::string kid = "tally_session=" + sessions.start({2, "kid", "member"});
  const auto now = *base::parseInstant("2026-12-14T09:00:00.000Z");
  const auto redeem = [now](web::Context& c, store::Database& db) {
    redeemReward(c, db, [now] { return now; });
  };
  for (const LineSequence& sequence : lineSequences()) {
    SCOPED_TRACE(sequence.name);
    testing::TempDir dir;
    std::vector<std::string> answers[2];
    for (const int version : {store::kHouseholdVersion, store::kRedemptionTotalsVersion}) {
      const std::filesystem::path path = dir / (std::to_string(version) + ".db");
      makeFileWithLines(path, version, sequence.sql);
      testing::runSql(path, "INSERT INTO rewards (id, name, cost) VALUES (1, 'Sweet', 60);");
      store::Database db(store::Options{path.string(), 5000, 2});
      std::vector<std::string>& got = answers[version == store::kRedemptionTotalsVersion ? 1 : 0];
      for (const std::string& cookie : {tester, kid}) {
        for (int i = 0; i < 2; ++i) {
          const Answer balance =
              callApi(testing::throughSessionStep(sessions, getBalance), db, "GET", "", {{"Cookie", cookie}});
          const Answer redeemed = callApi(testing::throughSessionStep(sessions, redeem), db, "POST",
                                          R"({"rewardId":1})", {{"Cookie", cookie}});
          got.push_back(std::to_string(balance.status) + " " + balance.body);
          got.push_back(std::to_string(redeemed.status) + " " + redeemed.body);
        }
      }
    }
    EXPECT_EQ(answers[0], answers[1]);
  }
}

// Which source answered shows by a skew made by hand in the kept spending:
// on a file with it, GET /getBalance and the redemption's check read it
// while the tester's lines are all plain, and the lines once one is odd.
TEST(RedemptionTotals, TheyAnswerWhileThePersonsLinesArePlain) {
  struct Case {
    const char* name;
    std::string lines;
    std::int64_t spent;  // by the tester's lines
    bool kept;
  };
  const Case cases[] = {
      {"plain lines", line("1", "10", "spent"), 10, true},
      {"an odd line of the tester's",
       line("1", "10", "spent") + line("1", "-2000000000", "declined") +
           "UPDATE redemptions SET state = 'approved' WHERE id = 2;",
       10 - 2000000000, false},
      {"an odd line of someone else's", line("1", "10", "spent") + line("2", "2000000000", "spent"), 10,
       true},
  };
  auth::Sessions sessions;
  const std::string tester = "tally_session=" + sessions.start({1, "tester", "member"});
  const auto now = *base::parseInstant("2026-12-14T09:00:00.000Z");
  const auto redeem = [now](web::Context& c, store::Database& db) {
    redeemReward(c, db, [now] { return now; });
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    makeFileWithLines(dir / "data.db", store::kRedemptionTotalsVersion,
                      c.lines +
                          "INSERT INTO rewards (id, name, cost) VALUES (1, 'Sweet', 60);"
                          "UPDATE redemption_totals SET spent = spent + 50 WHERE uid = 1;");
    store::Database db(store::Options{(dir / "data.db").string(), 5000, 2});
    const std::int64_t spent = c.kept ? c.spent + 50 : c.spent;
    EXPECT_EQ(balanceOf(db, 1).spent, spent);
    EXPECT_EQ(fromRows(db, 1).spent, c.spent) << "the rows give the lines";
    const Answer balance =
        callApi(testing::throughSessionStep(sessions, getBalance), db, "GET", "", {{"Cookie", tester}});
    EXPECT_NE(balance.body.find("\"spent\": " + std::to_string(spent) + ","), std::string::npos)
        << balance.body;
    const Answer redeemed = callApi(testing::throughSessionStep(sessions, redeem), db, "POST",
                                    R"({"rewardId":1})", {{"Cookie", tester}});
    EXPECT_EQ(redeemed.status, c.kept ? 409 : 200) << redeemed.body;
  }
}

}  // namespace
}  // namespace tally::api
