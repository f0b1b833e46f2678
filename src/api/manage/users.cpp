/*
 * Lists the users from the database and names the caller from their session alone; both handlers
 * leave the 401 to requireUser and return at once when it gives no user.
 */
#include "api/manage/users.hpp"

#include "ledger/sql.hpp"

#include "api/common/steps.hpp"
#include "auth/session_step.hpp"
#include "web/json_exchange.hpp"

#include <optional>

namespace tally::api {

void getUsers(web::Context& c, store::Database& db) {
  if (!auth::requireUser(c)) return;
  store::Rows rows = db.query(ledger::ledger_sql::kUsersByUid);
  replyWithAll<ledger::UserList>(c, rows);
}

void getSession(web::Context& c) {
  const auth::SessionUser* const user = auth::requireUser(c);
  if (!user) return;
  web::Reply(c, 200, ledger::User{user->uid, user->name, user->role});
}

}  // namespace tally::api
