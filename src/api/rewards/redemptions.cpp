/*
 * Serves a person's balance, the pages of redemptions, and the writes that make, undo and decide a
 * redemption. Each write hands changeState its steps: load reads the row, rule gives a refusal or
 * nothing, apply writes and audit records, all on one transaction; the route replies itself only
 * when a value comes back. Redeeming loads a Shelf and builds its Redemption beside it, while
 * undoing and deciding load the Redemption and end it through ledger::endRedemption. The rules for
 * redeeming and deciding are here, those for undoing in undoRefusal.
 */
#include "api/rewards/redemptions.hpp"

#include "api/common/household.hpp"
#include "api/common/list_page.hpp"
#include "api/common/people_state.hpp"
#include "api/common/refusals.hpp"
#include "api/common/schema_gate.hpp"
#include "api/common/state_change.hpp"
#include "api/common/steps.hpp"
#include "api/rewards/balance.hpp"
#include "api/rewards/reward_records.hpp"
#include "api/rewards/reward_rules.hpp"
#include "api/rewards/rewards_form.hpp"
#include "api/rewards/sql.hpp"
#include "auth/session_step.hpp"
#include "ledger/record_scan.hpp"
#include "ledger/waiting_items.hpp"
#include "store/schema_versions.hpp"
#include "store/write_transaction.hpp"
#include "web/json_exchange.hpp"

#include <optional>
#include <string>

#include <fmt/format.h>

