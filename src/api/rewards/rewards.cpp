/*
 * Lists the catalogue and lets an admin add a reward or replace one. Both writes go through
 * postedReward before any transaction starts, then check the name, write the row and record the
 * audit entry in a single transaction. addReward runs its own steps under writeUnlessRefused and
 * commits them itself; updateReward hands its steps to changeState.
 */
#include "api/rewards/rewards.hpp"

#include "api/common/refusals.hpp"
#include "api/common/state_change.hpp"
#include "api/common/steps.hpp"
#include "api/rewards/reward_records.hpp"
#include "api/rewards/reward_rules.hpp"
#include "api/rewards/rewards_form.hpp"
#include "api/rewards/sql.hpp"
#include "auth/session_step.hpp"
#include "json/render.hpp"
#include "ledger/record_scan.hpp"
#include "store/audit.hpp"
#include "store/write_transaction.hpp"
#include "web/json_exchange.hpp"

#include <optional>
#include <string>

namespace tally::api {

namespace {

// Whether another reward than `id` has the name, ignoring case.
bool nameTaken(store::WriteTransaction& transaction, const std::string& name, std::int64_t id) {
  bool taken = false;
  // Names are compared here with sameName, not in the query, so that base::nameKey alone decides
  // what is the same name. It has to run in the transaction that writes: otherwise two admins
  // adding one name at once could both find it free.
  transaction.forEachRow(sql::kOtherRewardNames, {id}, [&](const store::CurrentRow& row) {
    std::string other;
    const store::Target targets[] = {store::Target(&other)};
    row.scanInto(targets);
    // The remaining rows are still visited after a match, so the earlier result must be kept and
    // not overwritten.
    taken = taken || sameName(other, name);
  });
  return taken;
}

std::optional<Reward> storedReward(store::WriteTransaction& transaction, std::int64_t id) {
  std::optional<Reward> reward;
  transaction.forEachRow(sql::kRewardById, {id}, [&](const store::CurrentRow& row) {
    Reward found;
    ledger::scanRecord(row, found);
    reward = std::move(found);
  });
  return reward;
}

// What a reward cannot do without; the rest take their defaults (no end of
// stock, no limit, no approval, not retired), on an update too.
const RequiredFields kNewReward = {"name", "cost"};
// An update replaces the whole reward: one that leaves out "retired" posts 0, which puts a retired
// reward back on offer.
const RequiredFields kRewardUpdate = {"id", "name", "cost"};

// Decodes and checks the posted reward; answers the refusal and gives
// nothing when it breaks a rule.
std::optional<Reward> postedReward(web::Context& c, RequiredFields required) {
  Reward posted;
  if (!decodeForm(c, posted, required)) return std::nullopt;
  // This also trims the name, so it has to come before the name is compared with others or stored.
  if (const auto refusal = checkReward(posted)) {
    refuseField(c, refusal->field, refusal->message);
    return std::nullopt;
  }
  return posted;
}

// At namespace scope, so that the refusal lambdas can use it without a capture and it outlives the
// step that returns them.
constexpr std::string_view kTakenName = "Another reward has this name.";

std::string subjectOf(const Reward& reward) { return "reward " + std::to_string(reward.id); }

}  // namespace

void getRewards(web::Context& c, store::Database& db) {
  if (!auth::requireUser(c)) return;
  store::Rows rows = db.query(sql::kRewardsById);
  replyWithAll<RewardList>(c, rows);
}

void addReward(web::Context& c, store::Database& db) {
  const auth::SessionUser* const caller = auth::requireAdmin(c);
  if (!caller) return;
  std::optional<Reward> reward = postedReward(c, kNewReward);
  if (!reward) return;
  const bool added = writeUnlessRefused(c, db, [&](store::WriteTransaction& transaction) -> RefusalAnswer {
    // The new reward has no row yet, so 0 is passed as the id to leave out.
    if (nameTaken(transaction, reward->name, 0)) {
      return [](web::Context& r) { refuseField(r, "name", kTakenName); };
    }
    // Replaces any id that was posted; the audit subject and the reply need the one the store
    // gave.
    reward->id =
        transaction.insert(sql::kAddReward, {reward->name, reward->cost, reward->stock, reward->limit,
                                             reward->period, reward->needsApproval, reward->retired});
    store::writeAudit(transaction, {.actor = caller->uid,
                                    .action = "reward.add",
                                    .subject = subjectOf(*reward),
                                    .detail = json::renderJson(*reward)});
    // Comes after the audit entry so that the reward and its entry are kept together. A refusal
    // returns before this point, and the empty answer below means nothing was refused.
    transaction.commit();
    return {};
  });
  if (added) web::Reply(c, 200, *reward);
}

void updateReward(web::Context& c, store::Database& db) {
  const auth::SessionUser* const caller = auth::requireAdmin(c);
  if (!caller) return;
  const std::optional<Reward> posted = postedReward(c, kRewardUpdate);
  if (!posted) return;
  // Kept outside the steps because apply chooses it and audit reads it. The view refers to string
  // literals only, so it stays valid.
  std::string_view action = "reward.edit";
  const std::optional<Reward> stored = changeState<Reward>(
      c, db,
      {.load = [&](store::WriteTransaction& t) { return storedReward(t, posted->id); },
       .rule = [&](store::WriteTransaction& t, const Reward&) -> RefusalAnswer {
         // Leaving out the reward's own id lets an edit keep its name, or change only the case of
         // its letters.
         if (!nameTaken(t, posted->name, posted->id)) return {};
         return [](web::Context& r) { refuseField(r, "name", kTakenName); };
       },
       .apply =
           [&](store::WriteTransaction& t, Reward& reward) {
             t.execute(sql::kUpdateReward,
                       {posted->name, posted->cost, posted->stock, posted->limit, posted->period,
                        posted->needsApproval, posted->retired, posted->id});
             // A change of "retired" alone is a retirement or a restoration.
             Reward unretired = *posted;
             // With the stored flag put in, the two texts are equal only if nothing else changed.
             // From cost 50, retired 0, a post of cost 50, retired 1 is "reward.retire", while
             // cost 60, retired 1 stays "reward.edit".
             unretired.retired = reward.retired;
             action = "reward.edit";
             if (reward.retired != posted->retired &&
                 json::renderJson(unretired) == json::renderJson(reward)) {
               action = posted->retired ? "reward.retire" : "reward.restore";
             }
             // Only now, since the comparison above needs the row as it was stored; audit and the
             // reply then see the new values.
             reward = *posted;
           },
       .audit =
           [&](store::WriteTransaction& t, const Reward& reward) {
             store::writeAudit(t, {.actor = caller->uid,
                                   .action = action,
                                   .subject = subjectOf(reward),
                                   .detail = json::renderJson(reward)});
           }});
  if (stored) web::Reply(c, 200, *stored);
}

}  // namespace tally::api
