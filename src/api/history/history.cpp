#include "api/history/history.hpp"
#include "store/schema_versions.hpp"

#include "api/common/activity_state.hpp"
#include "api/common/people_state.hpp"
#include "api/common/refusals.hpp"
#include "api/common/schema_gate.hpp"
#include "api/common/state_change.hpp"
#include "api/common/steps.hpp"
#include "api/history/history_page.hpp"
#include "api/history/history_stream.hpp"
#include "api/history/posted_completion.hpp"
#include "api/history/recorders.hpp"
#include "api/history/sql.hpp"
#include "auth/session_step.hpp"
#include "base/iso_time.hpp"
#include "ledger/history_filter.hpp"
#include "store/query.hpp"
#include "store/write_transaction.hpp"
#include "web/json_exchange.hpp"

#include <fmt/format.h>

#include <string>
#include <vector>

namespace tally::api {

namespace {

// Whether a member may record `posted` at once: it gains exactly the points
// of its activity, the activity is not retired, and it is not one whose
// completions wait for an admin's approval (those come as claims). Answers
// 403 when not, 409 "retired" for a retired one, and 304 when the activity
// cannot be read.
bool memberMayRecord(web::Context& c, store::Database& db, const ledger::Completion& posted) {
  std::optional<ActivityState> activity;
  try {
    activity = activityForDone(db, posted.tid);
  } catch (const store::Error& e) {
    c.recordError({e.what(), {}, true});
    web::answerWithoutBody(c, 304);
    return false;
  }
  const bool theirPoints = activity && activity->points == posted.pointsGained;
  if (theirPoints && activity->retired) {
    refuseState(c, 409, "retired", "This activity is retired: it can no longer be done.");
    return false;
  }
  if (theirPoints && !activity->needsApproval) return true;
  web::answerWithoutBody(c, 403);
  return false;
}

// What is wrong with the time of `posting` for its caller, as a sentence;
// empty when nothing is. An admin records what was done earlier (not what
// is still to come); a person's own completion is what they just did. An
// empty time stays allowed, as it always was: such a row counts in no
// period, week or chart, only in the totals.
std::string timeProblem(const PostedCompletion& posting, base::Instant now) {
  const std::string& time = posting.row.time;
  if (time.empty()) return {};
  const std::optional<base::Instant> instant = base::parseInstant(time);
  if (!instant) return "Give the time as an ISO date and time, such as 2026-12-21T08:00:00.000Z.";
  const bool ahead = *instant > now + kCompletionClockSkew;
  const auto minutes = kCompletionClockSkew.count();
  if (posting.byAdmin()) {
    if (!ahead) return {};
    return fmt::format("A completion cannot be recorded more than {} minutes ahead of the server's clock.",
                       minutes);
  }
  if (ahead || *instant < now - kCompletionClockSkew) {
    return fmt::format(
        "Your own completion is recorded as done now, and this time is more than {} minutes from the "
        "server's "
        "clock: is this device's clock right?",
        minutes);
  }
  return {};
}

// Stores an admin's completion for someone else, in one transaction with
// the check that the person exists (else the row would wait for the next
// person added, who would inherit it) and, on a file that has them, the
// note of who recorded it. Answers the refusal or 304 and gives false.
bool storeForSomeoneElse(web::Context& c, store::Database& db, const PostedCompletion& posting) {
  const ledger::Completion& posted = posting.row;
  try {
    // Read before the transaction: a fresh read of the version takes a turn
    // of its own, which the transaction's would hold up.
    const bool noteIt = hasSchema(db, store::kRecordersVersion);
    return writeUnlessRefused(c, db, [&](store::WriteTransaction& transaction) -> RefusalAnswer {
      if (!personExists(transaction, posted.uid)) {
        return [uid = posted.uid](web::Context& r) {
          r.recordError({"completion: no user has uid " + std::to_string(uid), {}, false});
          refuseField(r, "uid", "Choose who it is for.");
        };
      }
      transaction.execute(history_sql::kInsertCompletion,
                          {posted.uid, posted.tid, posted.time, posted.pointsGained});
      if (noteIt) noteRecorder(transaction, posted, posting.caller->uid);
      transaction.commit();
      return {};
    });
  } catch (const store::Error& e) {
    answerNotStored(c, e);
    return false;
  }
}

}  // namespace

void getHistory(web::Context& c, store::Database& db) {
  const std::optional<ledger::HistoryFilter> filter = ledger::parseHistoryFilter(c.request.query);
  const ledger::ParsedHistoryPage paged = ledger::parseHistoryPage(c.request.query);
  if (!filter || !paged.ok) {
    web::answerWithoutBody(c, 400);
    return;
  }
  if (paged.page) {
    answerHistoryPage(c, db, *filter, *paged.page);
    return;
  }
  if (filter->empty()) {
    answerWholeHistory(c, db);
    return;
  }
  answerChosenHistory(c, db, *filter);
}

void completeTask(web::Context& c, store::Database& db, const base::WallClock& now) {
  std::optional<PostedCompletion> posting = readPostedCompletion(c);
  if (!posting) return;
  const ledger::Completion& posted = posting->row;
  // A parent records for a child, and any amount (a bonus, a penalty);
  // everyone else only for themselves, and the activity's own points.
  if (posting->byAdmin() && !pointsAllowed(posted.pointsGained)) {
    refusePoints(c);
    web::Reply(c, 400, posted);
    return;
  }
  if (const std::string problem = timeProblem(*posting, std::chrono::floor<std::chrono::milliseconds>(now()));
      !problem.empty()) {
    c.recordError({"completion: " + problem, {}, false});
    refuseField(c, "time", problem);
    return;
  }
  if (!posting->byAdmin() && !memberMayRecord(c, db, posted)) return;
  if (posted.uid != posting->caller->uid) {
    if (!storeForSomeoneElse(c, db, *posting)) return;
  } else if (!executeOr304(c, db, history_sql::kInsertCompletion,
                           {posted.uid, posted.tid, posted.time, posted.pointsGained})) {
    return;
  }
  web::Reply(c, 200, posted);
}

}  // namespace tally::api
