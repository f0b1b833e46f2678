#include "routes/ledger_routes.hpp"

#include "api/account/login.hpp"
#include "api/common/store_failure.hpp"
#include "api/history/history.hpp"
#include "api/history/history_stream.hpp"
#include "api/history/undo.hpp"
#include "api/manage/activities.hpp"
#include "api/manage/users.hpp"
#include "api/ops/export_route.hpp"
#include "api/ops/health.hpp"
#include "api/ops/metrics_route.hpp"
#include "api/totals/leaderboard.hpp"
#include "api/totals/series.hpp"
#include "routes/cached_reads.hpp"

namespace tally::routes {

void addLedgerRoutes(web::Router& router, const Services& services, const RouteKinds& kinds) {
  using web::Context;
  using web::Work;
  const api::Auth auth = authOf(services);
  const auth::CookiePolicy cookies = services.cookies;
  auth::Sessions* const sessions = &services.sessions;
  store::Database& db = services.db;
  // Every route that looks at who is calling goes behind the session step,
  // reads as well as writes, so that a user who only looks is not logged out
  // for idling. Login and logout read the cookie themselves: they end
  // sessions rather than use them.
  const WithSession withSession{services.sessions};
  // The routes beside the core ones (login, users, tasks, history) answer a
  // failure of the store as web/router.hpp says.
  const web::RouteOptions& read = kinds.read;
  const web::RouteOptions& write = kinds.write;
  const CachedReads cached{services};

  router.add(
      "POST", "/login", "api::login", [auth, &db](Context& c) { api::login(c, db, auth); }, kinds.login);
  router.add("POST", "/completeTask", "api::completeTask",
             withSession([&db](Context& c) { api::completeTask(c, db); }), write);
  router.add("POST", "/undoCompletion", "api::undoCompletion",
             api::answeringStoreFailures(withSession([&db](Context& c) { api::undoCompletion(c, db); })),
             write);
  router.add("POST", "/addTask", "api::addTask", withSession([&db](Context& c) { api::addTask(c, db); }),
             write);
  // Activities alone: a completion leaves it as it was.
  router.add("GET", "/getTasks", "api::getTasks",
             withSession(cached({.path = "/getTasks", .tables = {"activities"}, .tagAlways = false},
                                [&db](Context& c) { api::getTasks(c, db); })),
             read);
  web::RouteOptions history = read;
  history.streams = true;
  web::Turns* const historyStreams = &services.historyStreams;
  history.turns = [historyStreams](const http::Request& r) -> web::Turns* {
    return api::asksWholeHistory(r.query) ? historyStreams : nullptr;
  };
  // The whole history is read in batches far longer than an attempt in
  // place may step (base::kRowsWithoutWaiting): tried there, it would give
  // up on any history but a new one's, after reading for nothing.
  history.inPlaceFor = [](const http::Request& r) { return !api::asksWholeHistory(r.query); };
  router.add("GET", "/getHistory", "api::getHistory",
             withSession([&db](Context& c) { api::getHistory(c, db); }), history);
  // Ending a session deletes its row: a write, so on a worker.
  router.add("POST", "/logout", "api::logout", api::answeringStoreFailures([sessions, cookies](Context& c) {
               api::logout(c, *sessions, cookies);
             }),
             Work::blocking);
  router.add(
      "GET", "/getUsers", "api::getUsers",
      withSession(cached(
          {.path = "/getUsers", .tables = {"users"}, .audience = web::Audience::byRole, .tagAlways = false},
          [&db](Context& c) { api::getUsers(c, db); })),
      read);
  router.add("GET", "/getLeaderboard", "api::getLeaderboard",
             api::answeringStoreFailures(withSession([&db](Context& c) { api::getLeaderboard(c, db); })),
             read);
  router.add("GET", "/getSeries", "api::getSeries",
             api::answeringStoreFailures(withSession([&db](Context& c) { api::getSeries(c, db); })), read);
  // A use reads the session's row: a read like the others.
  router.add("GET", "/getSession", "api::getSession",
             api::answeringStoreFailures(withSession(api::getSession)), read);
  // The whole database in one reply: on a worker, never tried in place.
  web::RouteOptions exported;
  exported.work = Work::blocking;
  exported.streams = true;
  router.add("GET", "/export", "api::exportData",
             api::answeringStoreFailures(withSession([&db](Context& c) { api::exportData(c, db); })),
             exported);

  // For monitors: no session, and the health check writes no line per call.
  api::HealthCheck* const check = &services.health;
  router.add(
      "GET", "/healthz", "api::getHealth", [check](Context& c) { api::getHealth(c, *check); }, kinds.health);
  const api::MetricsAccess* const scrapers = &services.metricsAccess;
  const metrics::Registry* const registry = &services.registry;
  router.add(
      "GET", "/metrics", "api::getMetrics",
      [scrapers, registry](Context& c) { api::getMetrics(c, *scrapers, *registry); }, Work::immediate);
}

}  // namespace tally::routes
