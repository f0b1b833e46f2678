// Start-up and the route table of the Tally service.

#include "api/activities.hpp"
#include "api/activity_admin.hpp"
#include "api/api_document.hpp"
#include "api/audit_log.hpp"
#include "api/bonuses.hpp"
#include "api/export_route.hpp"
#include "api/health.hpp"
#include "api/manage_rules.hpp"
#include "api/own_account.hpp"
#include "api/people.hpp"
#include "api/schema_gate.hpp"
#include "api/sign_in_links.hpp"
#include "api/suggestions.hpp"
#include "api/history.hpp"
#include "api/history_stream.hpp"
#include "api/leaderboard.hpp"
#include "api/login.hpp"
#include "api/metrics_route.hpp"
#include "api/reward_routes.hpp"
#include "api/series.hpp"
#include "api/settings.hpp"
#include "api/undo.hpp"
#include "api/users.hpp"
#include "auth/cookies.hpp"
#include "auth/login_devices.hpp"
#include "auth/login_limiter.hpp"
#include "auth/passwords.hpp"
#include "auth/session_step.hpp"
#include "auth/sessions.hpp"
#include "metrics/process.hpp"
#include "metrics/registry.hpp"
#include "server/connection_limits.hpp"
#include "server/idle_memory.hpp"
#include "server/server.hpp"
#include "server/settings.hpp"
#include "store/database.hpp"
#include "store/database_path.hpp"
#include "store/error.hpp"
#include "store/schema.hpp"
#include "store/store_metrics.hpp"
#include "web/fallback.hpp"
#include "web/files/file_paths.hpp"
#include "web/files/fixed_document.hpp"
#include "web/files/page.hpp"
#include "web/files/static_files.hpp"
#include "web/files/templates.hpp"
#include "web/json_exchange.hpp"
#include "web/middleware/line_writer.hpp"
#include "web/middleware/logger.hpp"
#include "web/middleware/private_replies.hpp"
#include "web/middleware/recovery.hpp"
#include "web/middleware/request_metrics.hpp"
#include "web/mode.hpp"
#include "web/router.hpp"

#include <sys/resource.h>

#include <csignal>

#include <cstdio>
#include <exception>
#include <filesystem>
#include <memory>
#include <string>

#include <fmt/format.h>

namespace {

using namespace tally;

// The threads of the password checks, apart from the shared workers.
constexpr const char* kLoginLane = "login";
// The health check's thread, so that busy workers never make it fail, and a
// flood of checks never takes the workers.
constexpr const char* kHealthLane = "health";
constexpr std::size_t kHealthQueue = 16;

#ifndef TALLY_BUILD_VERSION
#define TALLY_BUILD_VERSION "unknown"
#endif

// Idle keep-alive connections each hold a descriptor; the soft limit is often
// far below what the system allows. Gives the limit in force.
std::size_t raiseOpenFileLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 1024;
  if (limit.rlim_cur < limit.rlim_max) {
    const rlim_t wanted = limit.rlim_max;
    limit.rlim_cur = wanted;
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) ::getrlimit(RLIMIT_NOFILE, &limit);
  }
  return limit.rlim_cur == RLIM_INFINITY ? std::size_t{1} << 20 : static_cast<std::size_t>(limit.rlim_cur);
}

// The cap on connections must leave descriptors for everything else: above
// what the limit allows, the cap is lowered, and said so.
void fitConnectionsToDescriptors(web::ServerOptions& server, std::size_t descriptorLimit) {
  const std::size_t fitting = web::connectionsWithin(descriptorLimit);
  if (server.maxConnections <= fitting) return;
  std::fputs(fmt::format("tally: {} connections at most (TALLY_MAX_CONNECTIONS is {}): the limit of {} open files "
                         "leaves room for no more\n",
                         fitting, server.maxConnections, descriptorLimit)
                 .c_str(),
             stderr);
  server.maxConnections = fitting;
}

void printStartWarnings() {
  web::debugPrint(
      "[WARNING] Creating an Engine instance with the Logger and Recovery middleware already attached.\n\n");
  web::debugPrint(
      "[WARNING] Running in \"debug\" mode: every route is listed and the page templates are read again for "
      "each page request.\n - switch to \"release\" mode in production:\texport TALLY_MODE=release\n\n");
}

