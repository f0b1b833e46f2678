#include "api/claims.hpp"

#include "api/activities.hpp"
#include "api/field_error.hpp"
#include "api/list_page.hpp"
#include "api/manage_rules.hpp"
#include "api/record_scan.hpp"
#include "api/reward_records.hpp"
#include "api/reward_rules.hpp"
#include "api/recorders.hpp"
#include "api/rewards_form.hpp"
#include "api/schema_gate.hpp"
#include "api/steps.hpp"
#include "auth/session_step.hpp"
#include "json/render.hpp"
#include "store/audit.hpp"
#include "store/write_transaction.hpp"
#include "web/empty_reply.hpp"
#include "web/json_exchange.hpp"

#include <optional>
#include <string>
#include <vector>

namespace tally::api {

namespace {

// The columns stand in the order of claimData's fields, the same order claimTask fills them in, so
// a new column has to go into both places. A claim is inserted without decided_by and
// decided_time; where these are NULL, COALESCE reads them as 0 and empty text, the values
// claimTask replies with for a new claim.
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

// Reads through the open transaction, so the state found still holds when the caller writes. An id
// with no row leaves the visitor uncalled and the result empty.
std::optional<claimData> claimIn(store::WriteTransaction& transaction, std::int64_t id) {
  std::optional<claimData> claim;
  transaction.forEachRow(std::string(kClaimSql) + " WHERE id = ?", {id}, [&](const store::CurrentRow& row) {
    claimData found;
    scanRecord(row, found);
    claim = std::move(found);
  });
  return claim;
}

// The activity's points and whether it is marked; nothing when there is no
// such activity.
struct ActivityState {
  std::int64_t points = 0;
  std::int64_t marked = 0;
  std::int64_t retired = 0;
};
std::optional<ActivityState> activityIn(store::WriteTransaction& transaction, std::int64_t tid) {
  std::optional<ActivityState> state;
  transaction.forEachRow(
      "SELECT points, EXISTS (SELECT 1 FROM activity_approvals WHERE activity_id = activities.id), "
      "EXISTS (SELECT 1 FROM activity_settings WHERE activity_id = activities.id AND retired = 1) "
      "FROM activities WHERE id = ?",
      {tid}, [&](const store::CurrentRow& row) {
        ActivityState found;
        const store::Target targets[] = {&found.points, &found.marked, &found.retired};
        row.scan(targets);
        state = found;
      });
  return state;
}

// Whether `uid` has a claim of `tid` that still waits. Read in the claim's
// own write transaction, so that two taps racing make one claim.
bool hasPendingClaim(store::WriteTransaction& transaction, std::int64_t uid, std::int64_t tid) {
  return store::firstInteger(transaction,
                             "SELECT 1 FROM claims WHERE uid = ? AND activity_id = ? AND state = 'pending'",
                             {uid, tid})
      .has_value();
}

std::string subjectOf(const claimData& claim) { return "claim " + std::to_string(claim.ID); }

}  // namespace

void getApprovalActivities(web::Context& c, store::Database& db) {
  if (!auth::requireUser(c)) return;
  // The constant 1 fills needsApproval: a row in this table is itself the mark, so there is no
  // flag column to read.
  store::Rows rows = db.Query("SELECT activity_id, 1 FROM activity_approvals ORDER BY activity_id");
  replyWithAll<activityFlagArray>(c, rows);
}

void setActivityApproval(web::Context& c, store::Database& db) {
  const auth::SessionUser* const caller = auth::requireAdmin(c);
  if (!caller) return;
  activityFlag posted;
  if (!decodeForm(c, posted, {"tid", "needsApproval"})) return;
  if (posted.NeedsApproval != 0 && posted.NeedsApproval != 1) {
    refuseField(c, "needsApproval", "This is 1 (needs approval) or 0.");
    return;
  }
  try {
    store::WriteTransaction transaction(db);
    if (!activityIn(transaction, posted.TID)) {
      web::answerWithoutBody(c, 404);
      return;
    }
    if (posted.NeedsApproval) {
      // Setting a flag to the value it already has succeeds: OR IGNORE skips a row that is there,
      // and the DELETE below may match none. The audit line is written in those cases too.
      transaction.Execute("INSERT OR IGNORE INTO activity_approvals (activity_id) VALUES (?)", {posted.TID});
    } else {
      transaction.Execute("DELETE FROM activity_approvals WHERE activity_id = ?", {posted.TID});
    }
    store::writeAudit(transaction, {caller->UID, "activity.approval", "activity " + std::to_string(posted.TID),
                                    json::renderJson(posted)});
    transaction.Commit();
  } catch (const store::Error& e) {
    refuseStore(c, e.what());
    return;
  }
  web::Reply(c, 200, posted);
}

void getClaims(web::Context& c, store::Database& db) {
  if (!auth::requireUser(c)) return;
  answerList<claimArray>(c, db, kClaimPages, kClaimStates);
}

void claimTask(web::Context& c, store::Database& db, const base::WallClock& now) {
  const auth::SessionUser* const caller = auth::requireUser(c);
  if (!caller) return;
  activityFlag posted;
  if (!decodeForm(c, posted, {"tid"})) return;
  claimData claim;
  try {
    store::WriteTransaction transaction(db);
    const std::optional<ActivityState> activity = activityIn(transaction, posted.TID);
    if (!activity) {
      web::answerWithoutBody(c, 404);
      return;
    }
    if (activity->retired) {
      refuseState(c, 409, "retired", "This activity is retired: it can no longer be claimed.");
      return;
    }
    if (!activity->marked) {
      refuseState(c, 409, "no-approval", "This activity needs no approval: press Done.");
      return;
    }
    // A session outlives its person by a moment when they are removed or
    // deactivated; what it asks for then would wait for nobody.
    if (!isActivePerson(transaction, caller->UID)) {
      web::answerWithoutBody(c, 403);
      return;
    }
    if (hasPendingClaim(transaction, caller->UID, posted.TID)) {
      refuseState(c, 409, "claimed", "You claimed this already: it waits for an admin's decision.");
      return;
    }
    claim = {0, caller->UID, posted.TID, activity->points, isoText(now()), "pending", 0, "", ""};
    transaction.Execute("INSERT INTO claims (uid, activity_id, points, time, state) VALUES (?, ?, ?, ?, ?)",
                        {claim.UID, claim.TID, claim.Points, claim.Time, claim.State});
    transaction.forEachRow("SELECT last_insert_rowid()", {}, [&](const store::CurrentRow& row) {
      const store::Target targets[] = {&claim.ID};
      row.scan(targets);
    });
    store::writeAudit(transaction, {caller->UID, "claim.add", subjectOf(claim), json::renderJson(claim)});
    transaction.Commit();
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
  // A view, not a copy, so it must point at text that outlives the closing; the callers pass
  // literals.
  std::string_view state;
  std::int64_t by = 0;
  std::string at;
  std::string reason;
};

// Ends `claim`, which the caller found pending in `transaction`, and writes
// its audit line `action` with the claim as it now is.
void close(store::WriteTransaction& transaction, claimData& claim, const Closing& closing, std::string_view action) {
  // The UPDATE matches on the id alone and does not look at the state, so it relies on the
  // caller's check in this same transaction.
  transaction.Execute("UPDATE claims SET state = ?, decided_by = ?, decided_time = ?, reason = ? WHERE id = ?",
                      {closing.state, closing.by, closing.at, closing.reason, claim.ID});
  // The claim in memory is brought in line with the row, since the audit line and endClaim's reply
  // are both rendered from it.
  claim.State = std::string(closing.state);
  claim.DecidedBy = closing.by;
  claim.DecidedTime = closing.at;
  claim.Reason = closing.reason;
  store::writeAudit(transaction, {closing.by, action, subjectOf(claim), json::renderJson(claim)});
}

// Why a claim that was found may not be decided: the refusal for
// refuseState, or nothing when it may. Approving the claim of someone no
// longer in the group would give points to nobody; it can be declined.
std::optional<StateChangeRefusal> decideRefusal(store::WriteTransaction& transaction, const claimData& claim,
                                                bool approve) {
  if (claim.State != "pending") {
    return StateChangeRefusal{409, "decided", "This claim was " + claim.State + " already."};
  }
  if (approve && !personExists(transaction, claim.UID)) {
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
  std::optional<claimData> claim;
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
    transaction.Commit();
  } catch (const store::Error& e) {
    refuseStore(c, e.what());
    return;
  }
  web::Reply(c, 200, *claim);
}

}  // namespace

std::int64_t withdrawPendingClaimsOf(store::WriteTransaction& transaction, std::int64_t uid,
                                     std::int64_t actor, const std::string& at, const std::string& reason) {
  std::vector<claimData> pending;
  transaction.forEachRow(std::string(kClaimSql) + " WHERE uid = ? AND state = 'pending' ORDER BY id", {uid},
                         [&pending](const store::CurrentRow& row) {
                           claimData found;
                           scanRecord(row, found);
                           pending.push_back(std::move(found));
                         });
  for (claimData& claim : pending) {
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
  const bool noteIt = approve && hasSchema(db, kRecordersVersion);
  const std::int64_t approver = decision->caller->UID;
  const auto credit = [approve, noteIt, approver](store::WriteTransaction& transaction, const claimData& claim) {
    if (!approve) return;
    const historyData row{claim.UID, claim.TID, claim.Time, claim.Points};
    transaction.Execute("INSERT INTO history (uid, taskid, time, pointsGained) VALUES (?, ?, ?, ?)",
                        {row.UID, row.TID, row.Time, row.PointsGained});
    if (noteIt) noteRecorder(transaction, row, approver);
  };
  const auto refusalOf = [approve](store::WriteTransaction& transaction, const claimData& claim) {
    return decideRefusal(transaction, claim, approve);
  };
  endClaim(c, db, decision->body.ID, refusalOf, credit,
           {approve ? "approved" : "declined", decision->caller->UID, isoText(now()), decision->body.Reason},
           approve ? "claim.approve" : "claim.decline");
}

void withdrawClaim(web::Context& c, store::Database& db, const base::WallClock& now) {
  const auth::SessionUser* const caller = auth::requireUser(c);
  if (!caller) return;
  decisionBody posted;
  if (!decodeForm(c, posted, {"id"})) return;
  const auto refusalOf = [uid = caller->UID](store::WriteTransaction&, const claimData& claim) {
    return withdrawRefusal(claim, uid);
  };
  const auto nothing = [](store::WriteTransaction&, const claimData&) {};
  endClaim(c, db, posted.ID, refusalOf, nothing, {"withdrawn", caller->UID, isoText(now()), ""}, "claim.withdraw");
}

}  // namespace tally::api
