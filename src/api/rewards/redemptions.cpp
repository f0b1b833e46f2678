#include "api/rewards/redemptions.hpp"

#include "api/rewards/balance.hpp"
#include "api/common/refusals.hpp"
#include "api/common/list_page.hpp"
#include "api/common/people_state.hpp"
#include "ledger/record_scan.hpp"
#include "api/rewards/reward_records.hpp"
#include "api/rewards/reward_rules.hpp"
#include "api/rewards/rewards_form.hpp"
#include "api/common/steps.hpp"
#include "auth/session_step.hpp"
#include "json/render.hpp"
#include "store/audit.hpp"
#include "store/write_transaction.hpp"
#include "web/json_exchange.hpp"

#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

namespace tally::api {

namespace {

constexpr std::string_view kLineSql =
    "SELECT id, uid, reward_id, reward_name, cost, time, state, COALESCE(decided_by, 0), "
    "COALESCE(decided_time, ''), reason FROM redemptions";

// The pages of GET /getRedemptions: kLineSql's columns, newest first by id.
constexpr ListSource kLinePages{
    .columns =
        "id, uid, reward_id, reward_name, cost, time, state, COALESCE(decided_by, 0), "
        "COALESCE(decided_time, ''), reason",
    .from = "redemptions",
    .key = "id",
    .person = "uid",
    .time = "time",
    .state = "state"};
constexpr std::string_view kLineStates[] = {"pending", "spent", "approved", "declined", "undone"};

std::optional<Redemption> lineIn(store::WriteTransaction& transaction, std::int64_t id) {
  std::optional<Redemption> line;
  transaction.forEachRow(std::string(kLineSql) + " WHERE id = ?", {id}, [&](const store::CurrentRow& row) {
    Redemption found;
    ledger::scanRecord(row, found);
    line = std::move(found);
  });
  return line;
}

// What redeeming needs of a reward, as stored.
struct Shelf {
  std::string name;
  std::int64_t cost = 0;
  std::int64_t stock = -1;  // no end
  std::int64_t limit = 0;
  std::string period;
  std::int64_t needsApproval = 0;
  std::int64_t retired = 0;
};

std::optional<Shelf> shelfIn(store::WriteTransaction& transaction, std::int64_t id) {
  std::optional<Shelf> shelf;
  transaction.forEachRow(
      "SELECT name, cost, COALESCE(stock, -1), COALESCE(limit_count, 0), COALESCE(limit_period, ''), "
      "needs_approval, retired FROM rewards WHERE id = ?",
      {id}, [&](const store::CurrentRow& row) {
        Shelf s;
        const store::Target targets[] = {&s.name,   &s.cost,          &s.stock,  &s.limit,
                                         &s.period, &s.needsApproval, &s.retired};
        row.scanInto(targets);
        shelf = std::move(s);
      });
  return shelf;
}

std::int64_t countedSince(store::WriteTransaction& transaction, std::int64_t uid, std::int64_t reward,
                          const std::string& since) {
  std::int64_t count = 0;
  transaction.forEachRow(
      "SELECT COUNT(*) FROM redemptions WHERE uid = ? AND reward_id = ? AND time >= ? "
      "AND state IN ('pending', 'spent', 'approved')",
      {uid, reward, since}, [&](const store::CurrentRow& row) {
        const store::Target targets[] = {&count};
        row.scanInto(targets);
      });
  return count;
}

// A line that stops counting gives its item back to a shelf that has a stock.
void returnToStock(store::WriteTransaction& transaction, std::int64_t reward) {
  transaction.execute("UPDATE rewards SET stock = stock + 1 WHERE id = ? AND stock IS NOT NULL", {reward});
}

void setState(store::WriteTransaction& transaction, Redemption& line, std::string_view state,
              std::int64_t by, const std::string& time, const std::string& reason) {
  transaction.execute("UPDATE redemptions SET state = ?, decided_by = ?, decided_time = ?, reason = ? WHERE id = ?",
                      {state, by, time, reason, line.id});
  line.state = std::string(state);
  line.decidedBy = by;
  line.decidedTime = time;
  line.reason = reason;
}

std::string subjectOf(const Redemption& line) { return "redemption " + std::to_string(line.id); }

std::string pointsText(std::int64_t n) { return n == 1 ? "1 point" : fmt::format("{} points", n); }

// The refusals of a redemption, in the order they are checked.
std::optional<StateChangeRefusal> shelfRefusal(store::WriteTransaction& transaction, EarnedFrom earnedFrom,
                                               const Shelf& shelf, std::int64_t uid, std::int64_t reward,
                                               std::chrono::system_clock::time_point now) {
  if (shelf.retired) return StateChangeRefusal{409, "retired", "This reward is not on offer any more."};
  if (shelf.stock == 0) return StateChangeRefusal{409, "stock", "None of this reward is left."};
  if (shelf.limit > 0 && countedSince(transaction, uid, reward, periodStart(shelf.period, now)) >= shelf.limit) {
    return StateChangeRefusal{409, "limit",
                       fmt::format("You can have this reward {} per {}.",
                                   shelf.limit == 1 ? std::string("once") : fmt::format("{} times", shelf.limit),
                                   shelf.period)};
  }
  const BalanceReply balance = balanceIn(transaction, earnedFrom, uid);
  if (balance.balance < shelf.cost) {
    // Below zero nothing is there to spend, and the figure says how far to go.
    const std::string have = balance.balance < 0
                                 ? fmt::format("your balance is {}", pointsText(balance.balance))
                                 : fmt::format("you have {} to spend", pointsText(balance.balance));
    return StateChangeRefusal{409, "balance",
                              fmt::format("This costs {}; {}.", pointsText(shelf.cost), have)};
  }
  return std::nullopt;
}

}  // namespace

std::int64_t withdrawPendingRedemptionsOf(store::WriteTransaction& transaction, std::int64_t uid,
                                          std::int64_t actor, const std::string& at,
                                          const std::string& reason) {
  std::vector<Redemption> pending;
  transaction.forEachRow(std::string(kLineSql) + " WHERE uid = ? AND state = 'pending' ORDER BY id", {uid},
                         [&pending](const store::CurrentRow& row) {
                           Redemption found;
                           ledger::scanRecord(row, found);
                           pending.push_back(std::move(found));
                         });
  for (Redemption& line : pending) {
    setState(transaction, line, "undone", actor, at, reason);
    returnToStock(transaction, line.rewardId);
    store::writeAudit(transaction, {actor, "redemption.undo", subjectOf(line), json::renderJson(line)});
  }
  return static_cast<std::int64_t>(pending.size());
}

void getBalance(web::Context& c, store::Database& db) {
  const auth::SessionUser* const caller = auth::requireUser(c);
  if (!caller) return;
  web::Reply(c, 200, balanceOf(db, caller->uid));
}

void getRedemptions(web::Context& c, store::Database& db) {
  if (!auth::requireUser(c)) return;
  answerList<RedemptionList>(c, db, kLinePages, kLineStates);
}

void redeemReward(web::Context& c, store::Database& db, const base::WallClock& now) {
  const auth::SessionUser* const caller = auth::requireUser(c);
  if (!caller) return;
  RedeemBody posted;
  if (!decodeForm(c, posted, {"rewardId"})) return;
  Redemption line;
  try {
    const EarnedFrom earnedFrom = earnedFromOn(db);
    store::WriteTransaction transaction(db);
    const auto at = now();
    const std::optional<Shelf> shelf = shelfIn(transaction, posted.rewardId);
    if (!shelf) {
      web::answerWithoutBody(c, 404);
      return;
    }
    // A session outlives its person by a moment when they are removed or
    // deactivated; what it spends then would be no one's.
    if (!isActivePerson(transaction, caller->uid)) {
      web::answerWithoutBody(c, 403);
      return;
    }
    if (const auto refusal = shelfRefusal(transaction, earnedFrom, *shelf, caller->uid, posted.rewardId, at)) {
      refuseState(c, refusal->status, refusal->reason, refusal->message);
      return;
    }
    line = {0,          caller->uid, posted.rewardId, shelf->name, shelf->cost, base::isoText(at),
            shelf->needsApproval ? "pending" : "spent", 0, "", ""};
    transaction.execute(
        "INSERT INTO redemptions (uid, reward_id, reward_name, cost, time, state) VALUES (?, ?, ?, ?, ?, ?)",
        {line.uid, line.rewardId, line.rewardName, line.cost, line.time, line.state});
    transaction.forEachRow("SELECT last_insert_rowid()", {}, [&](const store::CurrentRow& row) {
      const store::Target targets[] = {&line.id};
      row.scanInto(targets);
    });
    transaction.execute("UPDATE rewards SET stock = stock - 1 WHERE id = ? AND stock IS NOT NULL", {line.rewardId});
    store::writeAudit(transaction, {caller->uid, "reward.redeem", subjectOf(line), json::renderJson(line)});
    transaction.commit();
  } catch (const store::Error& e) {
    refuseStore(c, e.what());
    return;
  }
  web::Reply(c, 200, line);
}

void undoRedemption(web::Context& c, store::Database& db, const base::WallClock& now) {
  const auth::SessionUser* const caller = auth::requireUser(c);
  if (!caller) return;
  DecisionBody posted;
  if (!decodeForm(c, posted, {"id"})) return;
  std::optional<Redemption> line;
  try {
    store::WriteTransaction transaction(db);
    const auto at = now();
    line = lineIn(transaction, posted.id);
    if (!line) {
      web::answerWithoutBody(c, 404);
      return;
    }
    const UndoRequest request{caller->role == auth::kAdminRole, caller->uid == line->uid, at};
    if (const auto refusal = undoRefusal(*line, request)) {
      refuseState(c, refusal->status, refusal->reason, refusal->message);
      return;
    }
    setState(transaction, *line, "undone", caller->uid, base::isoText(at), "");
    returnToStock(transaction, line->rewardId);
    store::writeAudit(transaction, {caller->uid, "redemption.undo", subjectOf(*line), json::renderJson(*line)});
    transaction.commit();
  } catch (const store::Error& e) {
    refuseStore(c, e.what());
    return;
  }
  web::Reply(c, 200, *line);
}

void decideRedemption(web::Context& c, store::Database& db, const base::WallClock& now) {
  const std::optional<AdminDecision> decision = readAdminDecision(c);
  if (!decision) return;
  const auth::SessionUser* const caller = decision->caller;
  const DecisionBody& posted = decision->body;
  const bool approve = decision->approve;
  std::optional<Redemption> line;
  try {
    store::WriteTransaction transaction(db);
    line = lineIn(transaction, posted.id);
    if (!line) {
      web::answerWithoutBody(c, 404);
      return;
    }
    if (line->state != "pending") {
      refuseState(c, 409, "decided", "This redemption was " + line->state + " already.");
      return;
    }
    if (approve && !personExists(transaction, line->uid)) {
      refuseState(c, 409, "no-person", "The person who asked for this is no longer in the group: decline it.");
      return;
    }
    setState(transaction, *line, approve ? "approved" : "declined", caller->uid, base::isoText(now()), posted.reason);
    if (!approve) returnToStock(transaction, line->rewardId);
    store::writeAudit(transaction, {caller->uid, approve ? "redemption.approve" : "redemption.decline",
                                    subjectOf(*line), json::renderJson(*line)});
    transaction.commit();
  } catch (const store::Error& e) {
    refuseStore(c, e.what());
    return;
  }
  web::Reply(c, 200, *line);
}

}  // namespace tally::api
