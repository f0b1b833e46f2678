/*
 * Answers the requests that list and add activities, and looks up one activity's points or
 * retirement for other code. Adding goes through the admin check, decoding, the range check and
 * the insert in that order, and stops at the first that refuses. The lookups throw store::Error
 * when stepping fails, so an empty result means that no row matched.
 */
#include "api/activities.hpp"

#include "api/manage_rules.hpp"
#include "api/schema_gate.hpp"
#include "api/steps.hpp"
#include "auth/session_step.hpp"
#include "store/query.hpp"
#include "web/json_exchange.hpp"

#include <fmt/format.h>

namespace tally::api {

void getTasks(web::Context& c, store::Database& db) {
  store::Rows rows = db.Query("SELECT * FROM activities");
  replyWithAll<taskArray>(c, rows);
}

void addTask(web::Context& c, store::Database& db) {
  if (!auth::requireAdmin(c)) return;
  task posted;
  if (!web::Decode(c, posted)) {
    web::Reply(c, 400, posted);
    return;
  }
  // The range includes both ends. refusePoints only records the error, so the 400 has to be sent
  // here.
  if (!pointsAllowed(posted.Points)) {
    refusePoints(c);
    web::Reply(c, 400, posted);
    return;
  }
  // When this is false the 304 is already answered, so a second reply must not follow.
  if (!executeOr304(c, db, "INSERT INTO activities (name, points) VALUES (?,?)",
                    {posted.Name, posted.Points})) {
    return;
  }
  web::Reply(c, 200, posted);
}

bool pointsAllowed(std::int64_t points) noexcept { return points >= -kMostPoints && points <= kMostPoints; }

void refusePoints(web::Context& c) {
  c.recordError({fmt::format("points outside -{0}..{0}", kMostPoints), {}, false});
}

std::optional<std::int64_t> activityPoints(store::Database& db, std::int64_t tid) {
  const store::Argument arguments[] = {tid};
  store::Rows rows = store::Query(db, "SELECT points FROM activities WHERE id = ?", arguments);
  if (!rows.Next()) {
    // Next() is false at the end of the rows and on a failure alike; without this check a failed
    // read would pass for an unknown activity.
    if (const store::Error* failed = rows.Err()) throw *failed;
    return std::nullopt;
  }
  std::int64_t points = 0;
  rows.Scan(points);
  return points;
}

bool activityRetired(store::Database& db, std::int64_t tid) {
  // A file below kManageSchema counts every activity as not retired, without running the query.
  if (!hasSchema(db, kManageSchema)) return false;
  const store::Argument arguments[] = {tid};
  store::Rows rows =
      store::Query(db, "SELECT 1 FROM activity_settings WHERE activity_id = ? AND retired = 1", arguments);
  const bool retired = rows.Next();
  if (const store::Error* failed = rows.Err()) throw *failed;
  return retired;
}

}  // namespace tally::api
