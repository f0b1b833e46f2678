/*
 * Loads claims and redemptions, ends them and writes their audit lines, all inside the caller's
 * transaction. Ending a line updates its row and then the record in memory, and the audit
 * functions render that record, so the audit call has to come after the ending. The withdraw
 * functions do this for each pending line of one user, while endClaim and endRedemption leave the
 * audit line to their caller.
 */
#include "ledger/waiting_items.hpp"

#include "ledger/sql.hpp"

#include "json/render.hpp"
#include "ledger/record_scan.hpp"
#include "store/audit.hpp"

#include <string>
#include <vector>

namespace tally::ledger {

namespace {

// The rows of `table` that `where` (with `arguments`) selects, as records.
template <class R>
std::vector<R> linesWhere(store::WriteTransaction& transaction, std::string_view columns,
                          std::string_view table, std::string_view where,
                          std::initializer_list<store::Argument> arguments) {
  std::vector<R> lines;
  // The three texts go into the statement as they are, so callers pass fixed SQL here and hand
  // values over through `arguments`, one for each "?".
  const std::string sql =
      "SELECT " + std::string(columns) + " FROM " + std::string(table) + " WHERE " + std::string(where);
  transaction.forEachRow(sql, arguments, [&lines](const store::CurrentRow& row) {
    R found;
    // Columns are matched to fields by position: `columns` must list them in the order of
    // R::fields().
    scanRecord(row, found);
    lines.push_back(std::move(found));
  });
  return lines;
}

template <class R>
std::optional<R> firstOf(std::vector<R> lines) {
  // front() on an empty vector is undefined, so an id that matches no row has to leave here as
  // nothing.
  if (lines.empty()) return std::nullopt;
  return std::move(lines.front());
}

// Repeats in memory what the UPDATE wrote. Without it the audit line would show the state from
// before the ending.
template <class R>
void noteEnding(R& line, const Ending& ending) {
  line.state = std::string(ending.state);
  line.decidedBy = ending.by;
  line.decidedTime = ending.at;
  line.reason = ending.reason;
}

}  // namespace

std::optional<Claim> claimIn(store::WriteTransaction& transaction, std::int64_t id) {
  return firstOf(linesWhere<Claim>(transaction, kClaimColumns, "claims", "id = ?", {id}));
}

std::optional<Redemption> redemptionIn(store::WriteTransaction& transaction, std::int64_t id) {
  return firstOf(linesWhere<Redemption>(transaction, kRedemptionColumns, "redemptions", "id = ?", {id}));
}

void endClaim(store::WriteTransaction& transaction, Claim& claim, const Ending& ending) {
  // The row is chosen by id alone, whatever its state, so it is for the caller to know that the
  // claim may still end.
  transaction.execute(ledger_sql::kEndClaim, {ending.state, ending.by, ending.at, ending.reason, claim.id});
  noteEnding(claim, ending);
}

void endRedemption(store::WriteTransaction& transaction, Redemption& line, const Ending& ending) {
  transaction.execute(ledger_sql::kEndRedemption,
                      {ending.state, ending.by, ending.at, ending.reason, line.id});
  noteEnding(line, ending);
  // Only these two states give the reward back; any other leaves the stock as it is. A stock of 4
  // becomes 5, and a NULL stock stays NULL. Each such call adds one, so a line should be ended
  // this way once.
  if (ending.state == "declined" || ending.state == "undone") {
    transaction.execute(ledger_sql::kReturnToStock, {line.rewardId});
  }
}

void auditClaim(store::WriteTransaction& transaction, const Claim& claim, std::int64_t actor,
                std::string_view action) {
  store::writeAudit(transaction, {.actor = actor,
                                  .action = action,
                                  .subject = "claim " + std::to_string(claim.id),
                                  .detail = json::renderJson(claim)});
}

void auditRedemption(store::WriteTransaction& transaction, const Redemption& line, std::int64_t actor,
                     std::string_view action) {
  store::writeAudit(transaction, {.actor = actor,
                                  .action = action,
                                  .subject = "redemption " + std::to_string(line.id),
                                  .detail = json::renderJson(line)});
}

std::int64_t withdrawPendingClaimsOf(store::WriteTransaction& transaction, std::int64_t uid,
                                     std::int64_t actor, const std::string& at, const std::string& reason) {
  // The pending lines are collected before the loop, so the updates do not change a result still
  // being stepped through. ORDER BY id sets the order of the audit lines.
  std::vector<Claim> pending = linesWhere<Claim>(transaction, kClaimColumns, "claims",
                                                 "uid = ? AND state = 'pending' ORDER BY id", {uid});
  for (Claim& claim : pending) {
    endClaim(transaction, claim, {.state = "withdrawn", .by = actor, .at = at, .reason = reason});
    auditClaim(transaction, claim, actor, "claim.withdraw");
  }
  return static_cast<std::int64_t>(pending.size());
}

std::int64_t withdrawPendingRedemptionsOf(store::WriteTransaction& transaction, std::int64_t uid,
                                          std::int64_t actor, const std::string& at,
                                          const std::string& reason) {
  std::vector<Redemption> pending = linesWhere<Redemption>(
      transaction, kRedemptionColumns, "redemptions", "uid = ? AND state = 'pending' ORDER BY id", {uid});
  for (Redemption& line : pending) {
    // "undone" makes endRedemption return the stock for each line: two pending lines for a reward
    // with 3 left bring it to 5.
    endRedemption(transaction, line, {.state = "undone", .by = actor, .at = at, .reason = reason});
    auditRedemption(transaction, line, actor, "redemption.undo");
  }
  return static_cast<std::int64_t>(pending.size());
}

void withdrawWaitingOf(store::WriteTransaction& transaction, std::int64_t uid, std::int64_t actor,
                       const std::string& at, const std::string& reason) {
  // Both calls share one time and one reason, so everything withdrawn together carries the same
  // ending. The counts are not needed here.
  withdrawPendingClaimsOf(transaction, uid, actor, at, reason);
  withdrawPendingRedemptionsOf(transaction, uid, actor, at, reason);
}

}  // namespace tally::ledger