void printTemplates(const web::TemplateSet& templates) {
  const auto names = templates.names();
  std::string lines;
  for (const std::string& name : names) lines += fmt::format("\t- {}\n", name);
  web::debugPrint(fmt::format("Loaded HTML Templates ({}): \n{}\n", names.size(), lines));
}

void printProxyWarning(const web::TrustedProxies& trusted) {
  if (trusted.empty()) {
    web::debugPrint(
        "[WARNING] No proxy is trusted: the log shows each connection's own address and ignores "
        "X-Forwarded-For and X-Real-IP.\n - set TALLY_TRUSTED_PROXIES to your proxies' addresses to log the "
        "clients they forward.\n\n");
  } else {
    web::debugPrint(fmt::format(
        "[WARNING] X-Forwarded-For and X-Real-IP are believed only from these proxies: {}\n\n", trusted.text()));
  }
}

void printError(const std::string& message) {
  const std::string line = fmt::format("{}[ERROR] {}\n", web::debugMode() ? "[TALLY-debug] " : "", message);
  std::fputs(line.c_str(), stderr);
}

// Reads the file's schema version before serving. A file newer than this
// program stops it (its routes could misread tables they do not know); an
// older one is served as far as its tables go, with one warning in every
// mode. A missing or unreadable file is left to the first request, as ever.
bool schemaAllowsStart(store::Database& db, const std::string& path) {
  if (!std::filesystem::exists(path)) return true;
  int found = 0;
  try {
    found = db.refreshSchemaVersion();
  } catch (const store::Error& e) {
    printError(fmt::format("cannot read the schema version of {}: {}", path, e.what()));
    return true;
  }
  const int wanted = store::latestSchemaVersion();
  if (found > wanted) {
    printError(fmt::format("{} has schema version {}, newer than this program knows (version {}): install the "
                           "newer Tally that made it, or restore a backup made for this one",
                           path, found, wanted));
    return false;
  }
  if (found < wanted) {
    const std::string sessions =
        found < api::Sessions::kSchemaVersion ? " Sessions are kept in memory only: a restart signs everyone out, and "
                                   "tally-admin cannot end the sessions of a running service."
                                 : "";
    std::fputs(fmt::format("tally: [WARNING] {} has schema version {}; this program wants version {}. Until it is "
                           "migrated, the routes that need the newer tables answer 503.{}\n - run: tally-admin "
                           "migrate\n",
                           path, found, wanted, sessions)
                   .c_str(),
               stderr);
  }
  return true;
}

// Who is logged in, the guards on logging in and who may read the metrics:
// built once, shared by every request, kept until the process ends.
struct Access {
  // `healthDb` is the health check's own connection to the file at `path`.
  Access(store::Database& db, store::Database& healthDb, const std::string& path, const api::ApiSettings& settings)
      : sessions(db, api::SessionLimits{settings.sessionIdle, settings.sessionLifetime}),
        passwords(api::VerifierOptions{settings.passwordVerifications}),
        cookies{settings.cookieSecure},
        metrics(settings.metrics),
        health([&healthDb, path] { api::probeDatabase(healthDb, path); },
               [](std::string_view line) { web::standardOutputLines().append(line); }),
        historyStreams(settings.historyStreams) {}

  api::Sessions sessions;
  api::LoginLimiter limiter;
  api::PasswordVerifier passwords;
  api::LoginDevices devices;
  api::CookiePolicy cookies;
  api::MetricsAccess metrics;
  api::HealthCheck health;
  // Whole-history replies in flight; the others wait their turn.
  web::Turns historyStreams;
};

// The process's own figures beside those its units count.
void registerServiceMetrics(Access& access) {
  metrics::Registry& registry = metrics::Registry::global();
  metrics::registerProcessMetrics(registry, TALLY_BUILD_VERSION);
  // Listed from the start, not from their first count.
  store::storeMetrics();
  api::registerLoginMetrics();
  web::standardOutputLines();
  // `access` lives until main returns; nothing renders the metrics after that.
  registry.gaugeFunction("tally_sessions_live", "Sessions started and not ended yet.",
                         [&access] { return static_cast<double>(access.sessions.size()); });
}

