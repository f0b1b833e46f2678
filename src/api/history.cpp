#include "api/history.hpp"

#include "api/activities.hpp"
#include "api/claims.hpp"
#include "api/history_filter.hpp"
#include "api/posted_completion.hpp"
#include "api/history_page.hpp"
#include "api/history_stream.hpp"
#include "api/steps.hpp"
#include "auth/session_step.hpp"
#include "web/empty_reply.hpp"
#include "web/json_exchange.hpp"

#include <string>
#include <vector>

namespace tally::api {

namespace {

// Whether a member may record `posted` at once: it gains exactly the points
// of its activity, and the activity is not one whose completions wait for
// an admin's approval (those come as claims). Answers 403 when not, or when
// the activity is unknown; 304 when the activity cannot be read.
bool memberMayRecord(web::Context& c, store::Database& db, const historyData& posted) {
  std::optional<std::int64_t> points;
  bool waitsForApproval = false;
  try {
    points = activityPoints(db, posted.TID);
    waitsForApproval = points && completionNeedsApproval(db, posted.TID);
  } catch (const store::Error& e) {
    c.recordError({e.what(), {}, true});
    web::answerWithoutBody(c, 304);
    return false;
  }
  if (points && *points == posted.PointsGained && !waitsForApproval) return true;
  web::answerWithoutBody(c, 403);
  return false;
}

}  // namespace

void getHistory(web::Context& c, store::Database& db) {
  const std::optional<HistoryFilter> filter = parseHistoryFilter(c.request.query);
  const ParsedHistoryPage paged = parseHistoryPage(c.request.query);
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

void completeTask(web::Context& c, store::Database& db) {
  std::optional<PostedCompletion> posting = readPostedCompletion(c);
  if (!posting) return;
  const historyData& posted = posting->row;
  // A parent records for a child, and any amount (a bonus, a penalty);
  // everyone else only for themselves, and the activity's own points.
  if (posting->byAdmin() && !pointsAllowed(posted.PointsGained)) {
    refusePoints(c);
    web::Reply(c, 400, posted);
    return;
  }
  if (!posting->byAdmin() && !memberMayRecord(c, db, posted)) return;
  if (!executeOr304(c, db, "INSERT INTO history (uid, taskid, time, pointsGained) VALUES (?, ?, ?, ?)",
                    {posted.UID, posted.TID, posted.Time, posted.PointsGained})) {
    return;
  }
  web::Reply(c, 200, posted);
}

}  // namespace tally::api
