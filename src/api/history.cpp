#include "api/history.hpp"

#include "api/steps.hpp"
#include "web/json_exchange.hpp"

namespace tally::api {

void getHistory(web::Context& c, store::Database& db) {
  store::Rows rows = db.Query("SELECT * FROM history");
  auto history = readAll<historyData>(c, rows);
  if (!history) return;
  web::Reply(c, 200, historyArray{std::move(*history)});
}

void completeTask(web::Context& c, store::Database& db, Sessions& sessions) {
  const std::optional<SessionUser> caller = requireUser(c, sessions);
  if (!caller) return;
  historyData posted;
  if (!web::Decode(c, posted)) {
    web::Reply(c, 400, posted);
    return;
  }
  // A parent records for a child; everyone else only for themselves.
  if (posted.UID != caller->UID && caller->Role != kAdminRole) {
    answerWithoutBody(c, 403);
    return;
  }
  if (!executeOr304(c, db, "INSERT INTO history (uid, taskid, time, pointsGained) VALUES (?, ?, ?, ?)",
                    {posted.UID, posted.TID, posted.Time, posted.PointsGained})) {
    return;
  }
  web::Reply(c, 200, posted);
}

}  // namespace tally::api
