/*
 * Lets an admin give or take points with a reason, and lists those reasons to signed-in users. A
 * bonus is stored as a history row and a reason row that share the person's uid and a time, so
 * giveBonus first finds a time that is free for that person. Both rows and the audit line go into
 * one transaction, and getBonusReasons joins the rows again by that key.
 */
#include "api/manage/bonuses.hpp"

#include "api/common/activity_state.hpp"
#include "api/common/change_stamps.hpp"
#include "api/common/form.hpp"
#include "api/common/list_page.hpp"
#include "api/common/people_state.hpp"
#include "api/common/refusals.hpp"
#include "api/common/state_change.hpp"
#include "api/common/steps.hpp"
#include "api/manage/sql.hpp"
#include "auth/session_step.hpp"
#include "base/iso_time.hpp"
#include "store/audit.hpp"
#include "web/json_exchange.hpp"

#include <fmt/chrono.h>
#include <fmt/format.h>

namespace tally::api {

namespace {

// One millisecond after `time`, in the same form: "10:00:59.999Z" becomes "10:01:00.000Z". The
// text must be one that parseInstant accepts, as its result is used unchecked.
std::string later(const std::string& time) {
  const base::Instant next = *base::parseInstant(time) + std::chrono::milliseconds(1);
  // Whole seconds are split off so that the milliseconds can be written as exactly three digits;
  // the remainder is from 0 to 999.
  const auto seconds = std::chrono::floor<std::chrono::seconds>(next);
  return fmt::format("{:%Y-%m-%dT%H:%M:%S}.{:03d}Z", seconds, (next - seconds).count());
}

// A time of the server's clock that no bonus of `uid` has yet: the reason's
// key must name one history row, so two bonuses within a millisecond are a
// millisecond apart.
std::string freeTime(store::WriteTransaction& transaction, std::int64_t uid) {
  std::string time = serverTime();
  while (store::firstInteger(transaction, manage_sql::kBonusTimeTaken, {uid, time, uid, time})) {
    time = later(time);
  }
  return time;
}

}  // namespace

void giveBonus(web::Context& c, store::Database& db) {
  const auth::SessionUser* caller = auth::requireAdmin(c);
  if (!caller) return;
  // Only the person, points and reason are taken from the client; the time and the giver are set
  // by the server.
  BonusReason form;
  if (!decodeForm(c, form, {"uid", "points", "reason"})) return;
  if (form.points == 0 || !pointsAllowed(form.points)) {
    return answerRefusal(
        c, Refusal::ofField("points", "Give a whole number of points, not 0, from -1,000,000 to 1,000,000."));
  }
  const TextCheck reason = checkShortText(form.reason, kMostReasonCharacters);
  if (!reason.ok()) return answerRefusal(c, Refusal::ofField("reason", reason.problem));
  std::string time;
  const bool given = writeUnlessRefused(c, db, [&](store::WriteTransaction& transaction) -> RefusalAnswer {
    if (!isActiveAdmin(transaction, caller->uid)) return refusingWith(403);
    if (!personExists(transaction, form.uid))
      return refusing(Refusal::ofField("uid", "Choose who it is for."));
    // Found in the same transaction as the two inserts, which must both use this very text, since
    // it is what links the reason to its points.
    time = freeTime(transaction, form.uid);
    transaction.execute(manage_sql::kInsertBonus, {form.uid, time, form.points});
    transaction.execute(manage_sql::kInsertBonusReason, {form.uid, time, reason.text, caller->uid});
    store::writeAudit(
        transaction,
        {.actor = caller->uid,
         .action = form.points > 0 ? "bonus.give" : "penalty.give",
         .subject = fmt::format("user {}", form.uid),
         .detail = detailOf({{"points", form.points}, {"reason", reason.text}, {"time", time}})});
    transaction.commit();
    return {};
  });
  if (!given) return;
  web::Reply(
      c, 200,
      BonusReason{
          .uid = form.uid, .time = time, .points = form.points, .reason = reason.text, .giver = caller->uid});
}

void getBonusReasons(web::Context& c, store::Database& db) {
  if (!auth::requireUser(c)) return;
  // An undone bonus has its reversal at the same uid, taskid 0 and time:
  // the reason goes with the row recorded first, the bonus itself, and is
  // listed once.
  static constexpr ListSource kReasonPages{
      .columns =
          "bonus_reasons.uid, bonus_reasons.time, history.pointsGained, bonus_reasons.reason, "
          "bonus_reasons.giver",
      .from =
          "bonus_reasons JOIN history ON history.rowid = (SELECT bonus.rowid FROM history AS bonus "
          "WHERE bonus.uid = bonus_reasons.uid AND bonus.time = bonus_reasons.time AND bonus.taskid = 0 "
          "ORDER BY bonus.rowid LIMIT 1)",
      .key = "bonus_reasons.rowid",
      .orderTime = "bonus_reasons.time",
      .person = "bonus_reasons.uid",
      .time = "bonus_reasons.time"};
  // The columns above are listed in the order of BonusReason's fields, with the bonus's
  // pointsGained in the place of `points`.
  answerList<BonusReasonList>(c, db, kReasonPages);
}

}  // namespace tally::api
