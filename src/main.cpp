// Start-up and the route table of the Tally service.

#include "api/activities.hpp"
#include "api/api_document.hpp"
#include "api/history.hpp"
#include "api/history_stream.hpp"
#include "api/leaderboard.hpp"
#include "api/login.hpp"
#include "api/settings.hpp"
#include "api/undo.hpp"
#include "api/users.hpp"
#include "auth/cookies.hpp"
#include "auth/login_devices.hpp"
#include "auth/login_limiter.hpp"
#include "auth/passwords.hpp"
#include "auth/session_step.hpp"
#include "auth/sessions.hpp"
#include "server/connection_limits.hpp"
#include "server/idle_memory.hpp"
#include "server/server.hpp"
#include "server/settings.hpp"
#include "store/database.hpp"
#include "store/error.hpp"
#include "store/schema.hpp"
#include "web/fallback.hpp"
#include "web/files/fixed_document.hpp"
#include "web/files/page.hpp"
#include "web/files/static_files.hpp"
#include "web/files/templates.hpp"
#include "web/json_exchange.hpp"
#include "web/middleware/logger.hpp"
#include "web/middleware/private_replies.hpp"
#include "web/middleware/recovery.hpp"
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

// The process-wide database handle. It exists before main runs and opens
// nothing until a request needs the database.
store::Database db;

constexpr const char* kTemplatePattern = "html/*";
// The threads of the password checks, apart from the shared workers.
constexpr const char* kLoginLane = "login";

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
bool schemaAllowsStart() {
  const std::string path(store::kDefaultPath);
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
    std::fputs(fmt::format("tally: [WARNING] {} has schema version {}; this program wants version {}. Until it is "
                           "migrated, the routes that need the newer tables answer 503.\n - run: tally-admin "
                           "migrate\n",
                           path, found, wanted)
                   .c_str(),
               stderr);
  }
  return true;
}

// Who is logged in, and the guards on logging in: built once, shared by
// every request, kept until the process ends.
struct Access {
  explicit Access(const api::ApiSettings& settings)
      : sessions(api::SessionLimits{settings.sessionIdle, settings.sessionLifetime}),
        passwords(api::VerifierOptions{settings.passwordVerifications}),
        cookies{settings.cookieSecure},
        historyStreams(settings.historyStreams) {}

  api::Sessions sessions;
  api::LoginLimiter limiter;
  api::PasswordVerifier passwords;
  api::LoginDevices devices;
  api::CookiePolicy cookies;
  // Whole-history replies in flight; the others wait their turn.
  web::Turns historyStreams;
};

void addRoutes(web::Router& router, Access& access) {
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

  router.add("POST", "/login", "api::login", [auth](Context& c) { api::login(c, db, auth); }, login);
  router.add("POST", "/completeTask", "api::completeTask",
             withSession([](Context& c) { api::completeTask(c, db); }), write);
  router.add("POST", "/undoCompletion", "api::undoCompletion",
             withSession([](Context& c) { api::undoCompletion(c, db); }), write);
  router.add("POST", "/addTask", "api::addTask", withSession([](Context& c) { api::addTask(c, db); }), write);
  router.add("GET", "/getTasks", "api::getTasks", withSession([](Context& c) { api::getTasks(c, db); }),
             read);
  web::RouteOptions history = read;
  web::Turns* const historyStreams = &access.historyStreams;
  history.turns = [historyStreams](const web::Request& r) -> web::Turns* {
    return api::asksWholeHistory(r.query) ? historyStreams : nullptr;
  };
  router.add("GET", "/getHistory", "api::getHistory", withSession([](Context& c) { api::getHistory(c, db); }),
             history);
  router.add("POST", "/logout", "api::logout",
             [sessions, cookies](Context& c) { api::logout(c, *sessions, cookies); }, Work::immediate);
  router.add("GET", "/getUsers", "api::getUsers", withSession([](Context& c) { api::getUsers(c, db); }),
             read);
  router.add("GET", "/getLeaderboard", "api::getLeaderboard",
             withSession([](Context& c) { api::getLeaderboard(c, db); }), read);
  router.add("GET", "/getSession", "api::getSession", withSession(api::getSession), Work::immediate);
}

}  // namespace

int main() {
  web::WebSettings settings;
  api::ApiSettings apiSettings;
  try {
    settings = web::readWebSettings();
    apiSettings = api::readApiSettings();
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
  if (!schemaAllowsStart()) return 1;

  web::LoggerOptions logging;
  logging.colour = web::colourWanted();
  web::Router router({web::requestLogger(std::move(logging)), web::privateReplies(), web::recovery()});
  std::unique_ptr<Access> access;
  try {
    access = std::make_unique<Access>(apiSettings);
  } catch (const std::exception& e) {
    printError(fmt::format("cannot prepare the password checks: {}", e.what()));
    return 1;
  }
  addRoutes(router, *access);

  std::shared_ptr<const web::TemplateSet> templates;
  try {
    templates = std::make_shared<const web::TemplateSet>(web::TemplateSet::load(kTemplatePattern));
  } catch (const web::TemplateError& e) {
    printError(fmt::format("cannot load the page templates: {}", e.what()));
    return 1;
  }
  printTemplates(*templates);

  router.add("GET", "/", "web::getIndex", web::getIndex(templates, kTemplatePattern));
  const web::Handler scripts = web::staticFiles("./scripts");
  router.add("GET", "/scripts/*filepath", "web::staticFiles", scripts);
  router.add("HEAD", "/scripts/*filepath", "web::staticFiles", scripts);
  router.add("GET", "/openapi.json", "api::apiDocument",
             web::fixedDocument(api::apiDocument(), std::string(web::kJsonContentType)));
  router.setFallback(web::notFound);
  printProxyWarning(settings.server.trustedProxies);
  settings.server.lanes.push_back({kLoginLane, apiSettings.passwordVerifications, settings.loginQueue});

  web::Server server(router, settings.server);
  try {
    server.listen();
  } catch (const std::exception& e) {
    printError(fmt::format("listen on {}: {}", settings.server.address, e.what()));
    return 1;
  }
  web::debugPrint(fmt::format("Listening and serving HTTP on {}\n", server.boundAddress()));
  server.run();
  return 0;
}
