#include "api/activities.hpp"

#include "api/steps.hpp"
#include "web/json_exchange.hpp"

namespace tally::api {

void getTasks(web::Context& c, store::Database& db) {
  store::Rows rows = db.Query("SELECT * FROM activities");
  auto tasks = readAll<task>(c, rows);
  if (!tasks) return;
  web::Reply(c, 200, taskArray{std::move(*tasks)});
}

void addTask(web::Context& c, store::Database& db, Sessions& sessions) {
  if (!requireUser(c, sessions)) return;
  task posted;
  if (!web::Decode(c, posted)) {
    web::Reply(c, 400, posted);
    return;
  }
  if (!executeOr304(c, db, "INSERT INTO activities (name, points) VALUES (?,?)", {posted.Name, posted.Points})) {
    return;
  }
  web::Reply(c, 200, posted);
}

}  // namespace tally::api
