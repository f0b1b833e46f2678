#include "api/rewards/rewards.hpp"

#include "api/common/refusals.hpp"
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

namespace tally::api {

namespace {

constexpr std::string_view kRewardColumns =
    "id, name, cost, COALESCE(stock, -1), COALESCE(limit_count, 0), COALESCE(limit_period, ''), needs_approval, "
    "retired";

// Whether another reward than `id` has the name, ignoring case.
bool nameTaken(store::WriteTransaction& transaction, const std::string& name, std::int64_t id) {
  bool taken = false;
  transaction.forEachRow("SELECT name FROM rewards WHERE id <> ?", {id}, [&](const store::CurrentRow& row) {
    std::string other;
    const store::Target targets[] = {store::Target(&other)};
    row.scanInto(targets);
    taken = taken || sameName(other, name);
  });
  return taken;
}

bool storedReward(store::WriteTransaction& transaction, std::int64_t id, Reward& reward) {
  bool found = false;
  transaction.forEachRow(std::string("SELECT ") + std::string(kRewardColumns) + " FROM rewards WHERE id = ?",
                         {id}, [&](const store::CurrentRow& row) {
                           ledger::scanRecord(row, reward);
                           found = true;
                         });
  return found;
}

// What a reward cannot do without; the rest take their defaults (no end of
// stock, no limit, no approval, not retired), on an update too.
const RequiredFields kNewReward = {"name", "cost"};
const RequiredFields kRewardUpdate = {"id", "name", "cost"};

// Decodes and checks the posted reward; answers the refusal and gives
// nothing when it breaks a rule.
std::optional<Reward> postedReward(web::Context& c, RequiredFields required) {
  Reward posted;
  if (!decodeForm(c, posted, required)) return std::nullopt;
  if (const auto refusal = checkReward(posted)) {
    refuseField(c, refusal->field, refusal->message);
    return std::nullopt;
  }
  return posted;
}

constexpr std::string_view kTakenName = "Another reward has this name.";

}  // namespace

void getRewards(web::Context& c, store::Database& db) {
  if (!auth::requireUser(c)) return;
  store::Rows rows = db.query(std::string("SELECT ") + std::string(kRewardColumns) + " FROM rewards ORDER BY id");
  replyWithAll<RewardList>(c, rows);
}

void addReward(web::Context& c, store::Database& db) {
  const auth::SessionUser* const caller = auth::requireAdmin(c);
  if (!caller) return;
  std::optional<Reward> reward = postedReward(c, kNewReward);
  if (!reward) return;
  try {
    store::WriteTransaction transaction(db);
    if (nameTaken(transaction, reward->name, 0)) {
      refuseField(c, "name", kTakenName);
      return;
    }
    transaction.execute(
        "INSERT INTO rewards (name, cost, stock, limit_count, limit_period, needs_approval, retired) "
        "VALUES (?, ?, NULLIF(?, -1), NULLIF(?, 0), NULLIF(?, ''), ?, ?)",
        {reward->name, reward->cost, reward->stock, reward->limit, reward->period, reward->needsApproval,
         reward->retired});
    transaction.forEachRow("SELECT last_insert_rowid()", {}, [&](const store::CurrentRow& row) {
      const store::Target targets[] = {store::Target(&reward->id)};
      row.scanInto(targets);
    });
    const std::string subject = "reward " + std::to_string(reward->id);
    const std::string detail = json::renderJson(*reward);
    store::writeAudit(transaction, {caller->uid, "reward.add", subject, detail});
    transaction.commit();
  } catch (const store::Error& e) {
    refuseStore(c, e.what());
    return;
  }
  web::Reply(c, 200, *reward);
}

void updateReward(web::Context& c, store::Database& db) {
  const auth::SessionUser* const caller = auth::requireAdmin(c);
  if (!caller) return;
  std::optional<Reward> reward = postedReward(c, kRewardUpdate);
  if (!reward) return;
  try {
    store::WriteTransaction transaction(db);
    Reward before;
    if (!storedReward(transaction, reward->id, before)) {
      web::answerWithoutBody(c, 404);
      return;
    }
    if (nameTaken(transaction, reward->name, reward->id)) {
      refuseField(c, "name", kTakenName);
      return;
    }
    transaction.execute(
        "UPDATE rewards SET name = ?, cost = ?, stock = NULLIF(?, -1), limit_count = NULLIF(?, 0), "
        "limit_period = NULLIF(?, ''), needs_approval = ?, retired = ? WHERE id = ?",
        {reward->name, reward->cost, reward->stock, reward->limit, reward->period, reward->needsApproval,
         reward->retired, reward->id});
    // A change of "retired" alone is a retirement or a restoration.
    Reward unretired = *reward;
    unretired.retired = before.retired;
    const bool onlyRetirement =
        before.retired != reward->retired && json::renderJson(unretired) == json::renderJson(before);
    const std::string_view action =
        onlyRetirement ? (reward->retired ? "reward.retire" : "reward.restore") : "reward.edit";
    const std::string subject = "reward " + std::to_string(reward->id);
    const std::string detail = json::renderJson(*reward);
    store::writeAudit(transaction, {caller->uid, action, subject, detail});
    transaction.commit();
  } catch (const store::Error& e) {
    refuseStore(c, e.what());
    return;
  }
  web::Reply(c, 200, *reward);
}

}  // namespace tally::api
