#include "api/rewards/claims.hpp"
#include "store/schema_versions.hpp"

#include "api/common/activity_state.hpp"
#include "api/common/refusals.hpp"
#include "api/common/list_page.hpp"
#include "api/common/people_state.hpp"
#include "ledger/record_scan.hpp"
#include "api/rewards/reward_records.hpp"
#include "api/rewards/reward_rules.hpp"
#include "api/history/recorders.hpp"
#include "api/rewards/rewards_form.hpp"
#include "api/common/schema_gate.hpp"
#include "api/common/steps.hpp"
#include "auth/session_step.hpp"
#include "json/render.hpp"
#include "store/audit.hpp"
#include "store/write_transaction.hpp"
#include "web/json_exchange.hpp"

#include <optional>
#include <string>
#include <vector>

namespace tally::api {

namespace {

constexpr std::string_view kClaimSql =
    "SELECT id, uid, activity_id, points, time, state, COALESCE(decided_by, 0), COALESCE(decided_time, ''), "
    "reason FROM claims";

// The pages of GET /getClaims: kClaimSql's columns, newest first by id.
constexpr ListSource kClaimPages{
    .columns =
        "id, uid, activity_id, points, time, state, COALESCE(decided_by, 0), COALESCE(decided_time, ''), "
        "reason",
    .from = "claims",
    .key = "id",
    .person = "uid",
    .time = "time",
    .state = "state"};
constexpr std::string_view kClaimStates[] = {"pending", "approved", "declined", "withdrawn"};

std::optional<Claim> claimIn(store::WriteTransaction& transaction, std::int64_t id) {
  std::optional<Claim> claim;
  transaction.forEachRow(std::string(kClaimSql) + " WHERE id = ?", {id}, [&](const store::CurrentRow& row) {
    Claim found;
    ledger::scanRecord(row, found);
    claim = std::move(found);
  });
  return claim;
}

// Whether `uid` has a claim of `tid` that still waits. Read in the claim's
// own write transaction, so that two taps racing make one claim.
bool hasPendingClaim(store::WriteTransaction& transaction, std::int64_t uid, std::int64_t tid) {
  return store::firstInteger(transaction,
                             "SELECT 1 FROM claims WHERE uid = ? AND activity_id = ? AND state = 'pending'",
                             {uid, tid})
      .has_value();
}

std::string subjectOf(const Claim& claim) { return "claim " + std::to_string(claim.id); }

}  // namespace

void getApprovalActivities(web::Context& c, store::Database& db) {
  if (!auth::requireUser(c)) return;
  store::Rows rows = db.query("SELECT activity_id, 1 FROM activity_approvals ORDER BY activity_id");
  replyWithAll<ActivityFlagList>(c, rows);
}

void setActivityApproval(web::Context& c, store::Database& db) {
  const auth::SessionUser* const caller = auth::requireAdmin(c);
  if (!caller) return;
  ActivityFlag posted;
  if (!decodeForm(c, posted, {"tid", "needsApproval"})) return;
  if (posted.needsApproval != 0 && posted.needsApproval != 1) {
    refuseField(c, "needsApproval", "This is 1 (needs approval) or 0.");
    return;
  }
  try {
    store::WriteTransaction transaction(db);
    if (!activityIn(transaction, posted.tid)) {
      web::answerWithoutBody(c, 404);
      return;
    }
    if (posted.needsApproval) {
      transaction.execute("INSERT OR IGNORE INTO activity_approvals (activity_id) VALUES (?)", {posted.tid});
    } else {
      transaction.execute("DELETE FROM activity_approvals WHERE activity_id = ?", {posted.tid});
    }
    store::writeAudit(transaction, {caller->uid, "activity.approval", "activity " + std::to_string(posted.tid),
                                    json::renderJson(posted)});
    transaction.commit();
  } catch (const store::Error& e) {
    refuseStore(c, e.what());
    return;
  }
  web::Reply(c, 200, posted);
}

void getClaims(web::Context& c, store::Database& db) {
  if (!auth::requireUser(c)) return;
  answerList<ClaimList>(c, db, kClaimPages, kClaimStates);
}

void claimTask(web::Context& c, store::Database& db, const base::WallClock& now) {
  const auth::SessionUser* const caller = auth::requireUser(c);
  if (!caller) return;
  ActivityFlag posted;
  if (!decodeForm(c, posted, {"tid"})) return;
  Claim claim;
  try {
    store::WriteTransaction transaction(db);
    const std::optional<ActivityState> activity = activityIn(transaction, posted.tid);
    if (!activity) {
      web::answerWithoutBody(c, 404);
      return;
    }
    if (activity->retired) {
      refuseState(c, 409, "retired", "This activity is retired: it can no longer be claimed.");
      return;
    }
    if (!activity->needsApproval) {
      refuseState(c, 409, "no-approval", "This activity needs no approval: press Done.");
      return;
    }
    // A session outlives its person by a moment when they are removed or
    // deactivated; what it asks for then would wait for nobody.
    if (!isActivePerson(transaction, caller->uid)) {
      web::answerWithoutBody(c, 403);
      return;
    }
    if (hasPendingClaim(transaction, caller->uid, posted.tid)) {
      refuseState(c, 409, "claimed", "You claimed this already: it waits for an admin's decision.");
      return;
    }
    claim = {0, caller->uid, posted.tid, activity->points, base::isoText(now()), "pending", 0, "", ""};
    transaction.execute("INSERT INTO claims (uid, activity_id, points, time, state) VALUES (?, ?, ?, ?, ?)",
                        {claim.uid, claim.tid, claim.points, claim.time, claim.state});
    transaction.forEachRow("SELECT last_insert_rowid()", {}, [&](const store::CurrentRow& row) {
      const store::Target targets[] = {&claim.id};
      row.scanInto(targets);
    });
    store::writeAudit(transaction, {caller->uid, "claim.add", subjectOf(claim), json::renderJson(claim)});
    transaction.commit();
  } catch (const store::Error& e) {
    refuseStore(c, e.what());
    return;
  }
  web::Reply(c, 200, claim);
}

namespace {

// How a pending claim ends: approved or declined by an admin, withdrawn by
// its owner.
struct Closing {
  std::string_view state;
  std::int64_t by = 0;
  std::string at;
  std::string reason;
};

// Ends `claim`, which the caller found pending in `transaction`, and writes
// its audit line `action` with the claim as it now is.
void close(store::WriteTransaction& transaction, Claim& claim, const Closing& closing, std::string_view action) {
  transaction.execute("UPDATE claims SET state = ?, decided_by = ?, decided_time = ?, reason = ? WHERE id = ?",
                      {closing.state, closing.by, closing.at, closing.reason, claim.id});
  claim.state = std::string(closing.state);
  claim.decidedBy = closing.by;
  claim.decidedTime = closing.at;
  claim.reason = closing.reason;
  store::writeAudit(transaction, {closing.by, action, subjectOf(claim), json::renderJson(claim)});
}

// Why a claim that was found may not be decided: the refusal for
// refuseState, or nothing when it may. Approving the claim of someone no
// longer in the group would give points to nobody; it can be declined.
std::optional<StateChangeRefusal> decideRefusal(store::WriteTransaction& transaction, const Claim& claim,
                                                bool approve) {
  if (claim.state != "pending") {
    return StateChangeRefusal{409, "decided", "This claim was " + claim.state + " already."};
  }
  if (approve && !personExists(transaction, claim.uid)) {
    return StateChangeRefusal{409, "no-person",
                              "The person who claimed this is no longer in the group: decline it."};
  }
  return std::nullopt;
}

// Ends the claim `id` in one write transaction: 404 when there is none, the
// refusal `refusalOf` gives for the claim found, or else `effect` (what the
// ending writes beside the claim) and `closing` with its audit line
// `action`. Replies with the claim as it now stands. Reading the state in
// the same transaction as the ending is what lets only one of two racing
// endings succeed.
template <class RefusalOf, class Effect>
void endClaim(web::Context& c, store::Database& db, std::int64_t id, RefusalOf refusalOf, Effect effect,
              const Closing& closing, std::string_view action) {
  std::optional<Claim> claim;
  try {
    store::WriteTransaction transaction(db);
    claim = claimIn(transaction, id);
    if (!claim) {
      web::answerWithoutBody(c, 404);
      return;
    }
    if (const std::optional<StateChangeRefusal> refusal = refusalOf(transaction, *claim)) {
      refuseState(c, refusal->status, refusal->reason, refusal->message);
      return;
    }
    effect(transaction, *claim);
    close(transaction, *claim, closing, action);
    transaction.commit();
  } catch (const store::Error& e) {
    refuseStore(c, e.what());
    return;
  }
  web::Reply(c, 200, *claim);
}

}  // namespace

std::int64_t withdrawPendingClaimsOf(store::WriteTransaction& transaction, std::int64_t uid,
                                     std::int64_t actor, const std::string& at, const std::string& reason) {
  std::vector<Claim> pending;
  transaction.forEachRow(std::string(kClaimSql) + " WHERE uid = ? AND state = 'pending' ORDER BY id", {uid},
                         [&pending](const store::CurrentRow& row) {
                           Claim found;
                           ledger::scanRecord(row, found);
                           pending.push_back(std::move(found));
                         });
  for (Claim& claim : pending) {
    close(transaction, claim, {"withdrawn", actor, at, reason}, "claim.withdraw");
  }
  return static_cast<std::int64_t>(pending.size());
}

void decideClaim(web::Context& c, store::Database& db, const base::WallClock& now) {
  const std::optional<AdminDecision> decision = readAdminDecision(c);
  if (!decision) return;
  const bool approve = decision->approve;
  // The approving admin is the row's recorder: the person's undo of it is
  // an admin's to make, as of any completion an admin recorded for them.
  // Read before the transaction, whose turn a fresh read would wait behind.
  const bool noteIt = approve && hasSchema(db, store::kRecordersVersion);
  const std::int64_t approver = decision->caller->uid;
  const auto credit = [approve, noteIt, approver](store::WriteTransaction& transaction, const Claim& claim) {
    if (!approve) return;
    const ledger::Completion row{claim.uid, claim.tid, claim.time, claim.points};
    transaction.execute("INSERT INTO history (uid, taskid, time, pointsGained) VALUES (?, ?, ?, ?)",
                        {row.uid, row.tid, row.time, row.pointsGained});
    if (noteIt) noteRecorder(transaction, row, approver);
  };
  const auto refusalOf = [approve](store::WriteTransaction& transaction, const Claim& claim) {
    return decideRefusal(transaction, claim, approve);
  };
  endClaim(c, db, decision->body.id, refusalOf, credit,
           {approve ? "approved" : "declined", decision->caller->uid, base::isoText(now()), decision->body.reason},
           approve ? "claim.approve" : "claim.decline");
}

void withdrawClaim(web::Context& c, store::Database& db, const base::WallClock& now) {
  const auth::SessionUser* const caller = auth::requireUser(c);
  if (!caller) return;
  DecisionBody posted;
  if (!decodeForm(c, posted, {"id"})) return;
  const auto refusalOf = [uid = caller->uid](store::WriteTransaction&, const Claim& claim) {
    return withdrawRefusal(claim, uid);
  };
  const auto nothing = [](store::WriteTransaction&, const Claim&) {};
  endClaim(c, db, posted.id, refusalOf, nothing, {"withdrawn", caller->uid, base::isoText(now()), ""}, "claim.withdraw");
}

}  // namespace tally::api
