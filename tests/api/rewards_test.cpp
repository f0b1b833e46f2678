// The rewards and approvals routes against a real file at the newest schema.

#include "api/rewards/rewards.hpp"
#include "api/history/history.hpp"
#include "api/ops/health.hpp"
#include "api/ops/metrics_route.hpp"
#include "api/rewards/balance.hpp"
#include "api/rewards/claims.hpp"
#include "api/rewards/redemptions.hpp"
#include "auth/login_devices.hpp"
#include "auth/login_limiter.hpp"
#include "auth/passwords.hpp"
#include "base/iso_time.hpp"
#include "metrics/registry.hpp"
#include "routes/reward_routes.hpp"
#include "routes/route_kinds.hpp"
#include "routes/services.hpp"
#include "store/connection.hpp"
#include "store/schema.hpp"
#include "support/api_call.hpp"
#include "support/reply_fields.hpp"
#include "support/session_call.hpp"
#include "support/table_fixture.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tally::api {
namespace {

using testing::numberIn;
using testing::textIn;

using testing::Answer;
using testing::ApiHandler;
using testing::callApi;

// tester (1) and kid (2) are members, parent (7) an admin; Dishes (1) is
// worth 5 points, Homework (2) 10.
constexpr const char* kPeople =
    "INSERT INTO users VALUES ('tester', 'pw', 1, 'member'), ('kid', 'pw', 2, 'member'), "
    "('parent', 'pw', 7, 'admin');"
    "INSERT INTO activities VALUES (1, 'Dishes', 5), (2, 'Homework', 10);";

// The value of the first `"key": <integer>` of a reply.

class RewardsTest : public testing::TableTest {
 protected:
  // The connection is local, so it is gone before a test body runs; the tests work through db_ and
  // through runSql on the same file. The people go in with the schema, which is what lets the
  // tests write uids 1, 2 and 7 and activity ids 1 and 2 as plain numbers.
  void SetUp() override {
    store::Connection connection(file().string(), 5000);
    store::createNewestSchema(connection, kPeople);
  }

  using Endpoint = std::function<void(web::Context&, store::Database&)>;
  // Puts the session step in front of the endpoint, so the cookie in the headers decides who is
  // calling and an empty header list is answered 401. The router is not involved: what a route's
  // own chain adds is tested through RewardRouteTable and statusOf further down.
  Answer call(const Endpoint& endpoint, const std::string& body, const std::vector<http::Header>& headers,
              const std::string& method = "POST") {
    return callApi(testing::throughSessionStep(sessions_, endpoint), db_, method, body, headers);
  }
  // The header views the text of admin_ and does not own it. That works because admin_ is a member
  // and lives as long as the fixture; a cookie string built inside this function would be gone
  // before the call is made.
  std::vector<http::Header> admin() const { return {{"Cookie", admin_}}; }
  std::vector<http::Header> kid() const { return {{"Cookie", kid_}}; }

  // These handlers take a clock as well, which the Endpoint signature has no room for, so each
  // lambda adds clock_. They capture this and read clock_ when they are called, so it does not
  // matter that clock_ is declared below them. Handlers without a clock, such as addReward, are
  // passed to call() directly.
  Endpoint redeem = [this](web::Context& c, store::Database& db) { redeemReward(c, db, clock_); };
  Endpoint undo = [this](web::Context& c, store::Database& db) { undoRedemption(c, db, clock_); };
  Endpoint decide = [this](web::Context& c, store::Database& db) { decideRedemption(c, db, clock_); };
  Endpoint claim = [this](web::Context& c, store::Database& db) { claimTask(c, db, clock_); };
  Endpoint decideAClaim = [this](web::Context& c, store::Database& db) { decideClaim(c, db, clock_); };
  Endpoint withdraw = [this](web::Context& c, store::Database& db) { withdrawClaim(c, db, clock_); };

  // Writes the history row straight into the file instead of completing a task, so points can be
  // any number, negative ones too, and the audit log holds no line for it. The time is earlier
  // than the clock of these tests.
  void earn(std::int64_t uid, std::int64_t points) {
    testing::runSql(file(), "INSERT INTO history VALUES (" + std::to_string(uid) +
                                ", 1, '2026-12-01T00:00:00.000Z', " + std::to_string(points) + ");");
  }
  // Adds a reward through the route; its id.
  std::int64_t shelve(const std::string& json) {
    // The check is an EXPECT because an ASSERT returns without a value, which a function returning
    // an id cannot do. A reward that is refused therefore fails the test but does not stop it.
    const Answer a = call(addReward, json, admin());
    EXPECT_EQ(a.status, 200) << a.body;
    return numberIn(a.body, "id");
  }
  std::string RedeemBody(std::int64_t id) { return "{\"rewardId\":" + std::to_string(id) + "}"; }
  std::int64_t balance(std::int64_t uid) { return balanceOf(db_, uid).balance; }
  // Takes a query that gives one value and casts it to text, since textRows reads text, then turns
  // it back into a number. The query is put in parentheses as a subselect, so it must not end in a
  // semicolon.
  std::int64_t count(const std::string& sql) {
    return std::stoll(textRows("SELECT CAST((" + sql + ") AS TEXT)").at(0));
  }
  // The stock comes back as text so that "none", a reward without a stock limit (NULL), stays
  // distinct from "0", one that has run out.
  std::string stock(std::int64_t id) {
    return textRows("SELECT COALESCE(CAST(stock AS TEXT), 'none') FROM rewards WHERE id = " +
                    std::to_string(id))
        .at(0);
  }
  // One line per entry, oldest first, as actor, action and subject. In "7 reward.add reward 1" the
  // actor is uid 7, the action is reward.add and the subject is "reward 1". Comparing the whole
  // list also proves that refused calls wrote nothing.
  std::vector<std::string> audit() {
    return textRows("SELECT actor || ' ' || action || ' ' || subject FROM audit_log ORDER BY id");
  }