namespace tally::api {

namespace {

// The pages of GET /getRedemptions: a line's columns, newest first by id.
constexpr ListSource kLinePages{.columns = ledger::kRedemptionColumns,
                                .from = "redemptions",
                                .key = "id",
                                .person = "uid",
                                .time = "time",
                                .state = "state"};
// The states the writes below give a line: redeeming makes it pending or spent, a decision
// approved or declined, an undo undone.
constexpr std::string_view kLineStates[] = {"pending", "spent", "approved", "declined", "undone"};

// What redeeming needs of a reward, as stored.
struct Shelf {
  std::string name;
  std::int64_t cost = 0;
  std::int64_t stock = -1;  // no end
  // How many one person may have per period; with 0 the period is not looked at.
  std::int64_t limit = 0;
  std::string period;
  std::int64_t needsApproval = 0;
  std::int64_t retired = 0;
};

// Reads the reward inside the write transaction, so that the stock and cost the rule judges are
// the ones apply then acts on. Gives nothing when no row has the id, which the caller sees as a
// 404.
std::optional<Shelf> shelfIn(store::WriteTransaction& transaction, std::int64_t id) {
  std::optional<Shelf> shelf;
  transaction.forEachRow(sql::kShelfById, {id}, [&](const store::CurrentRow& row) {
    Shelf s;
    // Filled by position, so the order must match the columns of sql::kShelfById. Cost, stock and
    // limit share a type: swapping two of them would still compile.
    const store::Target targets[] = {&s.name,   &s.cost,          &s.stock,  &s.limit,
                                     &s.period, &s.needsApproval, &s.retired};
    row.scanInto(targets);
    shelf = std::move(s);
  });
  return shelf;
}

// How many redemptions of this reward by this person count from `since` on, an ISO text from
// periodStart; which states count is the query's business.
std::int64_t countedSince(store::WriteTransaction& transaction, std::int64_t uid, std::int64_t reward,
                          const std::string& since) {
  std::int64_t count = 0;
  transaction.forEachRow(sql::kCountedSince, {uid, reward, since}, [&](const store::CurrentRow& row) {
    const store::Target targets[] = {&count};
    row.scanInto(targets);
  });
  return count;
}

// Only exactly 1 is singular: 0 gives "0 points" and -1 gives "-1 points".
std::string pointsText(std::int64_t n) { return n == 1 ? "1 point" : fmt::format("{} points", n); }

// The refusals of a redemption, in the order they are checked.
std::optional<StateChangeRefusal> shelfRefusal(store::WriteTransaction& transaction, EarnedFrom earnedFrom,
                                               bool householdSettings, const Shelf& shelf, std::int64_t uid,
                                               std::int64_t reward,
                                               std::chrono::system_clock::time_point now) {
  // The first reason that holds is the one told, so a retired reward with no stock left is
  // answered "retired".
  if (shelf.retired) return StateChangeRefusal{409, "retired", "This reward is not on offer any more."};
  // Only 0 means sold out; -1 has no end and must pass.
  if (shelf.stock == 0) return StateChangeRefusal{409, "stock", "None of this reward is left."};
  // The household's calendar is read only for a limit, which counts its week or month.
  if (shelf.limit > 0 && countedSince(transaction, uid, reward,
                                      periodStart(householdZoneIn(transaction, householdSettings),
                                                  shelf.period, now)) >= shelf.limit) {
    // With a limit of 2 per week and 2 counted, 2 >= 2 refuses with "2 times per week"; with 1
    // counted the request goes on and becomes the second. A limit of 1 reads "once per week".
    return StateChangeRefusal{
        409, "limit",
        fmt::format("You can have this reward {} per {}.",
                    shelf.limit == 1 ? std::string("once") : fmt::format("{} times", shelf.limit),
                    shelf.period)};
  }
  // Read last and in this transaction, so that no other redemption can spend the points between
  // this check and the insert. A balance equal to the cost is enough: 50 points buy a reward of
  // 50. A balance of -5 refuses even a reward that costs 0.
  const BalanceReply balance = balanceIn(transaction, earnedFrom, uid);
  if (balance.balance < shelf.cost) {
    // Below zero nothing is there to spend, and the figure says how far to go.
    const std::string have = balance.balance < 0
                                 ? fmt::format("your balance is {}", pointsText(balance.balance))
                                 : fmt::format("you have {} to spend", pointsText(balance.balance));
    // For a cost of 30, a balance of 12 reads "This costs 30 points; you have 12 points to spend."
    // and one of -5 reads "This costs 30 points; your balance is -5 points."
    return StateChangeRefusal{409, "balance",
                              fmt::format("This costs {}; {}.", pointsText(shelf.cost), have)};
  }
  return std::nullopt;
}

// Why a line that was found may not be decided: it was decided already, or
// approving it would spend for someone no longer in the group.
std::optional<StateChangeRefusal> decideRefusal(store::WriteTransaction& transaction, const Redemption& line,
                                                bool approve) {
  // Checked before the person, so that a line decided earlier is reported as such even when its
  // person has left since.
  if (line.state != "pending") {
    return StateChangeRefusal{409, "decided", "This redemption was " + line.state + " already."};
  }
  // Declining skips this check, since it is the way to clear a line whose person is gone.
  if (approve && !personExists(transaction, line.uid)) {
    return StateChangeRefusal{409, "no-person",
                              "The person who asked for this is no longer in the group: decline it."};
  }
  return std::nullopt;
}

}  // namespace

void getBalance(web::Context& c, store::Database& db) {
  // A null caller has already been answered with the 401, here and in the other handlers, so there
  // is nothing left to do but return.
  const auth::SessionUser* const caller = auth::requireUser(c);
  if (!caller) return;
  web::Reply(c, 200, balanceOf(db, caller->uid));
}

void getRedemptions(web::Context& c, store::Database& db) {
  // Being signed in is all that is asked: lines are not narrowed to the caller.
  if (!auth::requireUser(c)) return;
  answerList<RedemptionList>(c, db, kLinePages, kLineStates);
}

void redeemReward(web::Context& c, store::Database& db, const base::WallClock& now) {
  const auth::SessionUser* const caller = auth::requireUser(c);
  if (!caller) return;
  RedeemBody posted;
  // decodeForm answers a body it refuses, so a false needs no reply here.
  if (!decodeForm(c, posted, {"rewardId"})) return;
  // Both are settled on `db` before the write transaction begins; the rule only passes them on.
  const EarnedFrom earnedFrom = earnedFromOn(db);
  const bool householdSettings = hasSchema(db, store::kHouseholdVersion);
  // Taken once the transaction's turn has come, for the limit and the line.
  std::chrono::system_clock::time_point at;
  // Filled by apply and read by audit and the reply. It lives out here because changeState carries
  // only the Shelf from step to step.
  Redemption line;
  const std::optional<Shelf> taken = changeState<Shelf>(
      c, db,
      {.load =
           [&](store::WriteTransaction& t) {
             // The rule and apply share this one instant, so the week or month that the limit
             // counts and the time written on the line cannot fall on different sides of a
             // period's start.
             at = now();
             return shelfIn(t, posted.rewardId);
           },
       .rule = [&](store::WriteTransaction& t, const Shelf& shelf) -> RefusalAnswer {
         // A session outlives its person by a moment when they are removed or
         // deactivated; what it spends then would be no one's.
         if (!isActivePerson(t, caller->uid)) return refusingWith(403);
         return refusing(
             shelfRefusal(t, earnedFrom, householdSettings, shelf, caller->uid, posted.rewardId, at));
       },
       .apply =
           [&](store::WriteTransaction& t, Shelf& shelf) {
             // Name and cost are copied from the reward as it is now, so that a later edit of the
             // catalogue does not alter what this line says or cost.
             line = {.uid = caller->uid,
                     .rewardId = posted.rewardId,
                     .rewardName = shelf.name,
                     .cost = shelf.cost,
                     .time = base::isoText(at),
                     .state = shelf.needsApproval ? "pending" : "spent",
                     .decidedBy = 0,
                     .decidedTime = "",
                     .reason = ""};
             // The audit entry and the reply both carry the id, so it must be on the line before
             // either is made.
             line.id = t.insert(sql::kAddRedemption,
                                {line.uid, line.rewardId, line.rewardName, line.cost, line.time, line.state});
             // A line that waits for approval takes its piece at once, just as a spent one does.
             // With a stock of 1, the first request leaves 0 and the next is refused "stock", even
             // while the first is still pending.
             t.execute(sql::kTakeFromStock, {line.rewardId});
           },
       .audit = [&](store::WriteTransaction& t,
                    const Shelf&) { ledger::auditRedemption(t, line, caller->uid, "reward.redeem"); }});
  // `taken` only tells that the change went through. It holds the reward as loaded, with the stock
  // from before, so the reply is the line.
  if (taken) web::Reply(c, 200, line);
}

void undoRedemption(web::Context& c, store::Database& db, const base::WallClock& now) {
  const auth::SessionUser* const caller = auth::requireUser(c);
  if (!caller) return;
  DecisionBody posted;
  // The body type is shared with decisions; only "id" is needed and read here.
  if (!decodeForm(c, posted, {"id"})) return;
  std::chrono::system_clock::time_point at;
  const std::optional<Redemption> line = changeState<Redemption>(
      c, db,
      {.load =
           [&](store::WriteTransaction& t) {
             // Read once the transaction has begun, so time spent waiting for it counts against
             // the owner's minute: an undo sent at 59 seconds that gets its turn at 61 is too
             // late.
             at = now();
             return ledger::redemptionIn(t, posted.id);
           },
       .rule =
           [&](store::WriteTransaction&, const Redemption& line) {
             // An admin undoing their own line has both flags set; undoRefusal looks at the admin
             // flag first, so no time window applies to them.
             const UndoRequest request{caller->role == auth::kAdminRole, caller->uid == line.uid, at};
             return refusing(undoRefusal(line, request));
           },
       .apply =
           [&](store::WriteTransaction& t, Redemption& line) {
             // The line is changed in place, so the audit entry and the reply show it as undone.
             // `by` is whoever asked, the owner or an admin.
             ledger::endRedemption(
                 t, line, {.state = "undone", .by = caller->uid, .at = base::isoText(at), .reason = ""});
           },
       .audit =
           [&](store::WriteTransaction& t, const Redemption& line) {
             ledger::auditRedemption(t, line, caller->uid, "redemption.undo");
           }});
  if (line) web::Reply(c, 200, *line);
}

void decideRedemption(web::Context& c, store::Database& db, const base::WallClock& now) {
  // Nothing comes back when the session, the role or the body was refused, and that answer has
  // been given already.
  const std::optional<AdminDecision> decision = readAdminDecision(c);
  if (!decision) return;
  const std::int64_t admin = decision->caller->uid;
  const bool approve = decision->approve;
  const std::optional<Redemption> line = changeState<Redemption>(
      c, db,
      {.load = [&](store::WriteTransaction& t) { return ledger::redemptionIn(t, decision->body.id); },
       .rule = [&](store::WriteTransaction& t,
                   const Redemption& line) { return refusing(decideRefusal(t, line, approve)); },
       .apply =
           [&](store::WriteTransaction& t, Redemption& line) {
             // The clock is read only here because no rule of a decision depends on the time.
             ledger::endRedemption(t, line,
                                   {.state = approve ? "approved" : "declined",
                                    .by = admin,
                                    .at = base::isoText(now()),
                                    .reason = decision->body.reason});
           },
       .audit =
           [&](store::WriteTransaction& t, const Redemption& line) {
             ledger::auditRedemption(t, line, admin, approve ? "redemption.approve" : "redemption.decline");
           }});
  if (line) web::Reply(c, 200, *line);
}

}  // namespace tally::api
