/*
 * Lists the stored activities for getTasks and lets an admin add one through addTask, which sends
 * a task it refuses back with status 400.
 */
#include "api/manage/activities.hpp"

#include "api/common/activity_state.hpp"
#include "api/common/sql.hpp"
#include "api/common/steps.hpp"
#include "api/manage/sql.hpp"
#include "auth/session_step.hpp"
#include "web/json_exchange.hpp"

namespace tally::api {

void getTasks(web::Context& c, store::Database& db) {
  store::Rows rows = db.query(manage_sql::kTasks);
  replyWithAll<ledger::ActivityList>(c, rows);
}

void addTask(web::Context& c, store::Database& db) {
  if (!auth::requireAdmin(c)) return;
  ledger::Activity posted;
  if (!web::Decode(c, posted)) {
    web::Reply(c, 400, posted);
    return;
  }
  if (!pointsAllowed(posted.points)) {
    refusePoints(c);
    web::Reply(c, 400, posted);
    return;
  }
  // A failed insert has its 304 by the time this gives false, so the handler must end here without
  // a second reply.
  if (!executeOr304(c, db, manage_sql::kInsertActivity, {posted.name, posted.points})) {
    return;
  }
  web::Reply(c, 200, posted);
}

}  // namespace tally::api