  // A Monday morning, so the week has just begun. Tests move this value forward to reach a time
  // limit or a new period.
  std::chrono::system_clock::time_point now_ = *base::parseInstant("2026-12-21T08:00:00.000Z");
  // Reads now_ at the moment of the call, so a test that changes now_ moves the time for its next
  // request without building the handlers again.
  base::WallClock clock_ = [this] { return now_; };
  // The uid, name and role are handed to the session here and must agree with kPeople by hand.
  // sessions_ belongs to the base class, so it exists before this initializer runs.
  std::string admin_ = "tally_session=" + sessions_.start({7, "parent", "admin"});
  std::string kid_ = "tally_session=" + sessions_.start({2, "kid", "member"});
};

// Checks the gate in order: no session gives 401, a member gives 403, and only then is the request
// carried out. The count of 0 after the three refusals shows that the gate comes before the write.
TEST_F(RewardsTest, OnlyAdminsKeepTheCatalogueAndEveryoneSignedInReadsIt) {
  const std::string body = R"({"name":"Screen time","cost":20})";
  EXPECT_EQ(call(addReward, body, {}).status, 401);
  EXPECT_EQ(call(addReward, body, signedIn()).status, 403);
  // No reward 1 exists yet, and the member still gets 403 and not 404: the role is checked before
  // the row is looked up.
  EXPECT_EQ(call(updateReward, R"({"id":1,"name":"x","cost":1})", signedIn()).status, 403);
  EXPECT_EQ(count("SELECT COUNT(*) FROM rewards"), 0);

  // The spaces around the name are there to be trimmed. needsApproval and retired are left out,
  // and the reply below shows both as 0.
  const Answer added =
      call(addReward, R"({"name":"  Screen time ","cost":20,"stock":3,"limit":2,"period":"week"})", admin());
  ASSERT_EQ(added.status, 200);
  // The whole body is compared, so the order of the keys, the indentation and the numbers written
  // as integers are part of what this test fixes. A new field in the reply has to be added here.
  EXPECT_EQ(added.body,
            "{\n    \"id\": 1,\n    \"name\": \"Screen time\",\n    \"cost\": 20,\n    \"stock\": 3,\n"
            "    \"limit\": 2,\n    \"period\": \"week\",\n    \"needsApproval\": 0,\n    \"retired\": 0\n}");
  EXPECT_EQ(call(getRewards, "", {}, "GET").status, 401);
  const Answer listed = call(getRewards, "", signedIn(), "GET");
  EXPECT_EQ(listed.status, 200);
  EXPECT_NE(listed.body.find("\"name\": \"Screen time\""), std::string::npos);

  // Left out, stock and limit mean no end and none; stored as NULL.
  shelve(R"({"name":"Pick the dinner","cost":10})");
  EXPECT_EQ(stock(2), "none");
  EXPECT_EQ(textRows("SELECT COALESCE(limit_period, 'null') FROM rewards WHERE id = 2").at(0), "null");
  // Two entries for two rewards: the refused calls at the top left no trace in the log.
  EXPECT_EQ(audit(), (std::vector<std::string>{"7 reward.add reward 1", "7 reward.add reward 2"}));
}

// Each bad body must be answered with 400, the name of the field at fault and a message. One
// reward is stored first so that the case of the taken name has something to collide with.
TEST_F(RewardsTest, CatalogueRefusalsNameTheFieldAndStoreNothing) {
  shelve(R"({"name":"Screen time","cost":20})");
  struct Case {
    const char* body;
    const char* field;
  };
  // Each body has one fault, so the expected field is unambiguous. A limit without a period is
  // reported on "period", the part that is missing, and needsApproval takes a number, so true is
  // refused. A body that cannot be parsed has no field to blame and is reported as "body".
  const std::vector<Case> cases = {
      {R"({"name":"SCREEN TIME","cost":5})", "name"},  // taken, ignoring case
      {R"({"name":"","cost":5})", "name"},
      {R"({"name":"Ok","cost":-5})", "cost"},
      {R"({"name":"Ok","cost":"5"})", "cost"},
      {R"({"name":"Ok","cost":5,"stock":-3})", "stock"},
      {R"({"name":"Ok","cost":5,"limit":1})", "period"},
      {R"({"name":"Ok","cost":5,"needsApproval":true})", "needsApproval"},
      {"not json", "body"},
  };
  for (const Case& c : cases) {
    const Answer a = call(addReward, c.body, admin());
    EXPECT_EQ(a.status, 400) << c.body;
    EXPECT_EQ(textIn(a.body, "field"), c.field) << c.body;
    EXPECT_NE(textIn(a.body, "message"), "<none>") << c.body;
  }
  // The one reward and the one audit line are those of the shelve() above; eight refusals added to
  // neither.
  EXPECT_EQ(count("SELECT COUNT(*) FROM rewards"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM audit_log"), 1);
}

// An update sends the whole reward, which is why stock 4 is repeated in each body below. The audit
// action follows from how retired changes: 0 to 0 is reward.edit, 0 to 1 is reward.retire and 1 to
// 0 is reward.restore. The 404 and the taken name are not logged.
TEST_F(RewardsTest, UpdatesReplaceTheRewardAndRetiringIsAnUpdate) {
  shelve(R"({"name":"Screen time","cost":20})");
  shelve(R"({"name":"Pocket money","cost":50})");
  EXPECT_EQ(call(updateReward, R"({"id":9,"name":"Nope","cost":1})", admin()).status, 404);
  // The name belongs to reward 1 in another case, so reward 2 may not take it. The comparison has
  // to leave out the reward being edited, or the next update, which changes only the case of its
  // own name, would be refused too.
  const Answer taken = call(updateReward, R"({"id":2,"name":"screen time","cost":50})", admin());
  EXPECT_EQ(taken.status, 400);
  EXPECT_EQ(textIn(taken.body, "field"), "name");
  // Keeping its own name, in another case, is fine.
  EXPECT_EQ(call(updateReward, R"({"id":1,"name":"Screen Time","cost":25,"stock":4})", admin()).status, 200);
  EXPECT_EQ(
      call(updateReward, R"({"id":1,"name":"Screen Time","cost":25,"stock":4,"retired":1})", admin()).status,
      200);
  EXPECT_EQ(
      call(updateReward, R"({"id":1,"name":"Screen Time","cost":25,"stock":4,"retired":0})", admin()).status,
      200);
  EXPECT_EQ(textRows("SELECT name || ' ' || cost || ' ' || stock || ' ' || retired FROM rewards WHERE id = 1")
                .at(0),
            "Screen Time 25 4 0");
  EXPECT_EQ(audit(), (std::vector<std::string>{"7 reward.add reward 1", "7 reward.add reward 2",
                                               "7 reward.edit reward 1", "7 reward.retire reward 1",
                                               "7 reward.restore reward 1"}));
}

// Follows one redemption without approval through the reply, the balance, the stock and the log.
// With 30 points earned and a cost of 20 the balance ends at 10, and the stock goes from 2 to 1.
TEST_F(RewardsTest, ARedemptionSpendsTheCostAndTakesOneFromTheStock) {
  earn(1, 30);
  const std::int64_t id = shelve(R"({"name":"Screen time","cost":20,"stock":2})");
  EXPECT_EQ(call(redeem, RedeemBody(id), {}).status, 401);
  const Answer a = call(redeem, RedeemBody(id), signedIn());
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(textIn(a.body, "state"), "spent");
  // The time is that of the fixture's clock; the request body carries only the reward's id.
  EXPECT_EQ(textIn(a.body, "time"), "2026-12-21T08:00:00.000Z");
  EXPECT_EQ(textIn(a.body, "rewardName"), "Screen time");
  EXPECT_EQ(numberIn(a.body, "uid"), 1);
  EXPECT_EQ(balance(1), 10);
  EXPECT_EQ(stock(id), "1");

  const Answer mine = call(getBalance, "", signedIn(), "GET");
  // The parts add up as earned less held less spent: 30 - 0 - 20 = 10. Nothing is held because
  // this reward needs no approval.
  EXPECT_EQ(mine.body,
            "{\n    \"uid\": 1,\n    \"earned\": 30,\n    \"held\": 0,\n    \"spent\": 20,\n    \"balance\": "
            "10\n}");
  // The leaderboard's and the history's points stay what was earned.
  EXPECT_EQ(count("SELECT SUM(pointsGained) FROM history WHERE uid = 1"), 30);
  EXPECT_EQ(audit().back(), "1 reward.redeem redemption 1");
}

// Each reward is set up to fail for one reason. The tester has 25 points and spends 1 on the film
// night, so 24 are left: too few for the bike at 30, but enough for the others at 1, whose
// refusals must therefore come from stock, retirement or limit.
TEST_F(RewardsTest, RedemptionRefusalsSayWhyAndChangeNothing) {
  earn(1, 25);
  earn(2, 100);
  const std::int64_t dear = shelve(R"({"name":"Bike","cost":30})");
  const std::int64_t gone = shelve(R"({"name":"Last sweet","cost":1,"stock":0})");
  const std::int64_t retired = shelve(R"({"name":"Old","cost":1,"retired":1})");
  const std::int64_t weekly = shelve(R"({"name":"Film night","cost":1,"limit":1,"period":"week"})");
  // Uses up this week's limit of 1, so the same request in the cases below runs into it.
  ASSERT_EQ(call(redeem, RedeemBody(weekly), signedIn()).status, 200);
  struct Case {
    std::int64_t id;
    int status;
    const char* reason;
  };
  const std::vector<Case> cases = {
      {dear, 409, "balance"}, {gone, 409, "stock"}, {retired, 409, "retired"},
      {weekly, 409, "limit"}, {99, 404, ""},
  };
  for (const Case& c : cases) {
    const Answer a = call(redeem, RedeemBody(c.id), signedIn());
    EXPECT_EQ(a.status, c.status) << c.id;
    // The 404 row has no reason to compare, so its empty string is not looked at.
    if (c.status == 409) {
      EXPECT_EQ(textIn(a.body, "reason"), c.reason) << a.body;
    }
  }
  const Answer bad = call(redeem, R"({"rewardId":"one"})", signedIn());
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(textIn(bad.body, "field"), "rewardId");
  // The one redemption is the film night redeemed during setup, and 25 - 1 = 24 is still the
  // balance after all the refusals.
  EXPECT_EQ(count("SELECT COUNT(*) FROM redemptions"), 1);
  EXPECT_EQ(stock(gone), "0");
  EXPECT_EQ(balance(1), 24);
  // The limit is per person: the kid may still have this week's.
  EXPECT_EQ(call(redeem, RedeemBody(weekly), kid()).status, 200);
}

// Limits count within a calendar week or month, not over a sliding number of days. The costs are 1
// point against 100 earned, so a 409 here cannot come from the balance.
TEST_F(RewardsTest, LimitsCountThisWeekOrMonthAndNotDeclinedOrUndoneLines) {
  earn(1, 100);
  const std::int64_t weekly = shelve(R"({"name":"Film night","cost":1,"limit":1,"period":"week"})");
  const std::int64_t monthly =
      shelve(R"({"name":"Pizza","cost":1,"limit":2,"period":"month","needsApproval":1})");
  // The last minute of a week that ends on Sunday. One minute later, on Monday at midnight UTC,
  // the count starts again, although the previous redemption is far less than seven days old.
  now_ = *base::parseInstant("2026-12-27T23:59:00.000Z");  // Sunday
  ASSERT_EQ(call(redeem, RedeemBody(weekly), signedIn()).status, 200);
  EXPECT_EQ(call(redeem, RedeemBody(weekly), signedIn()).status, 409);
  now_ = *base::parseInstant("2026-12-28T00:00:00.000Z");  // Monday: a new week
  EXPECT_EQ(call(redeem, RedeemBody(weekly), signedIn()).status, 200);

  // Pending lines count; an undone and a declined one do not.
  ASSERT_EQ(call(redeem, RedeemBody(monthly), signedIn()).status, 200);  // id 3
  ASSERT_EQ(call(redeem, RedeemBody(monthly), signedIn()).status, 200);  // id 4
  EXPECT_EQ(call(redeem, RedeemBody(monthly), signedIn()).status, 409);
  // Ids 1 and 2 are the two weekly redemptions; the refused ones took no id, so the monthly lines
  // are 3 and 4. The clock has not moved since they were made, so the member's own undo is still
  // in time. With one undone and one declined the count is back to 0, and two more fit before the
  // next 409.
  ASSERT_EQ(call(undo, R"({"id":3})", signedIn()).status, 200);
  ASSERT_EQ(call(decide, R"({"id":4,"decision":"decline"})", admin()).status, 200);
  EXPECT_EQ(call(redeem, RedeemBody(monthly), signedIn()).status, 200);
  EXPECT_EQ(call(redeem, RedeemBody(monthly), signedIn()).status, 200);
  EXPECT_EQ(call(redeem, RedeemBody(monthly), signedIn()).status, 409);
  // Four days later but in another month, so the limit of 2 is free again.
  now_ = *base::parseInstant("2027-01-01T00:00:00.000Z");
  EXPECT_EQ(call(redeem, RedeemBody(monthly), signedIn()).status, 200);
}

// Follows the points and the stock through both outcomes of a pending redemption. Holding takes 30
// of 40 points and one of the stock at once, a decline gives both back, and an approval moves the
// 30 from held to spent without changing the balance.
TEST_F(RewardsTest, PendingHoldsThePointsApprovalSpendsThemADeclineReturnsThemAndTheStock) {
  earn(1, 40);
  const std::int64_t id = shelve(R"({"name":"Pocket money","cost":30,"stock":5,"needsApproval":1})");
  const Answer held = call(redeem, RedeemBody(id), signedIn());
  ASSERT_EQ(held.status, 200);
  EXPECT_EQ(textIn(held.body, "state"), "pending");
  EXPECT_EQ(balanceOf(db_, 1).held, 30);
  EXPECT_EQ(balance(1), 10);
  EXPECT_EQ(call(redeem, RedeemBody(id), signedIn()).status, 409) << "held points are not there to spend";

  EXPECT_EQ(call(decide, R"({"id":1,"decision":"approve"})", signedIn()).status, 403);
  EXPECT_EQ(textIn(call(decide, R"({"id":1,"decision":"maybe"})", admin()).body, "field"), "decision");
  EXPECT_EQ(textIn(call(decide, R"({"id":1,"decision":"decline","reason":"a\nb"})", admin()).body, "field"),
            "reason");
  EXPECT_EQ(call(decide, R"({"id":5,"decision":"approve"})", admin()).status, 404);

  const Answer declined =
      call(decide, R"({"id":1,"decision":"decline","reason":" Not on a school night "})", admin());
  ASSERT_EQ(declined.status, 200);
  EXPECT_EQ(textIn(declined.body, "state"), "declined");
  EXPECT_EQ(textIn(declined.body, "reason"), "Not on a school night");
  EXPECT_EQ(numberIn(declined.body, "decidedBy"), 7);
  EXPECT_EQ(balance(1), 40);
  EXPECT_EQ(stock(id), "5");
  // A decision that no longer applies.
  const Answer again = call(decide, R"({"id":1,"decision":"approve"})", admin());
  EXPECT_EQ(again.status, 409);
  EXPECT_EQ(textIn(again.body, "reason"), "decided");

  // This is redemption 2, since the attempt refused for want of points stored no row. The balance
  // is 10 after the approval, the same as while the points were held, and the stock is 4 because
  // it was taken when redeeming.
  ASSERT_EQ(call(redeem, RedeemBody(id), signedIn()).status, 200);
  ASSERT_EQ(call(decide, R"({"id":2,"decision":"approve"})", admin()).status, 200);
  EXPECT_EQ(balanceOf(db_, 1).spent, 30);
  EXPECT_EQ(balance(1), 10);
  EXPECT_EQ(stock(id), "4");
  EXPECT_EQ(call(decide, R"({"id":2,"decision":"decline"})", admin()).status, 409);
  EXPECT_EQ(audit().back(), "7 redemption.approve redemption 2");
}

// Three pending lines of 10 points bring 100 down to 70 and the stock from 9 to 6. The lines then
// take different ways: 1 is undone by its owner, 2 is approved first, and 3 waits until it is too
// late for its owner.
TEST_F(RewardsTest, UndoGivesBackPointsAndStockByTheOwnersAndTheAdminsRules) {
  earn(1, 100);
  const std::int64_t id = shelve(R"({"name":"Screen time","cost":10,"stock":9,"needsApproval":1})");
  for (int i = 0; i < 3; ++i) ASSERT_EQ(call(redeem, RedeemBody(id), signedIn()).status, 200);
  ASSERT_EQ(call(decide, R"({"id":2,"decision":"approve"})", admin()).status, 200);
  EXPECT_EQ(balance(1), 70);

  EXPECT_EQ(call(undo, R"({"id":1})", kid()).status, 403);
  EXPECT_EQ(call(undo, R"({"id":9})", signedIn()).status, 404);
  // The clock has not moved, so the approval is what stops the owner here, not the time. The same
  // request made by an admin succeeds at the end.
  EXPECT_EQ(textIn(call(undo, R"({"id":2})", signedIn()).body, "reason"), "approved");
  const Answer mine = call(undo, R"({"id":1})", signedIn());
  ASSERT_EQ(mine.status, 200);
  EXPECT_EQ(textIn(mine.body, "state"), "undone");
  EXPECT_EQ(balance(1), 80);
  EXPECT_EQ(stock(id), "7");
  // A second undo must not give the points and the stock back twice, so a line that is already
  // undone is refused as "decided".
  EXPECT_EQ(textIn(call(undo, R"({"id":1})", signedIn()).body, "reason"), "decided");
  EXPECT_EQ(call(decide, R"({"id":1,"decision":"approve"})", admin()).status, 409)
      << "undone before its decision";

  now_ += std::chrono::minutes(11);
  EXPECT_EQ(textIn(call(undo, R"({"id":3})", signedIn()).body, "reason"), "late");
  // An admin undoes any line that still counts, approved ones too.
  EXPECT_EQ(call(undo, R"({"id":3})", admin()).status, 200);
  EXPECT_EQ(call(undo, R"({"id":2})", admin()).status, 200);
  EXPECT_EQ(balance(1), 100);
  EXPECT_EQ(stock(id), "9");
  EXPECT_EQ(count("SELECT COUNT(*) FROM audit_log WHERE action = 'redemption.undo'"), 3);
}

// Takes a claim from marking the activity to its row in the history, then declines a second one.
// Points exist only once the row is written, so the history is counted before the approval, after
// it and after the decline.
TEST_F(RewardsTest, AClaimWaitsAndItsApprovalEntersTheHistoryWithTheClaimsTimeAndPoints) {
  // Unmarked activities are completed at once, not claimed.
  EXPECT_EQ(textIn(call(claim, R"({"tid":2})", signedIn()).body, "reason"), "no-approval");
  EXPECT_EQ(call(setActivityApproval, R"({"tid":2,"needsApproval":1})", signedIn()).status, 403);
  EXPECT_EQ(call(setActivityApproval, R"({"tid":9,"needsApproval":1})", admin()).status, 404);
  EXPECT_EQ(textIn(call(setActivityApproval, R"({"tid":2,"needsApproval":3})", admin()).body, "field"),
            "needsApproval");
  ASSERT_EQ(call(setActivityApproval, R"({"tid":2,"needsApproval":1})", admin()).status, 200);
  EXPECT_NE(call(getApprovalActivities, "", signedIn(), "GET").body.find("\"tid\": 2"), std::string::npos);
  EXPECT_EQ(call(claim, R"({"tid":9})", signedIn()).status, 404);

  const Answer claimed = call(claim, R"({"tid":2})", signedIn());
  ASSERT_EQ(claimed.status, 200) << claimed.body;
  EXPECT_EQ(textIn(claimed.body, "state"), "pending");
  EXPECT_EQ(numberIn(claimed.body, "points"), 10);
  EXPECT_EQ(count("SELECT COUNT(*) FROM history"), 0) << "no points before the approval";

  // The activity is worth more by the time it is approved: the claim keeps
  // the points its person saw when they pressed Done.
  testing::runSql(file(), "UPDATE activities SET points = 50 WHERE id = 2;");
  // The approval comes at 11:00 for a claim made at 08:00, so the two times can be told apart:
  // decidedTime takes the later one, and the history row keeps the earlier.
  now_ += std::chrono::hours(3);
  EXPECT_EQ(call(decideAClaim, R"({"id":1,"decision":"approve"})", signedIn()).status, 403);
  const Answer approved = call(decideAClaim, R"({"id":1,"decision":"approve"})", admin());
  ASSERT_EQ(approved.status, 200);
  EXPECT_EQ(textIn(approved.body, "decidedTime"), "2026-12-21T11:00:00.000Z");
  // Activity 2 is worth 50 by now, yet the row has 10: both the points and the time are read from
  // the claim and not from the activity or the clock.
  EXPECT_EQ(textRows("SELECT uid || '|' || taskid || '|' || time || '|' || pointsGained FROM history"),
            (std::vector<std::string>{"1|2|2026-12-21T08:00:00.000Z|10"}));
  EXPECT_EQ(call(decideAClaim, R"({"id":1,"decision":"decline"})", admin()).status, 409);

  ASSERT_EQ(call(claim, R"({"tid":2})", kid()).status, 200);
  const Answer declined =
      call(decideAClaim, R"({"id":2,"decision":"decline","reason":"Not finished"})", admin());
  EXPECT_EQ(textIn(declined.body, "reason"), "Not finished");
  EXPECT_EQ(count("SELECT COUNT(*) FROM history"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM claims WHERE state = 'pending'"), 0);
  EXPECT_EQ(audit(), (std::vector<std::string>{"7 activity.approval activity 2", "1 claim.add claim 1",
                                               "7 claim.approve claim 1", "2 claim.add claim 2",
                                               "7 claim.decline claim 2"}));
}

// The claim's owner takes it back while it waits: it stays as "withdrawn",
// leaves the queue for good and never gives points; everyone else, an admin
// too, and every claim no longer pending is refused and changes nothing.
TEST_F(RewardsTest, AnOwnerWithdrawsAPendingClaimAndNobodyElseCan) {
  ASSERT_EQ(call(setActivityApproval, R"({"tid":2,"needsApproval":1})", admin()).status, 200);
  ASSERT_EQ(call(setActivityApproval, R"({"tid":1,"needsApproval":1})", admin()).status, 200);
  // One claim of an activity waits at a time, so the decided ones are of another.
  ASSERT_EQ(call(claim, R"({"tid":2})", signedIn()).status, 200);  // 1: tester's, withdrawn below
  ASSERT_EQ(call(claim, R"({"tid":1})", signedIn()).status, 200);  // 2: tester's, approved
  ASSERT_EQ(call(decideAClaim, R"({"id":2,"decision":"approve"})", admin()).status, 200);
  ASSERT_EQ(call(claim, R"({"tid":1})", signedIn()).status, 200);  // 3: tester's, declined
  ASSERT_EQ(call(decideAClaim, R"({"id":3,"decision":"decline"})", admin()).status, 200);
  // Reads the id and state of all claims in one go. Before the cases this is 1 pending, 2 approved
  // and 3 declined, and comparing the list afterwards shows that no refusal changed a state.
  const auto claims = [this] { return textRows("SELECT id || ' ' || state FROM claims ORDER BY id"); };
  const std::vector<std::string> before = claims();
  const std::int64_t audited = count("SELECT COUNT(*) FROM audit_log");

  // The cookie is a valid one, but the browser header says that the request comes from another
  // site. The session step then treats the caller as not signed in, which is why the case expects
  // 401 and not 403.
  const std::vector<http::Header> otherOrigin = {{"Cookie", cookie_}, {"Sec-Fetch-Site", "cross-site"}};
  struct Case {
    const char* name;
    std::string body;
    std::vector<http::Header> who;
    int status;
    const char* reasonOrField;  // the refusal's "reason", or the 400's "field"
  };
  // The order of the checks shows in the statuses. Claim 3 is decided and belongs to the tester,
  // and the kid gets "not-yours" for it, not "decided": ownership is checked before the state, so
  // a stranger does not learn how it was decided.
  const std::vector<Case> cases = {
      {"another member's call", R"({"id":1})", kid(), 403, "not-yours"},
      {"an admin's call", R"({"id":1})", admin(), 403, "not-yours"},
      {"no session", R"({"id":1})", {}, 401, ""},
      {"from another origin", R"({"id":1})", otherOrigin, 401, ""},
      {"an approved claim", R"({"id":2})", signedIn(), 409, "decided"},
      {"a declined claim", R"({"id":3})", signedIn(), 409, "decided"},
      {"another's decided claim", R"({"id":3})", kid(), 403, "not-yours"},
      {"no such claim", R"({"id":99})", signedIn(), 404, ""},
      {"an id that is text", R"({"id":"1"})", signedIn(), 400, "id"},
      {"not JSON", "id=1", signedIn(), 400, "body"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Answer a = call(withdraw, c.body, c.who);
    EXPECT_EQ(a.status, c.status) << a.body;
    if (c.status == 400) {
      EXPECT_EQ(textIn(a.body, "field"), c.reasonOrField) << a.body;
    } else if (c.status == 403 || c.status == 409) {
      EXPECT_EQ(textIn(a.body, "reason"), c.reasonOrField) << a.body;
      EXPECT_NE(textIn(a.body, "message"), "<none>") << a.body;
    } else {
      // The 401 and 404 answers have no body at all, so there is neither a reason nor a message to
      // read.
      EXPECT_EQ(a.body, "");
    }
  }
  EXPECT_EQ(claims(), before);
  EXPECT_EQ(count("SELECT COUNT(*) FROM audit_log"), audited);

  // Five minutes is longer than a member has to undo a redemption; a waiting claim has no such
  // limit. It also separates the claim's own time, 08:00, from the time of the withdrawal, 08:05.
  now_ += std::chrono::minutes(5);
  const Answer mine = call(withdraw, R"({"id":1})", signedIn());
  ASSERT_EQ(mine.status, 200) << mine.body;
  EXPECT_EQ(textIn(mine.body, "state"), "withdrawn");
  // A withdrawal is stored like a decision, with the owner as the one who decided.
  EXPECT_EQ(numberIn(mine.body, "decidedBy"), 1);
  EXPECT_EQ(textIn(mine.body, "decidedTime"), "2026-12-21T08:05:00.000Z");
  EXPECT_EQ(textIn(mine.body, "time"), "2026-12-21T08:00:00.000Z") << "the claim keeps its own time";
  EXPECT_EQ(claims(), (std::vector<std::string>{"1 withdrawn", "2 approved", "3 declined"}));
  EXPECT_EQ(audit().back(), "1 claim.withdraw claim 1");
  // Once withdrawn it is decided for good: neither a second withdrawal nor
  // a decision applies, and only the approved claim has its history row.
  EXPECT_EQ(textIn(call(withdraw, R"({"id":1})", signedIn()).body, "reason"), "decided");
  // The admin's approval arrives after the withdrawal and must not write history. The message
  // names the state the claim is in, so the admin can tell why it is gone.
  const Answer late = call(decideAClaim, R"({"id":1,"decision":"approve"})", admin());
  EXPECT_EQ(late.status, 409);
  EXPECT_EQ(textIn(late.body, "message"), "This claim was withdrawn already.");
  EXPECT_EQ(count("SELECT COUNT(*) FROM history"), 1);
  EXPECT_EQ(call(getClaims, "", signedIn(), "GET").body.find("\"state\": \"pending\""), std::string::npos);
}

// A second Done of the same activity while the first claim waits is
// refused and changes nothing; another person's, another activity's, and a
// claim after the first was decided or withdrawn are made.
TEST_F(RewardsTest, APersonHasOneWaitingClaimOfAnActivityAtATime) {
  ASSERT_EQ(call(setActivityApproval, R"({"tid":2,"needsApproval":1})", admin()).status, 200);
  ASSERT_EQ(call(setActivityApproval, R"({"tid":1,"needsApproval":1})", admin()).status, 200);
  ASSERT_EQ(call(claim, R"({"tid":2})", signedIn()).status, 200);  // 1
  struct Case {
    const char* name;
    std::string before;  // a decision or withdrawal of claim 1 first, or empty
    std::vector<http::Header> who;
    const char* body;
    int status;
  };
  // The cases share one file and build on each other, so their order matters. The first is
  // refused, the kid's claim becomes 2 and the tester's Dishes claim 3. Then claim 1 is declined
  // and 4 made, 4 withdrawn and 5 made, 5 approved and 6 made. Each of the last three first
  // settles the tester's waiting Homework claim, or it would get 409 as well.
  const std::vector<Case> cases = {
      {"the same person again", "", signedIn(), R"({"tid":2})", 409},
      {"another person", "", kid(), R"({"tid":2})", 200},
      {"another activity", "", signedIn(), R"({"tid":1})", 200},
      {"after a decline", "decline", signedIn(), R"({"tid":2})", 200},
      {"after a withdrawal", "withdraw", signedIn(), R"({"tid":2})", 200},
      {"after an approval", "approve", signedIn(), R"({"tid":2})", 200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The tester's waiting claim of Homework is the newest of theirs.
    const std::string waiting =
        textRows(
            "SELECT CAST(MAX(id) AS TEXT) FROM claims WHERE uid = 1 AND activity_id = 2 "
            "AND state = 'pending'")
            .at(0);
    // The object is left open on purpose: a withdrawal closes it as it is, while a decision adds
    // its own key first, as in {"id":1,"decision":"decline"}.
    const std::string id = "{\"id\":" + waiting;
    if (c.before == "withdraw") {
      ASSERT_EQ(call(withdraw, id + "}", signedIn()).status, 200);
    }
    if (c.before == "decline" || c.before == "approve") {
      ASSERT_EQ(call(decideAClaim, id + ",\"decision\":\"" + c.before + "\"}", admin()).status, 200);
    }
    const std::int64_t claims = count("SELECT COUNT(*) FROM claims");
    const Answer a = call(claim, c.body, c.who);
    EXPECT_EQ(a.status, c.status) << a.body;
    if (c.status == 409) {
      EXPECT_EQ(textIn(a.body, "reason"), "claimed");
      EXPECT_NE(textIn(a.body, "message"), "<none>");
      EXPECT_EQ(count("SELECT COUNT(*) FROM claims"), claims) << "a refusal makes no claim";
    } else {
      EXPECT_EQ(count("SELECT COUNT(*) FROM claims"), claims + 1);
    }
  }
  // Claim 6 is the one left waiting; the kid's claim and the one for Dishes are outside this
  // count.
  EXPECT_EQ(count("SELECT COUNT(*) FROM claims WHERE uid = 1 AND activity_id = 2 AND state = 'pending'"), 1);
}

// An admin whose claim waits (made while a member) withdraws it like anyone.
TEST_F(RewardsTest, AClaimIsItsOwnersToWithdrawWhateverTheirRoleIsNow) {
  ASSERT_EQ(call(setActivityApproval, R"({"tid":2,"needsApproval":1})", admin()).status, 200);
  ASSERT_EQ(call(claim, R"({"tid":2})", kid()).status, 200);
  // The same uid with another role: the role comes from the session, so the users row can stay as
  // it is. An admin gets 403 for another person's claim, so the 200 here shows that the uid
  // decides. The string has a name because the header only views it.
  const std::string promoted = "tally_session=" + sessions_.start({2, "kid", "admin"});
  const Answer a = call(withdraw, R"({"id":1})", {{"Cookie", promoted}});
  EXPECT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(numberIn(a.body, "decidedBy"), 2);
}

// completeTask records at once, so for a marked activity it must turn a member away, or the
// approval could be skipped. An admin may still record, for someone else or for themselves, and
// clearing the mark lets members complete it again.
TEST_F(RewardsTest, AMembersDoneOnAMarkedActivityIsRefusedAndAnAdminsIsRecorded) {
  const Endpoint complete = [this](web::Context& c, store::Database& db) { completeTask(c, db, clock_); };
  const std::string mine = R"({"uid":1,"tid":2,"time":"2026-12-21T08:00:00.000Z","pointsGained":10})";
  ASSERT_EQ(call(complete, mine, signedIn()).status, 200);
  ASSERT_EQ(call(setActivityApproval, R"({"tid":2,"needsApproval":1})", admin()).status, 200);
  EXPECT_EQ(call(complete, mine, signedIn()).status, 403);
  EXPECT_EQ(call(complete, mine, admin()).status, 200) << "recorded for someone by an admin";
  EXPECT_EQ(
      call(complete, R"({"uid":7,"tid":2,"time":"2026-12-21T08:00:00.000Z","pointsGained":10})", admin())
          .status,
      200);
  ASSERT_EQ(call(setActivityApproval, R"({"tid":2,"needsApproval":0})", admin()).status, 200);
  EXPECT_EQ(call(complete, mine, signedIn()).status, 200);
  // Five calls and four rows: the 403 wrote nothing. Three of the rows are the same completion for
  // uid 1, so a repeated one is recorded again and not merged.
  EXPECT_EQ(count("SELECT COUNT(*) FROM history"), 4);
}

// Two rows of the largest 64-bit value add up to more than 64 bits hold. The total has to stop at
// INT64_MAX; a plain sum would overflow and could turn a rich person's balance negative.
TEST_F(RewardsTest, TheBalanceIsExactAtTheEdgesOf64Bits) {
  testing::runSql(
      file(),
      "INSERT INTO history VALUES (1, 1, 't', 9223372036854775807), (1, 1, 't', 9223372036854775807);"
      "INSERT INTO history VALUES (2, 1, 't', -5);");
  const BalanceReply rich = balanceOf(db_, 1);
  EXPECT_EQ(rich.earned, INT64_MAX);
  EXPECT_EQ(rich.balance, INT64_MAX);
  // A penalty can leave someone below zero; they just cannot spend then.
  EXPECT_EQ(balance(2), -5);
  const std::int64_t id = shelve(R"({"name":"Free hug","cost":0})");
  // Even a cost of 0 is refused at -5, because the balance must be at least the cost and -5 is
  // less than 0. The tester, at the upper edge, redeems the same reward without trouble.
  EXPECT_EQ(textIn(call(redeem, RedeemBody(id), kid()).body, "reason"), "balance");
  EXPECT_EQ(call(redeem, RedeemBody(id), signedIn()).status, 200);
}

// Every rewards route of the route table, as the service adds them.
struct RouteCase {
  const char* method;
  const char* path;
};
// The list is kept by hand and both route table tests walk through it. A route added to the
// service but not here is not covered by either.
const std::vector<RouteCase> kRoutes = {
    {"GET", "/getRewards"},
    {"GET", "/getBalance"},
    {"GET", "/getRedemptions"},
    {"GET", "/getClaims"},
    {"GET", "/getApprovalActivities"},
    {"POST", "/addReward"},
    {"POST", "/updateReward"},
    {"POST", "/redeemReward"},
    {"POST", "/undoRedemption"},
    {"POST", "/decideRedemption"},
    {"POST", "/setActivityApproval"},
    {"POST", "/claimTask"},
    {"POST", "/decideClaim"},
    {"POST", "/withdrawClaim"},
};

// The rewards routes as the route table adds them, on `db` and `sessions`,
// with the other parts of the service at rest.
struct RewardRouteTable {
  // services is built from the members declared above it. Members are initialized in the order of
  // their declaration, not in the order written here, so limiter to historyStreams must stay above
  // services. The routes are added in the body, when the router exists too.
  RewardRouteTable(store::Database& db, auth::Sessions& sessions)
      : services{db, sessions, limiter,       passwords, devices,
                 {}, health,   metricsAccess, registry,  historyStreams} {
    routes::addRewardRoutes(router, services, routes::routeKinds(sessions));
  }

  auth::LoginLimiter limiter;
  auth::PasswordVerifier passwords;
  auth::LoginDevices devices;
  api::HealthCheck health{[] {}, [](std::string_view) {}};
  api::MetricsAccess metricsAccess = api::MetricsAccess::parse("loopback");
  metrics::Registry registry;
  web::Turns historyStreams{1};
  routes::Services services;
  web::Router router{{}};
};

// Runs the route's chain (session step, schema gate, handler) on a request.
int statusOf(web::Router& router, const RouteCase& route, const std::vector<http::Header>& headers) {
  http::Request request;
  request.method = route.method;
  request.target = request.path = route.path;
  request.headers = headers;
  // An empty JSON object can be parsed but names no field, so a request that passes the gates has
  // nothing valid to act on. That lets one body serve all the routes.
  request.body = "{}";
  request.peerAddress = request.clientAddress = "127.0.0.1";
  const web::Match match = router.find(request.method, request.path, request.query);
  // No route answers with -1, so a path missing from the table fails the comparison with 503 or
  // 401 instead of passing unnoticed.
  if (!match.route) return -1;
  // The context starts before the first step of the chain, and next() runs it; a step that refuses
  // the request leaves its status in the response. The request is declared first and so outlives
  // the context that uses it.
  web::Context c(request, match.route->chain);
  c.next();
  return c.response.status;
}

// A file below version 4 answers 503 with no body on every rewards route,
// and records completions as a newer file does.
TEST(RewardsOnAnOlderFile, EveryRouteAnswers503AndCompletionsWorkAsBefore) {
  // Declared first so that it is destroyed last, after the database on its file has been closed.
  testing::TempDir dir;
  const auto path = dir / "data.db";
  testing::runSql(path, testing::versionZeroTables() + "INSERT INTO activities VALUES (1, 'Dishes', 5);");
  store::Database db(store::Options{path.string(), 5000, 2});
  auth::Sessions sessions;
  RewardRouteTable table(db, sessions);
  web::Router& router = table.router;
  const std::string adminCookie = "tally_session=" + sessions.start({7, "parent", "admin"});
  const std::vector<http::Header> cookie = {{"Cookie", adminCookie}};
  // The cookie is an admin's, so neither a missing session nor a missing role can explain the
  // answer: the 503 comes from the age of the file.
  for (const RouteCase& route : kRoutes) EXPECT_EQ(statusOf(router, route, cookie), 503) << route.path;
  // A header holds a view of its text, which must outlive the call.
  const std::string member = "tally_session=" + sessions.start({3, "kid", "member"});
  const Answer done = callApi(
      testing::throughSessionStep(sessions, [](web::Context& c, store::Database& d) { completeTask(c, d); }),
      db, "POST", R"({"uid":3,"tid":1,"pointsGained":5})", {{"Cookie", member}});
  EXPECT_EQ(done.status, 200);
}

// At the newest schema the same table answers: without a session 401, and
// the admin's routes 403 for a member.
TEST_F(RewardsTest, TheRouteTableAsksForASessionAndAnAdminWhereItShould) {
  // Built on the fixture's own database and sessions, so the cookies of signedIn() are valid for
  // it.
  RewardRouteTable table(db_, sessions_);
  web::Router& router = table.router;
  for (const RouteCase& route : kRoutes) {
    EXPECT_EQ(statusOf(router, route, {}), 401) << route.path;
    const std::string path = route.path;
    const bool adminOnly = path == "/addReward" || path == "/updateReward" || path == "/decideRedemption" ||
                           path == "/setActivityApproval" || path == "/decideClaim";
    // For the routes open to members the exact status is left open, since "{}" lacks what most of
    // the POST routes need. What counts is that the gates let the member through.
    const int member = statusOf(router, route, signedIn());
    if (adminOnly) {
      EXPECT_EQ(member, 403) << route.path;
    } else {
      EXPECT_NE(member, 403) << route.path;
      EXPECT_NE(member, 401) << route.path;
    }
  }
}

// The refusal says the balance as it is, below zero too (a penalty after a
// redemption takes it there).
TEST_F(RewardsTest, TheBalanceRefusalSaysTheRealBalance) {
  const std::int64_t id = shelve(R"({"name":"Screen time","cost":20})");
  struct Case {
    std::int64_t earned;
    const char* message;
  };
  // The cost stays at 20 and the points vary. 19 is one short, 1 checks the singular "point", and
  // 0 still reads as points to spend, while a balance below zero gets a sentence of its own.
  const Case cases[] = {
      {19, "This costs 20 points; you have 19 points to spend."},
      {1, "This costs 20 points; you have 1 point to spend."},
      {0, "This costs 20 points; you have 0 points to spend."},
      {-50, "This costs 20 points; your balance is -50 points."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.earned);
    // Emptying the history makes the points of this case the whole balance. The refusals store no
    // redemption, so nothing else carries over. For 0 no row is added, which also tests a person
    // without any history.
    testing::runSql(file(), "DELETE FROM history;");
    if (c.earned != 0) earn(1, c.earned);
    const Answer a = call(redeem, RedeemBody(id), signedIn());
    EXPECT_EQ(a.status, 409);
    EXPECT_EQ(textIn(a.body, "reason"), "balance");
    EXPECT_EQ(textIn(a.body, "message"), c.message);
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM redemptions"), 0);
}

// A member's own undo is for a mis-tap: within the minute after, not once
// the reward has been used; an admin's at any time.
TEST_F(RewardsTest, AMembersOwnUndoIsForAMisTapAndAnAdminsIsAtAnyTime) {
  earn(1, 100);
  const std::int64_t id = shelve(R"({"name":"Screen time","cost":20})");
  struct Case {
    std::chrono::seconds after;
    bool byAdmin;
    int status;
  };
  // The limit includes its last second: 60 seconds after the redemption still works and 61 does
  // not. The admin's cases repeat nine minutes, where the owner fails, and go on to thirty days.
  const Case cases[] = {
      {std::chrono::seconds(30), false, 200}, {std::chrono::seconds(60), false, 200},
      {std::chrono::seconds(61), false, 409}, {std::chrono::minutes(9), false, 409},
      {std::chrono::minutes(9), true, 200},   {std::chrono::hours(24 * 30), true, 200},
  };
  // The clock keeps moving forward from case to case, but each case redeems anew before it adds
  // its delay, so the delay counts from that redemption.
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.after.count()) + (c.byAdmin ? "s, by an admin" : "s, by its owner"));
    const Answer made = call(redeem, RedeemBody(id), signedIn());
    ASSERT_EQ(made.status, 200) << made.body;
    const std::string line = "{\"id\":" + std::to_string(numberIn(made.body, "id")) + "}";
    const std::int64_t before = balance(1);
    now_ += c.after;
    const Answer a = call(undo, line, c.byAdmin ? admin() : signedIn());
    EXPECT_EQ(a.status, c.status) << a.body;
    if (c.status == 409) {
      EXPECT_EQ(textIn(a.body, "reason"), "late");
      EXPECT_NE(textIn(a.body, "message").find("first minute"), std::string::npos) << a.body;
      EXPECT_EQ(balance(1), before) << "the points stay spent";
      // Besides checking the admin's right, this gives the 20 points back. Each case then starts
      // from the full 100, and the next redemption brings it to 80 again.
      ASSERT_EQ(call(undo, line, admin()).status, 200) << "an admin still may";
    } else {
      EXPECT_EQ(balance(1), before + 20);
    }
  }
}

// Older data may hold a pending claim or redemption of a uid whose person is
// gone: approving it would credit or spend for nobody, declining it is fine.
TEST_F(RewardsTest, ApprovingForAUidWithNoPersonIsRefusedAndDecliningIsNot) {
  const std::int64_t id = shelve(R"({"name":"Screen time","cost":20,"stock":3,"needsApproval":1})");
  // The rows are written straight into the file because the routes refuse to make them for uid 40,
  // who is not among the people. The stock is lowered from 3 to 2 by hand as well, as redeeming
  // would have done, so that the decline has one to return.
  testing::runSql(file(),
                  "INSERT INTO claims (uid, activity_id, points, time, state) "
                  "VALUES (40, 2, 10, '2026-12-20T08:00:00.000Z', 'pending');"
                  "INSERT INTO redemptions (uid, reward_id, reward_name, cost, time, state) VALUES (40, " +
                      std::to_string(id) +
                      ", 'Screen time', 20, '2026-12-20T08:00:00.000Z', 'pending');"
                      "UPDATE rewards SET stock = 2;");
  struct Case {
    const char* what;
    const Endpoint* decideOne;
  };
  // Both rows have id 1, in tables of their own, so the same bodies work for either endpoint.
  const Case cases[] = {{"claim", &decideAClaim}, {"redemption", &decide}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Answer approved = call(*c.decideOne, R"({"id":1,"decision":"approve"})", admin());
    EXPECT_EQ(approved.status, 409);
    EXPECT_EQ(textIn(approved.body, "reason"), "no-person");
    EXPECT_NE(textIn(approved.body, "message").find("no longer in the group"), std::string::npos)
        << approved.body;
    // That this succeeds also shows that the refused approval left the line pending; a decided one
    // would answer 409.
    EXPECT_EQ(call(*c.decideOne, R"({"id":1,"decision":"decline"})", admin()).status, 200);
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM history"), 0);
  // Declining returned the stock from 2 to 3 although there is no person to give the points back
  // to.
  EXPECT_EQ(stock(id), "3");
  EXPECT_EQ(audit().back(), "7 redemption.decline redemption 1");
}

// A session lives on for a moment after its person was removed or
// deactivated; what it asks for then is refused, not left waiting for nobody.
TEST_F(RewardsTest, ASessionWhosePersonLeftCannotClaimOrRedeem) {
  // A cost of 0 keeps the balance out of it: neither of the two callers has points, and the 403
  // must come from the person being gone.
  const std::int64_t id = shelve(R"({"name":"Sticker","cost":0})");
  ASSERT_EQ(call(setActivityApproval, R"({"tid":2,"needsApproval":1})", admin()).status, 200);
  // Two ways of having left: the kid still has a users row but is set inactive, while uid 40 below
  // has a session and no row at all.
  testing::runSql(file(), "INSERT INTO person_settings (uid, active) VALUES (2, 0);");
  const std::string goneCookie = "tally_session=" + sessions_.start({40, "gone", "member"});
  const std::vector<http::Header> gone = {{"Cookie", goneCookie}};  // a header views its text
  for (const auto& who : {kid(), gone}) {
    EXPECT_EQ(call(claim, R"({"tid":2})", who).status, 403);
    EXPECT_EQ(call(redeem, RedeemBody(id), who).status, 403);
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM claims") + count("SELECT COUNT(*) FROM redemptions"), 0);
  // The same reward goes through for a person who is still there, so the refusals above were not
  // caused by the reward.
  EXPECT_EQ(call(redeem, RedeemBody(id), signedIn()).status, 200);
}

}  // namespace
}  // namespace tally::api
