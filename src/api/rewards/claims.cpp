#include "api/rewards/claims.hpp"
#include "store/schema_versions.hpp"

#include "api/common/activity_state.hpp"
#include "api/common/list_page.hpp"
#include "api/common/people_state.hpp"
#include "api/common/refusals.hpp"
#include "api/common/schema_gate.hpp"
#include "api/common/state_change.hpp"
#include "api/common/steps.hpp"
#include "api/history/recorders.hpp"
#include "api/rewards/reward_records.hpp"
#include "api/rewards/reward_rules.hpp"
#include "api/rewards/rewards_form.hpp"
#include "api/rewards/sql.hpp"
#include "auth/session_step.hpp"
#include "json/render.hpp"
#include "ledger/waiting_items.hpp"
#include "store/audit.hpp"
#include "store/write_transaction.hpp"
#include "web/json_exchange.hpp"

#include <optional>
#include <string>

namespace tally::api {

namespace {

// The pages of GET /getClaims: a claim's columns, newest first by id.
constexpr ListSource kClaimPages{.columns = ledger::kClaimColumns,
                                 .from = "claims",
                                 .key = "id",
                                 .person = "uid",
                                 .time = "time",
                                 .state = "state"};
constexpr std::string_view kClaimStates[] = {"pending", "approved", "declined", "withdrawn"};

// Whether `uid` has a claim of `tid` that still waits. Read in the claim's
// own write transaction, so that two taps racing make one claim.
bool hasPendingClaim(store::WriteTransaction& transaction, std::int64_t uid, std::int64_t tid) {
  return store::firstInteger(transaction, sql::kPendingClaimOf, {uid, tid}).has_value();
}

// Why `caller` may not claim `activity` now: the refusal's answer, or an
// empty one when they may.
RefusalAnswer claimRefusal(store::WriteTransaction& transaction, const ActivityState& activity,
                           std::int64_t caller) {
  if (activity.retired) {
    return refusing(
        StateChangeRefusal{409, "retired", "This activity is retired: it can no longer be claimed."});
  }
  if (!activity.needsApproval) {
    return refusing(StateChangeRefusal{409, "no-approval", "This activity needs no approval: press Done."});
  }
  // A session outlives its person by a moment when they are removed or
  // deactivated; what it asks for then would wait for nobody.
  if (!isActivePerson(transaction, caller)) return refusingWith(403);
  if (hasPendingClaim(transaction, caller, activity.tid)) {
    return refusing(
        StateChangeRefusal{409, "claimed", "You claimed this already: it waits for an admin's decision."});
  }
  return {};
}

// Why a claim that was found may not be decided. Approving the claim of
// someone no longer in the group would give points to nobody; it can be
// declined.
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

// What may refuse the ending of a found claim, and what an ending writes
// beside the claim (an approval's completion; empty for nothing).
using ClaimRule = std::function<RefusalAnswer(store::WriteTransaction&, const Claim&)>;
using ClaimCredit = std::function<void(store::WriteTransaction&, const Claim&)>;

// The steps that end the claim `id` as `ending` says, with its audit line
// `action` by the one who ended it, once `rule` allows it.
StateChange<Claim> claimEnding(std::int64_t id, ClaimRule rule, ClaimCredit credit, ledger::Ending ending,
                               std::string_view action) {
  return {
      .load = [id](store::WriteTransaction& t) { return ledger::claimIn(t, id); },
      .rule = std::move(rule),
      .apply =
          [credit = std::move(credit), ending = std::move(ending)](store::WriteTransaction& t, Claim& claim) {
            if (credit) credit(t, claim);
            ledger::endClaim(t, claim, ending);
          },
      .audit = [action](store::WriteTransaction& t,
                        const Claim& claim) { ledger::auditClaim(t, claim, claim.decidedBy, action); }};
}

}  // namespace

void getApprovalActivities(web::Context& c, store::Database& db) {
  if (!auth::requireUser(c)) return;
  store::Rows rows = db.query(sql::kMarkedActivities);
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
  const std::optional<ActivityState> marked = changeState<ActivityState>(
      c, db,
      {.load = [&](store::WriteTransaction& t) { return activityIn(t, posted.tid); },
       .apply =
           [&](store::WriteTransaction& t, ActivityState&) {
             t.execute(posted.needsApproval ? sql::kMarkActivity : sql::kUnmarkActivity, {posted.tid});
           },
       .audit =
           [&](store::WriteTransaction& t, const ActivityState&) {
             store::writeAudit(t, {.actor = caller->uid,
                                   .action = "activity.approval",
                                   .subject = "activity " + std::to_string(posted.tid),
                                   .detail = json::renderJson(posted)});
           }});
  if (marked) web::Reply(c, 200, posted);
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
  const std::optional<ActivityState> claimed = changeState<ActivityState>(
      c, db,
      {.load = [&](store::WriteTransaction& t) { return activityIn(t, posted.tid); },
       .rule = [&](store::WriteTransaction& t,
                   const ActivityState& activity) { return claimRefusal(t, activity, caller->uid); },
       .apply =
           [&](store::WriteTransaction& t, ActivityState& activity) {
             claim = {.uid = caller->uid,
                      .tid = activity.tid,
                      .points = activity.points,
                      .time = base::isoText(now()),
                      .state = "pending",
                      .decidedBy = 0,
                      .decidedTime = "",
                      .reason = ""};
             claim.id =
                 t.insert(sql::kAddClaim, {claim.uid, claim.tid, claim.points, claim.time, claim.state});
           },
       .audit = [&](store::WriteTransaction& t,
                    const ActivityState&) { ledger::auditClaim(t, claim, caller->uid, "claim.add"); }});
  if (claimed) web::Reply(c, 200, claim);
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
  const auto credit = [noteIt, approver](store::WriteTransaction& transaction, const Claim& claim) {
    const ledger::Completion row{claim.uid, claim.tid, claim.time, claim.points};
    transaction.execute(sql::kCreditClaim, {row.uid, row.tid, row.time, row.pointsGained});
    if (noteIt) noteRecorder(transaction, row, approver);
  };
  const auto rule = [approve](store::WriteTransaction& transaction, const Claim& claim) {
    return refusing(decideRefusal(transaction, claim, approve));
  };
  const std::optional<Claim> claim =
      changeState(c, db,
                  claimEnding(decision->body.id, rule, approve ? ClaimCredit(credit) : ClaimCredit(),
                              {.state = approve ? "approved" : "declined",
                               .by = approver,
                               .at = base::isoText(now()),
                               .reason = decision->body.reason},
                              approve ? "claim.approve" : "claim.decline"));
  if (claim) web::Reply(c, 200, *claim);
}

void withdrawClaim(web::Context& c, store::Database& db, const base::WallClock& now) {
  const auth::SessionUser* const caller = auth::requireUser(c);
  if (!caller) return;
  DecisionBody posted;
  if (!decodeForm(c, posted, {"id"})) return;
  const auto rule = [uid = caller->uid](store::WriteTransaction&, const Claim& claim) {
    return refusing(withdrawRefusal(claim, uid));
  };
  const std::optional<Claim> claim = changeState(
      c, db,
      claimEnding(posted.id, rule, {},
                  {.state = "withdrawn", .by = caller->uid, .at = base::isoText(now()), .reason = ""},
                  "claim.withdraw"));
  if (claim) web::Reply(c, 200, *claim);
}

}  // namespace tally::api