void addRoutes(web::Router& router, Access& access, store::Database& db) {
  using web::Context;
  using web::Work;
  const api::Auth auth{access.sessions, access.limiter, access.passwords, access.devices, access.cookies};
  const api::CookiePolicy cookies = access.cookies;
  api::Sessions* const sessions = &access.sessions;
  // Every route that looks at who is calling goes behind the session step,
  // reads as well as writes, so that a user who only looks is not logged out
  // for idling. Login and logout read the cookie themselves: they end
  // sessions rather than use them.
  const auto withSession = [sessions](web::Handler handler) {
    return api::behindSession(*sessions, std::move(handler));
  };
  // Reads are tried on the I/O thread first; their handlers keep to the
  // rules of router.hpp for that (noting a session's use is the same either time).
  web::RouteOptions read;
  read.work = Work::blocking;
  read.inPlace = true;
  // A write without a session is answered 401 before its body is read.
  web::RouteOptions write;
  write.work = Work::blocking;
  write.admit = api::admitSignedIn(*sessions);
  web::RouteOptions login;
  login.work = Work::blocking;
  login.lane = kLoginLane;

  router.add("POST", "/login", "api::login", [auth, &db](Context& c) { api::login(c, db, auth); }, login);
  router.add("POST", "/completeTask", "api::completeTask",
             withSession([&db](Context& c) { api::completeTask(c, db); }), write);
  router.add("POST", "/undoCompletion", "api::undoCompletion",
             withSession([&db](Context& c) { api::undoCompletion(c, db); }), write);
  router.add("POST", "/addTask", "api::addTask", withSession([&db](Context& c) { api::addTask(c, db); }), write);
  router.add("GET", "/getTasks", "api::getTasks", withSession([&db](Context& c) { api::getTasks(c, db); }),
             read);
  web::RouteOptions history = read;
  web::Turns* const historyStreams = &access.historyStreams;
  history.turns = [historyStreams](const web::Request& r) -> web::Turns* {
    return api::asksWholeHistory(r.query) ? historyStreams : nullptr;
  };
  router.add("GET", "/getHistory", "api::getHistory", withSession([&db](Context& c) { api::getHistory(c, db); }),
             history);
  // Ending a session deletes its row: a write, so on a worker.
  router.add("POST", "/logout", "api::logout",
             [sessions, cookies](Context& c) { api::logout(c, *sessions, cookies); }, Work::blocking);
  router.add("GET", "/getUsers", "api::getUsers", withSession([&db](Context& c) { api::getUsers(c, db); }),
             read);
  router.add("GET", "/getLeaderboard", "api::getLeaderboard",
             withSession([&db](Context& c) { api::getLeaderboard(c, db); }), read);
  router.add("GET", "/getSeries", "api::getSeries", withSession([&db](Context& c) { api::getSeries(c, db); }),
             read);
  // A use reads the session's row: a read like the others.
  router.add("GET", "/getSession", "api::getSession", withSession(api::getSession), read);
  // The whole database in one reply: on a worker, never tried in place.
  router.add("GET", "/export", "api::exportData", withSession([&db](Context& c) { api::exportData(c, db); }),
             Work::blocking);

  // For monitors: no session, and the health check writes no line per call.
  web::RouteOptions health;
  health.work = Work::blocking;
  health.lane = kHealthLane;
  health.quiet = true;
  api::HealthCheck* const check = &access.health;
  router.add("GET", "/healthz", "api::getHealth", [check](Context& c) { api::getHealth(c, *check); }, health);
  const api::MetricsAccess* const scrapers = &access.metrics;
  const auto scrape = [scrapers](Context& c) { api::getMetrics(c, *scrapers, metrics::Registry::global()); };
  router.add("GET", "/metrics", "api::getMetrics", scrape, Work::immediate);
  api::addRewardRoutes(router, db, *sessions);
}

