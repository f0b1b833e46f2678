/*
 * Both handlers stop at once when auth::requireUser gives no user, so the list is queried, or the
 * session's own fields copied out, only for a signed-in caller.
 */
#include "api/users.hpp"

#include "api/steps.hpp"
#include "auth/session_step.hpp"
#include "web/json_exchange.hpp"

#include <optional>

namespace tally::api {

void getUsers(web::Context& c, store::Database& db) {
  if (!auth::requireUser(c)) return;
  store::Rows rows = db.Query("SELECT uid, name, role FROM users ORDER BY uid");
  replyWithAll<userArray>(c, rows);
}

void getSession(web::Context& c) {
  const auth::SessionUser* const user = auth::requireUser(c);
  if (!user) return;
  web::Reply(c, 200, userData{user->UID, user->Name, user->Role});
}

}  // namespace tally::api
