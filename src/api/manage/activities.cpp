#include "api/manage/activities.hpp"
#include "store/schema_versions.hpp"

#include "api/common/manage_rules.hpp"
#include "api/common/schema_gate.hpp"
#include "api/common/steps.hpp"
#include "api/common/sql.hpp"
#include "api/manage/sql.hpp"
#include "auth/session_step.hpp"
#include "store/query.hpp"
#include "web/json_exchange.hpp"

#include <fmt/format.h>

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
  if (!executeOr304(c, db, manage_sql::kInsertActivity, {posted.name, posted.points})) {
    return;
  }
  web::Reply(c, 200, posted);
}

bool pointsAllowed(std::int64_t points) noexcept { return points >= -ledger::kMostPoints && points <= ledger::kMostPoints; }

void refusePoints(web::Context& c) {
  c.recordError({fmt::format("points outside -{0}..{0}", ledger::kMostPoints), {}, false});
}

std::optional<std::int64_t> activityPoints(store::Database& db, std::int64_t tid) {
  const store::Argument arguments[] = {tid};
  store::Rows rows = store::query(db, common_sql::kActivityPoints, arguments);
  if (!rows.next()) {
    if (const store::Error* failed = rows.error()) throw *failed;
    return std::nullopt;
  }
  std::int64_t points = 0;
  rows.scan(points);
  return points;
}

bool activityRetired(store::Database& db, std::int64_t tid) {
  if (!hasSchema(db, store::kManagementVersion)) return false;
  const store::Argument arguments[] = {tid};
  store::Rows rows = store::query(db, manage_sql::kActivityIsRetired, arguments);
  const bool retired = rows.next();
  if (const store::Error* failed = rows.error()) throw *failed;
  return retired;
}

}  // namespace tally::api