// The routes of running the group from the page: people, activities,
// bonuses, suggestions, one's own account and the audit log. Those that
// touch the tables of the management schema answer 503 on an older file.
void addManageRoutes(web::Router& router, Access& access, store::Database& db) {
  using web::Context;
  using web::Work;
  const api::Auth auth{access.sessions, access.limiter, access.passwords, access.devices, access.cookies};
  const api::CookiePolicy cookies = access.cookies;
  api::Sessions* const sessions = &access.sessions;
  const api::PeopleAccess people{access.sessions};
  const api::PasswordCost cost = api::interactiveCost();
  const auto managed = [sessions, &db](web::Handler handler) {
    return api::behindSession(*sessions, api::needsSchema(db, api::kManageSchema, std::move(handler)));
  };
  const auto withSession = [sessions](web::Handler handler) {
    return api::behindSession(*sessions, std::move(handler));
  };
  web::RouteOptions read;
  read.work = Work::blocking;
  read.inPlace = true;
  web::RouteOptions write;
  write.work = Work::blocking;
  write.admit = api::admitSignedIn(*sessions);
  // A new password is hashed (64 MiB, a tenth of a second): on the lane of
  // the password checks, which bounds how many run at once.
  web::RouteOptions hashing;
  hashing.work = Work::blocking;
  hashing.lane = kLoginLane;
  hashing.admit = api::admitSignedIn(*sessions);
  web::RouteOptions redeem;
  redeem.work = Work::blocking;
  redeem.lane = kLoginLane;

  const auto add = [&router](const char* method, const char* path, const char* name, web::Handler handler,
                             const web::RouteOptions& options) { router.add(method, path, name, std::move(handler), options); };

  add("GET", "/getActivities", "api::getActivities", managed([&db](Context& c) { api::getActivities(c, db); }), read);
  add("POST", "/createTask", "api::createTask", managed([&db](Context& c) { api::createTask(c, db); }), write);
  add("POST", "/editTask", "api::editTask", managed([&db](Context& c) { api::editTask(c, db); }), write);
  add("POST", "/retireTask", "api::retireTask", managed([&db](Context& c) { api::retireTask(c, db); }), write);
  add("POST", "/moveTask", "api::moveTask", managed([&db](Context& c) { api::moveTask(c, db); }), write);
  add("POST", "/suggestTask", "api::suggestTask", managed([&db](Context& c) { api::suggestTask(c, db); }), write);
  add("GET", "/getSuggestions", "api::getSuggestions", managed([&db](Context& c) { api::getSuggestions(c, db); }),
      read);
  add("POST", "/answerSuggestion", "api::answerSuggestion",
      managed([&db](Context& c) { api::answerSuggestion(c, db); }), write);

  add("GET", "/getPeople", "api::getPeople", managed([&db](Context& c) { api::getPeople(c, db); }), read);
  add("POST", "/addPerson", "api::addPerson", managed([people, &db](Context& c) { api::addPerson(c, db, people); }),
      hashing);
  add("POST", "/renamePerson", "api::renamePerson", managed([people, &db](Context& c) { api::renamePerson(c, db, people); }), write);
  add("POST", "/setRole", "api::setRole", managed([people, &db](Context& c) { api::setRole(c, db, people); }), write);
  add("POST", "/resetPassword", "api::resetPassword",
      managed([people, &db](Context& c) { api::resetPassword(c, db, people); }), hashing);
  add("POST", "/setPersonActive", "api::setPersonActive",
      managed([people, &db](Context& c) { api::setPersonActive(c, db, people); }), write);
  add("POST", "/removePerson", "api::removePerson",
      managed([people, &db](Context& c) { api::removePerson(c, db, people); }), write);
  add("POST", "/redeemSignInLink", "api::redeemSignInLink",
      [auth, cost, &db](Context& c) { api::redeemSignInLink(c, db, auth, cost); }, redeem);

  add("POST", "/giveBonus", "api::giveBonus", managed([&db](Context& c) { api::giveBonus(c, db); }), write);
  add("GET", "/getBonusReasons", "api::getBonusReasons", managed([&db](Context& c) { api::getBonusReasons(c, db); }),
      read);

  add("POST", "/changePassword", "api::changePassword",
      withSession(api::needsSchema(db, 1, [auth, cost, &db](Context& c) { api::changePassword(c, db, auth, cost); })),
      hashing);
  add("GET", "/getMySessions", "api::getMySessions",
      withSession([sessions](Context& c) { api::getMySessions(c, *sessions); }), read);
  add("POST", "/endSession", "api::endSession", withSession([sessions](Context& c) { api::endSession(c, *sessions); }),
      write);
  add("POST", "/endAllSessions", "api::endAllSessions",
      withSession([sessions, cookies](Context& c) { api::endAllSessions(c, *sessions, cookies); }), write);
  add("GET", "/getAuditLog", "api::getAuditLog",
      withSession(api::needsSchema(db, 1, [&db](Context& c) { api::getAuditLog(c, db); })), read);
}

}  // namespace

