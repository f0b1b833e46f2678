/*
 * Registers the management routes by nesting handlers in wrappers. From the outside in, a
 * `managed` request meets the store-failure step, the session step, the schema gate, then the
 * cache where the route has one, and last the handler. That order matters for a cached read by
 * role, whose key is made from the caller the session step has found. The sign-in link routes skip
 * the session step, as their callers need not be signed in.
 */
#include "routes/manage_routes.hpp"
#include "store/schema_versions.hpp"

#include "api/account/own_account.hpp"
#include "api/account/sign_in_links.hpp"
#include "api/common/schema_gate.hpp"
#include "api/common/store_failure.hpp"
#include "api/manage/activity_admin.hpp"
#include "api/manage/audit_log.hpp"
#include "api/manage/bonuses.hpp"
#include "api/manage/household.hpp"
#include "api/manage/people.hpp"
#include "api/manage/suggestions.hpp"
#include "api/totals/periods.hpp"
#include "auth/session_step.hpp"
#include "routes/cached_reads.hpp"

#include <utility>

namespace tally::routes {

void addManageRoutes(web::Router& router, const Services& services, const RouteKinds& kinds) {
  using web::Context;
  // `auth`, `cookies`, `cost` and `people` are locals, so handlers capture them by value; by
  // reference they would dangle once this function returns. `[&db]` is different: `db` is itself a
  // reference, so the capture names the Database behind `services`, not a local.
  const api::Auth auth = authOf(services);
  const auth::CookiePolicy cookies = services.cookies;
  auth::Sessions* const sessions = &services.sessions;
  store::Database& db = services.db;
  const auth::PasswordCost cost = services.newPasswords;
  const api::PeopleAccess people{services.sessions, cost};
  // The store-failure step is outermost so that it covers the session step and the schema check
  // too, not only the handler.
  const auto managed = [sessions, &db](web::Handler handler) {
    return api::answeringStoreFailures(
        auth::behindSession(*sessions, api::needsSchema(db, store::kManagementVersion, std::move(handler))));
  };
  // Has no schema gate: a route that needs another version than kManagementVersion puts its own
  // api::needsSchema inside.
  const auto withSession = [sessions](web::Handler handler) {
    return api::answeringStoreFailures(auth::behindSession(*sessions, std::move(handler)));
  };
  const web::RouteOptions& read = kinds.read;
  const web::RouteOptions& write = kinds.write;
  const web::RouteOptions& hashing = kinds.hashing;
  const CachedReads cached{services};

  const auto add = [&router](const char* method, const char* path, const char* name, web::Handler handler,
                             const web::RouteOptions& options) {
    router.add(method, path, name, std::move(handler), options);
  };

  // The same for everyone: retired ones are asked for in the query.
  add("GET", "/getActivities", "api::getActivities",
      managed(cached({.path = "/getActivities", .tables = {"activities", "activity_settings"}},
                     [&db](Context& c) { api::getActivities(c, db); })),
      read);
  add("POST", "/createTask", "api::createTask", managed([&db](Context& c) { api::createTask(c, db); }),
      write);
  add("POST", "/editTask", "api::editTask", managed([&db](Context& c) { api::editTask(c, db); }), write);
  add("POST", "/retireTask", "api::retireTask", managed([&db](Context& c) { api::retireTask(c, db); }),
      write);
  add("POST", "/moveTask", "api::moveTask", managed([&db](Context& c) { api::moveTask(c, db); }), write);
  add("POST", "/suggestTask", "api::suggestTask", managed([&db](Context& c) { api::suggestTask(c, db); }),
      write);
  add("GET", "/getSuggestions", "api::getSuggestions",
      managed([&db](Context& c) { api::getSuggestions(c, db); }), read);
  add("POST", "/answerSuggestion", "api::answerSuggestion",
      managed([&db](Context& c) { api::answerSuggestion(c, db); }), write);

  // Callers of one role share a reply, so what getPeople writes may depend on the role but not on
  // the person; otherwise one person's reply would be given to another.
  add("GET", "/getPeople", "api::getPeople",
      managed(cached(
          {.path = "/getPeople", .tables = {"users", "person_settings"}, .audience = web::Audience::byRole},
          [&db](Context& c) { api::getPeople(c, db); })),
      read);
  // `people` carries the password cost, and the route runs as `hashing` rather than `write` to
  // stay within the lane that bounds such work. resetPassword does the same.
  add("POST", "/addPerson", "api::addPerson",
      managed([people, &db](Context& c) { api::addPerson(c, db, people); }), hashing);
  add("POST", "/renamePerson", "api::renamePerson",
      managed([people, &db](Context& c) { api::renamePerson(c, db, people); }), write);
  add("POST", "/setRole", "api::setRole", managed([people, &db](Context& c) { api::setRole(c, db, people); }),
      write);
  add("POST", "/resetPassword", "api::resetPassword",
      managed([people, &db](Context& c) { api::resetPassword(c, db, people); }), hashing);
  add("POST", "/setPersonActive", "api::setPersonActive",
      managed([people, &db](Context& c) { api::setPersonActive(c, db, people); }), write);
  add("POST", "/removePerson", "api::removePerson",
      managed([people, &db](Context& c) { api::removePerson(c, db, people); }), write);
  // No session step, and kinds.login rather than kinds.hashing: the latter admits only signed-in
  // callers and would answer 401 to someone using a link to get in.
  add("POST", "/redeemSignInLink", "api::redeemSignInLink",
      api::answeringStoreFailures(
          [auth, cost, &db](Context& c) { api::redeemSignInLink(c, db, auth, cost); }),
      kinds.login);
  // Runs as a read despite the POST: the handler may be tried on the I/O thread and run again on a
  // worker, so it must keep to what can be done twice.
  add("POST", "/readSignInLink", "api::readSignInLink",
      api::answeringStoreFailures([&db](Context& c) { api::readSignInLink(c, db); }), read);

  add("POST", "/giveBonus", "api::giveBonus", managed([&db](Context& c) { api::giveBonus(c, db); }), write);
  add("GET", "/getBonusReasons", "api::getBonusReasons",
      managed([&db](Context& c) { api::getBonusReasons(c, db); }), read);

  // The household's calendar: read on a file of any version (the defaults
  // below version 8), changed only from version 8 on.
  add("GET", "/getHousehold", "api::getHousehold",
      withSession([&db](Context& c) { api::getHousehold(c, db); }), read);
  add("POST", "/updateHousehold", "api::updateHousehold",
      withSession(
          api::needsSchema(db, store::kHouseholdVersion, [&db](Context& c) { api::updateHousehold(c, db); })),
      write);
  const base::WallClock now = services.now;
  add("GET", "/getPeriods", "api::getPeriods",
      withSession([&db, now](Context& c) { api::getPeriods(c, db, now); }), read);

  // Sets a new password for someone signed in, so it takes the hashing kind, on the login lane.
  // Its gate is the audit log's version, not the management one.
  add("POST", "/changePassword", "api::changePassword",
      withSession(
          api::needsSchema(db, store::kAuditLogVersion,
                           [auth, cost, &db](Context& c) { api::changePassword(c, db, auth, cost); })),
      hashing);
  // The handler keeps a copy of the pointer to the sessions. This route and the two that end
  // sessions have no schema gate, so the file's version does not close them.
  add("GET", "/getMySessions", "api::getMySessions",
      withSession([sessions](Context& c) { api::getMySessions(c, *sessions); }), read);
  add("POST", "/endSession", "api::endSession",
      withSession([sessions](Context& c) { api::endSession(c, *sessions); }), write);
  add("POST", "/endAllSessions", "api::endAllSessions",
      withSession([sessions, cookies](Context& c) { api::endAllSessions(c, *sessions, cookies); }), write);
  add("GET", "/getAuditLog", "api::getAuditLog",
      withSession(
          api::needsSchema(db, store::kAuditLogVersion, [&db](Context& c) { api::getAuditLog(c, db); })),
      read);
}

}  // namespace tally::routes
