// Start-up of the Tally service: settings, the shared parts, the route table
// (src/routes/) on a router, and the server.

#include "api/account/login.hpp"
#include "api/common/settings.hpp"
#include "api/ops/health.hpp"
#include "auth/cookies.hpp"
#include "auth/login_devices.hpp"
#include "auth/login_limiter.hpp"
#include "auth/passwords.hpp"
#include "auth/sessions.hpp"
#include "metrics/process.hpp"
#include "metrics/registry.hpp"
#include "routes/route_table.hpp"
#include "routes/services.hpp"
#include "server/connection_limits.hpp"
#include "server/idle_memory.hpp"
#include "server/server.hpp"
#include "server/settings.hpp"
#include "store/database.hpp"
#include "store/database_path.hpp"
#include "store/error.hpp"
#include "store/schema.hpp"
#include "store/schema_versions.hpp"
#include "store/store_metrics.hpp"
#include "web/files/file_paths.hpp"
#include "web/files/templates.hpp"
#include "web/middleware/line_writer.hpp"
#include "web/middleware/logger.hpp"
#include "web/middleware/private_replies.hpp"
#include "web/middleware/recovery.hpp"
#include "web/middleware/request_metrics.hpp"
#include "web/mode.hpp"
#include "web/router.hpp"

#include <sys/resource.h>

#include <algorithm>
#include <csignal>
#include <cstdint>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace {

using namespace tally;

// Health checks that may wait for the health lane's one thread.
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
void fitConnectionsToDescriptors(server::ServerOptions& server, std::size_t descriptorLimit) {
  const std::size_t fitting = server::connectionsWithin(descriptorLimit);
  if (server.maxConnections <= fitting) return;
  std::fputs(
      fmt::format("tally: {} connections at most (TALLY_MAX_CONNECTIONS is {}): the limit of {} open files "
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

void printProxyWarning(const http::TrustedProxies& trusted, const std::string& header) {
  if (trusted.empty()) {
    web::debugPrint(
        "[WARNING] No proxy is trusted: the log shows each connection's own address and ignores "
        "forwarding headers.\n - set TALLY_TRUSTED_PROXIES to your proxies' addresses to log the "
        "clients they forward.\n\n");
  } else {
    web::debugPrint(
        fmt::format("[WARNING] {} is believed only from these proxies: {}\n\n", header, trusted.text()));
  }
}

void printError(const std::string& message) {
  const std::string line = fmt::format("{}[ERROR] {}\n", web::debugMode() ? "[TALLY-debug] " : "", message);
  std::fputs(line.c_str(), stderr);
}

// Whether the PATH finds `program` under its own name.
bool onPath(const std::filesystem::path& program) {
  const char* path = std::getenv("PATH");
  for (std::string_view dirs = path != nullptr ? path : ""; !dirs.empty();) {
    const auto colon = dirs.find(':');
    const std::filesystem::path dir(dirs.substr(0, colon));
    std::error_code error;
    if (!dir.empty() && std::filesystem::equivalent(dir / program.filename(), program, error)) return true;
    if (colon == std::string_view::npos) break;
    dirs.remove_prefix(colon + 1);
  }
  return false;
}

// How the operator runs tally-admin, for the hints printed here: its bare
// name where the PATH finds the one installed beside this program, else the
// path of the one built beside it (a build tree has it in admin/), from the
// working directory when below it.
std::string adminCommand() {
  std::error_code error;
  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) return "tally-admin";
  for (const auto& candidate :
       {self.parent_path() / "tally-admin", self.parent_path() / "admin" / "tally-admin"}) {
    if (!std::filesystem::is_regular_file(candidate, error)) continue;
    if (onPath(candidate)) return "tally-admin";
    const std::filesystem::path below = candidate.lexically_proximate(std::filesystem::current_path(error));
    return error || below.begin()->string() == ".." ? candidate.string()
                                                    : (std::filesystem::path(".") / below).string();
  }
  return "tally-admin";
}

// Reads the file's schema version before serving. A file newer than this
// program stops it (its routes could misread tables they do not know); an
// older one is served as far as its tables go, with one warning in every
// mode. A missing or unreadable file is left to the first request, which
// meets it as any request would.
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
    printError(
        fmt::format("{} has schema version {}, newer than this program knows (version {}): install the "
                    "newer Tally that made it, or restore a backup made for this one",
                    path, found, wanted));
    return false;
  }
  if (found < wanted) {
    const std::string sessions = found < store::kSessionsVersion
                                     ? " Sessions are kept in memory only: a restart signs everyone out, and "
                                       "tally-admin cannot end the sessions of a running service."
                                     : "";
    std::fputs(
        fmt::format("tally: [WARNING] {} has schema version {}; this program wants version {}. Until it is "
                    "migrated, the routes that need the newer tables answer 503.{}\n - run: {} "
                    "migrate\n",
                    path, found, wanted, sessions, adminCommand())
            .c_str(),
        stderr);
  }
  return true;
}