int main() {
  web::WebSettings settings;
  api::ApiSettings apiSettings;
  web::FilePaths files;
  try {
    settings = web::readWebSettings();
    apiSettings = api::readApiSettings();
    files = web::readFilePaths();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "tally: %s\n", e.what());
    return 2;
  }
  web::setMode(settings.mode);
  fitConnectionsToDescriptors(settings.server, raiseOpenFileLimit());
  web::mapLargeBlocksApart();
  // A closed standard output must cost log lines, not the process.
  std::signal(SIGPIPE, SIG_IGN);
  printStartWarnings();
  // The one database handle, shared by every request until the process
  // ends. Building it opens nothing: a missing file is the first request's
  // to report, as a file that goes away later is.
  const std::string databasePath = store::configuredDatabasePath();
  store::Database db(store::Options{.path = databasePath});
  // The health check's own connection: a read it makes waits for a locked
  // file one second at most, and never for the workers' turns.
  store::Database healthDb(store::Options{databasePath, 1000, 1});
  if (!schemaAllowsStart(db, databasePath)) return 1;

  web::LoggerOptions logging;
  logging.colour = web::colourWanted();
  logging.measured = web::requestMetrics(metrics::Registry::global());
  web::Router router({web::requestLogger(std::move(logging)), web::privateReplies(), web::recovery()});
  std::unique_ptr<Access> access;
  try {
    access = std::make_unique<Access>(db, healthDb, databasePath, apiSettings);
  } catch (const std::exception& e) {
    printError(fmt::format("cannot prepare the password checks: {}", e.what()));
    return 1;
  }
  addRoutes(router, *access, db);
  addManageRoutes(router, *access, db);
  registerServiceMetrics(*access);

  std::shared_ptr<const web::TemplateSet> templates;
  try {
    templates = std::make_shared<const web::TemplateSet>(web::TemplateSet::load(files.templatePattern()));
  } catch (const web::TemplateError& e) {
    printError(fmt::format("cannot load the page templates: {}", e.what()));
    return 1;
  }
  printTemplates(*templates);

  router.add("GET", "/", "web::getIndex", web::getIndex(templates, files.templatePattern()));
  const web::Handler scripts = web::staticFiles(files.scriptsDir);
  router.add("GET", "/scripts/*filepath", "web::staticFiles", scripts);
  router.add("HEAD", "/scripts/*filepath", "web::staticFiles", scripts);
  router.add("GET", "/openapi.json", "api::apiDocument",
             web::fixedDocument(api::apiDocument(), std::string(web::kJsonContentType)));
  router.setFallback(web::notFound);
  printProxyWarning(settings.server.trustedProxies);
  settings.server.lanes.push_back({kLoginLane, apiSettings.passwordVerifications, settings.loginQueue});
  settings.server.lanes.push_back({kHealthLane, 1, kHealthQueue});
  settings.server.stopOnSignals = true;

  {
    web::Server server(router, settings.server);
    try {
      server.listen();
    } catch (const std::exception& e) {
      printError(fmt::format("listen on {}: {}", settings.server.address, e.what()));
      return 1;
    }
    web::debugPrint(fmt::format("Listening and serving HTTP on {}\n", server.boundAddress()));
    server.run();
    // Going, the server waits for the handlers still on its workers; each
    // write among them is committed (or undone) before they return.
  }
  // The database's connections close as the process ends, after this.
  web::standardOutputLines().append("tally: stopped\n");
  web::standardOutputLines().flush();
  return 0;
}
