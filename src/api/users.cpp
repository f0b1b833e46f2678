#include "api/users.hpp"

#include "api/steps.hpp"
#include "web/json_exchange.hpp"

namespace tally::api {

void getUsers(web::Context& c, store::Database& db, Sessions& sessions) {
  if (!requireUser(c, sessions)) return;
  store::Rows rows = db.Query("SELECT uid, name, role FROM users ORDER BY uid");
  auto users = readAll<userData>(c, rows);
  if (!users) return;
  web::Reply(c, 200, userArray{std::move(*users)});
}

}  // namespace tally::api