// An empty password, which a file of an older Tally may keep, signs anyone
// in as that person with an empty or missing one: the design allows it, so
// the operator is told at each start, in every mode. A file that cannot be
// read so is left to the first request.
void warnOfEmptyPasswords(store::Database& db, const std::string& path) {
  if (!std::filesystem::exists(path)) return;
  std::int64_t open = 0;
  try {
    db.prepare("SELECT count(*) FROM users WHERE password = ''").queryOne({}).scan(open);
  } catch (const store::Error&) {
    return;
  }
  if (open == 0) return;
  std::fputs(fmt::format(
                 "tally: [WARNING] {} {} no password in {}: anyone signs in as them with an empty or missing "
                 "one. - set one with: tally-admin user passwd NAME (tally-admin user list marks them)\n",
                 open, open == 1 ? "person has" : "people have", path)
                 .c_str(),
             stderr);
}

// Who is logged in, the guards on logging in and who may read the metrics:
// built once, shared by every request, kept until the process ends.
struct Access {
  // `healthDb` is the health check's own connection to the file at `path`.
  Access(store::Database& db, store::Database& healthDb, const std::string& path,
         const api::ApiSettings& settings)
      : sessions(db, auth::SessionLimits{settings.sessionIdle, settings.sessionLifetime}),
        passwords(auth::VerifierOptions{settings.passwordVerifications}),
        cookies{settings.cookieSecure},
        metrics(settings.metrics),
        health([&healthDb, path] { api::probeDatabase(healthDb, path); },
               [](std::string_view line) { web::standardOutputLines().append(line); }),
        historyStreams(settings.historyStreams),
        readCache(settings.readCacheBytes, metrics::Registry::global()) {}

  auth::Sessions sessions;
  auth::LoginLimiter limiter;
  auth::PasswordVerifier passwords;
  auth::LoginDevices devices;
  auth::CookiePolicy cookies;
  api::MetricsAccess metrics;
  api::HealthCheck health;
  // Whole-history replies in flight; the others wait their turn.
  web::Turns historyStreams;
  // The read routes' replies kept for answering again.
  web::ReadCache readCache;

  // What the route table's handlers use; `db` and this must outlive them.
  routes::Services services(store::Database& db) {
    return routes::Services{.db = db,
                            .sessions = sessions,
                            .limiter = limiter,
                            .passwords = passwords,
                            .devices = devices,
                            .cookies = cookies,
                            .health = health,
                            .metricsAccess = metrics,
                            .registry = tally::metrics::Registry::global(),
                            .historyStreams = historyStreams,
                            .readCache = &readCache};
  }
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

}  // namespace

int main() {
  server::WebSettings settings;
  api::ApiSettings apiSettings;
  web::FilePaths files;
  try {
    settings = server::readWebSettings();
    apiSettings = api::readApiSettings();
    files = web::readFilePaths();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "tally: %s\n", e.what());
    return 2;
  }
  web::setMode(settings.mode);
  fitConnectionsToDescriptors(settings.server, raiseOpenFileLimit());
  server::mapLargeBlocksApart();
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
  warnOfEmptyPasswords(db, databasePath);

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
  routes::addApiRoutes(router, access->services(db));
  registerServiceMetrics(*access);

  std::shared_ptr<const web::TemplateSet> templates;
  try {
    templates = std::make_shared<const web::TemplateSet>(web::TemplateSet::load(files.templatePattern()));
  } catch (const web::TemplateError& e) {
    printError(fmt::format("cannot load the page templates: {}", e.what()));
    return 1;
  }
  printTemplates(*templates);

  routes::addPageRoutes(router, routes::PageFiles{templates, files.templatePattern(), files.scriptsDir});
  printProxyWarning(settings.server.trustedProxies, settings.server.clientAddressHeader);
  // One client address may hold a quarter of the logins' places, so that its
  // flood leaves the rest to everyone else.
  const std::size_t loginPlaces = apiSettings.passwordVerifications + settings.loginQueue;
  settings.server.lanes.push_back({routes::kLoginLane, apiSettings.passwordVerifications, settings.loginQueue,
                                   std::max<std::size_t>(1, loginPlaces / 4)});
  settings.server.lanes.push_back({routes::kHealthLane, 1, kHealthQueue});
  settings.server.stopOnSignals = true;
  // A write by another process (tally-admin, the sqlite3 shell) makes the
  // read replies kept from before it miss.
  store::TableChanges* const changes = &db.pool().changes();
  settings.server.eachBatch = [changes] { changes->lookAtBatch(); };

  {
    server::Server server(router, settings.server);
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
