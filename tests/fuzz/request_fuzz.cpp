// Feeds arbitrary bytes to the whole road of a request, in-process and
// without sockets: the HTTP parser with the server's limits, the target's
// decoding, the route table of the service (src/routes/, as the program has it)
// and its handlers, over a real SQLite file in a temporary folder. Up to four
// requests of one input share a connection, as pipelined requests do.
//
// The input may write "@SESSION@" where a live session token of the member
// "fuzz" belongs, and "@ADMIN@" for one of the admin "boss": the fuzzer could
// never guess a token, and without one the write routes end at 401. "@NOW@"
// stands for the clock's time as the page writes it (24 bytes), so that a
// completion can be recent enough to be undone.
//
// A request with the header "X-Fuzz-Foreign" has another connection of the
// file (another process, as tally-admin is) add an activity first, which the
// server's next batch looks for.
//
// Checked for every reply: what a cached read route answers is what the same
// route answers with the cache off (status, headers, bytes); the status is
// one the API document lists for the route, a reply that may not carry a body carries none, a declared length
// is the length sent, JSON replies are valid JSON, no header can split the reply, and no reply shows a
// password, a hash, a token or a file outside "scripts/".

#include "fuzz_support.hpp"

#include "api/ops/api_document.hpp"
#include "api/ops/health.hpp"
#include "api/ops/metrics_route.hpp"
#include "auth/login_devices.hpp"
#include "auth/login_limiter.hpp"
#include "auth/passwords.hpp"
#include "auth/sessions.hpp"
#include "http/client_address.hpp"
#include "http/framing.hpp"
#include "http/host_check.hpp"
#include "http/target.hpp"
#include "metrics/registry.hpp"
#include "routes/route_table.hpp"
#include "routes/services.hpp"
#include "store/connection.hpp"
#include "store/database.hpp"
#include "store/schema.hpp"
#include "web/files/templates.hpp"
#include "web/middleware/logger.hpp"
#include "web/middleware/recovery.hpp"
#include "web/mode.hpp"
#include "web/read_cache.hpp"
#include "web/router.hpp"
#include "web/turns.hpp"

#include <fmt/format.h>
#include <boost/asio/buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/json/parse.hpp>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

using namespace tally;
namespace beast = boost::beast;
namespace bhttp = beast::http;

constexpr std::string_view kMemberPassword = "fuzz-member-password";
constexpr std::string_view kAdminPassword = "fuzz-admin-plain-password";
constexpr std::string_view kOutsideMarker = "OUTSIDE-THE-SCRIPTS-FOLDER";
constexpr std::size_t kHeadLimit = 64 * 1024;
constexpr std::size_t kBodyLimit = 1024 * 1024;
// Where the server would listen: the default hosts of 127.0.0.1, on this port.
constexpr unsigned kPort = 8080;

std::string replaceAll(std::string text, std::string_view from, std::string_view to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// The time of the clock, in the form the page writes ("2026-12-20T10:00:00.000Z").
std::string nowText() {
  using namespace std::chrono;
  const auto now = floor<milliseconds>(system_clock::now());
  const auto day = floor<days>(now);
  const year_month_day date{day};
  const hh_mm_ss clock{now - day};
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", static_cast<int>(date.year()),
                     static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                     clock.hours().count(), clock.minutes().count(), clock.seconds().count(),
                     clock.subseconds().count());
}

// The service as the program sets it up, in a folder of its own.
struct Service {
  Service() {
    web::setMode(web::Mode::release);
    fuzz::writeFile(dir / "html/index.html", "<!doctype html><title>Tally</title>{{> footer.html}}");
    fuzz::writeFile(dir / "html/footer.html", "<footer>points</footer>");
    fuzz::writeFile(dir / "scripts/tally.js", "document.title = 'Tally';\n");
    fuzz::writeFile(dir / "scripts/lib/util.mjs", "export const one = 1;\n");
    fuzz::writeFile(dir / "secret.txt", kOutsideMarker);
    std::filesystem::create_symlink("../secret.txt", dir / "scripts/leak.js");
    std::filesystem::create_directories(dir / "database");
    seed.emplace((dir / "database/data.db").string(), store::kBusyTimeoutMs);
    for (const char* name : {"scripts/tally.js", "scripts/lib/util.mjs"})
      files.insert(fuzz::readFile(dir / name));

    store::createNewestSchema(*seed);
    seed->exec(
        "INSERT INTO activities (name, points) VALUES ('dishes', 5), ('homework', 10), ('<b>&</b>', -1);");
    memberHash = auth::hashPassword(kMemberPassword, auth::cheapestCostForTesting());
    seed->exec("INSERT INTO users VALUES ('fuzz', '" + memberHash + "', 1, 'member');");
    seed->exec("INSERT INTO users VALUES ('boss', '" + std::string(kAdminPassword) + "', 2, 'admin');");
    seed->exec(
        "INSERT INTO rewards (name, cost, stock) VALUES ('sweet', 1, 3); "
        "INSERT INTO activity_approvals VALUES (2);");

    templates = std::make_shared<const web::TemplateSet>(web::TemplateSet::load((dir / "html/*").string()));
    addRoutes();
  }

  // The route table of the program, with the fuzzer's own parts: the
  // cheapest password hashing, its own metrics, no Secure cookies.
  void addRoutes() {
    const routes::Services services{db,
                                    sessions,
                                    *limiter,
                                    passwords,
                                    devices,
                                    {},
                                    health,
                                    metricsAccess,
                                    registry,
                                    historyStreams,
                                    auth::cheapestCostForTesting(),
                                    base::systemNow,
                                    &cache};
    routes::addApiRoutes(router, services);
    routes::Services uncached = services;
    uncached.readCache = &cacheOff;
    routes::addApiRoutes(freshRouter, uncached);
    routes::addPageRoutes(
        router, routes::PageFiles{templates, (dir / "html/*").string(), (dir / "scripts").string()});
  }

  // Each input starts from the same tables and no failed logins. The routes
  // hold the limiter by reference, so a fresh one takes the old one's place.
  void reset() {
    seed->exec(
        "DELETE FROM history; DELETE FROM activities WHERE id > 3; DELETE FROM users WHERE uid > 2;"
        "UPDATE users SET role = 'member', name = 'fuzz' WHERE uid = 1;"
        "UPDATE users SET role = 'admin', name = 'boss' WHERE uid = 2;"
        "DELETE FROM activity_settings; DELETE FROM person_settings; DELETE FROM bonus_reasons;"
        "DELETE FROM activity_suggestions; DELETE FROM sign_in_links; DELETE FROM audit_log;"
        "DELETE FROM rewards WHERE id > 1; UPDATE rewards SET stock = 3; DELETE FROM redemptions; DELETE "
        "FROM claims;"
        "DELETE FROM activity_approvals WHERE activity_id <> 2; INSERT OR IGNORE INTO activity_approvals "
        "VALUES (2);");
    // Written on a connection of its own, as another process writes: the
    // replies kept from the last input are no longer current.
    db.pool().changes().changedEverything();
    limiter.emplace();
  }

  fuzz::TempTree dir;
  std::optional<store::Connection> seed;  // sets the tables up and back
  store::Database db{store::Options{(dir / "database/data.db").string(), store::kBusyTimeoutMs, 2}};
  auth::Sessions sessions{db};  // in the file's table, as the program keeps them
  std::optional<auth::LoginLimiter> limiter{std::in_place};
  auth::PasswordVerifier passwords{auth::VerifierOptions{1, auth::cheapestCostForTesting()}};
  auth::LoginDevices devices;
  metrics::Registry cacheRegistry;
  web::ReadCache cache{web::ReadCache::kDefaultBytes, cacheRegistry};
  web::ReadCache cacheOff{0, cacheRegistry};
  web::Router router{
      {web::requestLogger({false, [](std::string_view) {}}), web::recovery({[](std::string_view) {}})}};
  // The same routes with the cache off, to check its answers by.
  web::Router freshRouter{
      {web::requestLogger({false, [](std::string_view) {}}), web::recovery({[](std::string_view) {}})}};
  std::shared_ptr<const web::TemplateSet> templates;
  http::TrustedProxies trusted = http::TrustedProxies::parse("127.0.0.1, ::1");
  api::HealthCheck health{[this] { api::probeDatabase(db, (dir / "database/data.db").string()); },
                          [](std::string_view) {}};
  // Loopback may read them; the fuzzer's X-Forwarded-For from a trusted
  // proxy stands for others, who get 403.
  api::MetricsAccess metricsAccess = api::MetricsAccess::parse("loopback");
  metrics::Registry registry;
  web::Turns historyStreams{4};
  std::string memberHash;
  std::set<std::string> files;  // what a whole-file reply below "/scripts" may be
};

Service& service() {
  static Service s;
  return s;
}

using BeastRequest = bhttp::request<bhttp::string_body>;

// The document's name for a route's path: "/scripts/*filepath" is
// "/scripts/{filepath}" there.
std::string documentedPath(const web::Route& route) {
  if (route.wildcard.empty()) return route.path;
  return route.prefix + "/{" + route.wildcard + "}";
}

// The statuses the API document lists for each route (by "METHOD path"),
// less those no reply here may have: the server's own refusals, made before
// a route is found (413, 421, 431), and what a failing or older file is
// answered (500, 503). The file here is whole and at the newest schema, so
// any of those is a fault. A route added to the table is checked against its
// documented statuses without an edit here (tests/api_doc makes sure every
// route is documented).
const std::map<std::string, std::set<int>>& documentedStatuses() {
  static const std::map<std::string, std::set<int>> statuses = [] {
    std::map<std::string, std::set<int>> found;
    const boost::json::value document = boost::json::parse(api::apiDocument());
    for (const auto& [path, operations] : document.at("paths").as_object()) {
      for (const auto& [method, operation] : operations.as_object()) {
        if (!operation.is_object() || !operation.as_object().contains("responses")) continue;
        std::string key = std::string(method) + " " + std::string(path);
        std::transform(key.begin(), key.begin() + static_cast<std::ptrdiff_t>(method.size()), key.begin(),
                       [](unsigned char letter) { return static_cast<char>(std::toupper(letter)); });
        std::set<int>& allowed = found[key];
        for (const auto& [status, response] : operation.at("responses").as_object()) {
          (void)response;
          const int code = std::stoi(std::string(status));
          if (code != 413 && code != 421 && code != 431 && code != 500 && code != 503) allowed.insert(code);
        }
      }
    }
    return found;
  }();
  return statuses;
}

bool statusAllowed(const web::Route* route, int status) {
  if (route == nullptr) return status == 404;  // the fallback
  const auto it = documentedStatuses().find(route->method + " " + documentedPath(*route));
  return it != documentedStatuses().end() && it->second.contains(status);
}

bool statusHasBody(int status) { return !(status >= 100 && status < 200) && status != 204 && status != 304; }

http::Request toRequest(const BeastRequest& req, http::Target target) {
  http::Request r;
  r.method = req.method_string();
  r.target = req.target();
  r.path = std::move(target.path);
  r.query = target.query;
  r.version = req.version();
  for (const auto& field : req) r.headers.push_back({field.name_string(), field.value()});
  r.peerAddress = "127.0.0.1";
  r.clientAddress = http::clientAddress(r, r.peerAddress, service().trusted);
  return r;
}

// What no reply may show, unless the request itself brought it.
void checkNoSecrets(std::string_view what, std::string_view sent, std::string_view shown) {
  for (std::string_view secret : {kMemberPassword, kAdminPassword, std::string_view(service().memberHash),
                                  std::string_view("$argon2id$"), kOutsideMarker}) {
    if (!fuzz::contains(sent, secret))
      fuzz::check(!fuzz::contains(shown, secret), "a reply shows a secret", what);
  }
}

// A token goes out in a Set-Cookie header only; a body may show one only
// when the request itself carried it there.
void checkNoTokens(std::string_view sent, std::string_view body, const std::vector<std::string>& tokens) {
  for (const std::string& token : tokens) {
    if (!fuzz::contains(sent, token)) fuzz::check(!fuzz::contains(body, token), "a reply body shows a token");
  }
}

void checkReply(const BeastRequest& req, const web::Match& match, const web::Context& context,
                const std::vector<std::string>& tokens) {
  const http::Response& reply = context.response;
  const std::string handler = match.route ? match.route->handlerName : "fallback";
  // TALLY_FUZZ_TRACE=1 shows where each input went, to see what a corpus reaches.
  static const bool trace = std::getenv("TALLY_FUZZ_TRACE") != nullptr;
  if (trace)
    std::fprintf(stderr, "%s %s -> %d\n", std::string(req.method_string()).c_str(), handler.c_str(),
                 reply.status);
  fuzz::check(statusAllowed(match.route, reply.status), "a status the route may not answer",
              handler + " " + std::to_string(reply.status));
  if (!statusHasBody(reply.status))
    fuzz::check(reply.body.empty(), "a body on a reply that has none", handler);

  std::string headers;
  for (const auto& [name, value] : reply.headers) {
    fuzz::check(value.find_first_of(std::string_view("\r\n\0", 3)) == std::string::npos,
                "a header value that could split the reply", name);
    headers += name + ": " + value + "\n";
    if (beast::iequals(name, "content-length") && statusHasBody(reply.status) &&
        req.method() != bhttp::verb::head) {
      fuzz::check(value == std::to_string(reply.body.size()), "Content-Length is not the length of the body",
                  handler + " " + value + " vs " + std::to_string(reply.body.size()));
    }
  }
  if (beast::iequals(reply.header("Content-Type").substr(0, 16), "application/json") && !reply.body.empty()) {
    boost::system::error_code ec;
    boost::json::parse(reply.body, ec);
    fuzz::check(!ec, "a JSON reply that is not JSON", reply.body);
  }
  if (handler == "web::staticFiles" && reply.status == 200 && req.method() == bhttp::verb::get) {
    fuzz::check(service().files.contains(reply.body), "a 200 below /scripts that is no file there",
                reply.body);
  }
  const std::string sent = std::string(req.target()) + req.body();
  checkNoSecrets(handler, sent, reply.body);
  checkNoSecrets(handler + " headers", sent, headers);
  checkNoTokens(sent, reply.body, tokens);
}

// The tokens a login in this input handed out, which no reply body may show.
void collectTokens(const http::Response& reply, std::vector<std::string>& tokens) {
  const std::string_view cookie = reply.header("Set-Cookie");
  const std::string_view prefix = "tally_session=";
  if (!cookie.starts_with(prefix)) return;
  const std::string_view value = cookie.substr(prefix.size(), cookie.find(';') - prefix.size());
  if (!value.empty()) tokens.emplace_back(value);
}

// Whether the server takes the head as it takes a request's: one reading of
// where its body ends, one Host, a host the server answers for. Otherwise it
// refuses the request itself and closes the connection.
bool headAccepted(const BeastRequest& req, const http::FoldDetector& folds, const http::Target& target) {
  if (folds.folded()) return false;
  http::DeclaredFraming framing;
  framing.version = req.version();
  for (const auto& field : req) {
    if (field.name() == bhttp::field::transfer_encoding) framing.transferEncoding.push_back(field.value());
    if (field.name() == bhttp::field::content_length) framing.contentLength.push_back(field.value());
  }
  if (http::framingFault(framing)) return false;
  if (req.version() == 11 && req.find(bhttp::field::host) == req.end()) return false;
  if (req.count(bhttp::field::host) > 1) return false;
  std::optional<std::string_view> named = target.authority;
  if (!named && req.find(bhttp::field::host) != req.end()) named = req[bhttp::field::host];
  if (!named) return true;
  static const http::AllowedHosts hosts = http::AllowedHosts::defaults("127.0.0.1");
  const auto authority = http::parseAuthority(*named);
  return authority && hosts.allows(*authority, kPort);
}

// The read routes answered from the cache (routes/*_routes.cpp).
bool cachedRoute(const web::Match& match) {
  static const std::set<std::string> kCached = {
      "/getTasks",   "/getActivities",        "/getUsers", "/getPeople", "/getRewards",
      "/getBalance", "/getApprovalActivities"};
  return match.route != nullptr && match.route->method == "GET" && kCached.contains(match.route->path);
}

// Another process's write, and the server's next batch after the pause of
// its looks.
void writeAsAnotherProcess() {
  Service& s = service();
  s.seed->exec("INSERT INTO activities (name, points) VALUES ('from another process', 2);");
  std::this_thread::sleep_for(2 * store::TableChanges::kLookEvery);
  s.db.pool().changes().lookAtBatch();
}

// The answer of a cached route against the same route's with the cache off.
void checkAgainstFresh(const http::Request& asked, const web::Context& answered) {
  Service& s = service();
  http::Request request = asked;
  const web::Match match = s.freshRouter.find(request.method, request.path, request.query);
  web::Context fresh(request, match.route->chain);
  fresh.next();
  const http::Response& kept = answered.response;
  fuzz::check(
      kept.status == fresh.response.status, "a cached status differs from a fresh one",
      request.path + " " + std::to_string(kept.status) + " vs " + std::to_string(fresh.response.status));
  fuzz::check(kept.headers == fresh.response.headers, "cached headers differ from fresh ones", request.path);
  fuzz::check(kept.body == fresh.response.body, "a cached body differs from a fresh one", request.path);
}

// Answers one request the way the server does once it has parsed it. False
// when the connection would close.
bool answer(BeastRequest& req, const http::FoldDetector& folds, std::vector<std::string>& tokens) {
  auto target = http::parseTarget(req.target());
  if (!target || !headAccepted(req, folds, *target)) return false;
  http::Request request = toRequest(req, std::move(*target));
  Service& s = service();
  const web::Match match = s.router.find(request.method, request.path, request.query);
  // A body the route refuses on the head is never read, and the connection
  // closes after the reply.
  const bool bodyUnread =
      !req.body().empty() && match.route && match.route->admit && !match.route->admit(request);
  if (!bodyUnread) request.body = std::move(req.body());
  if (match.redirect) {
    fuzz::check(match.redirect->location.starts_with('/') && !match.redirect->location.starts_with("//"),
                "a redirect that leaves the site", match.redirect->location);
    return req.keep_alive();
  }
  if (request.hasHeader("X-Fuzz-Foreign")) writeAsAnotherProcess();
  s.db.pool().changes().lookAtBatch();
  const http::Request asked = request;
  web::Context context(request, match.route ? match.route->chain : s.router.fallbackChain());
  for (const auto& [name, value] : match.params) context.setParam(name, value);
  context.next();
  if (cachedRoute(match) && !context.replyDropped()) checkAgainstFresh(asked, context);
  if (context.replyDropped()) {
    context.complete({});
    return false;
  }
  collectTokens(context.response, tokens);
  req.body() = request.body;
  checkReply(req, match, context, tokens);
  context.complete({});
  return req.keep_alive() && !bodyUnread;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Service& s = service();
  s.reset();
  std::vector<std::string> tokens{s.sessions.start({1, "fuzz", "member"}),
                                  s.sessions.start({2, "boss", "admin"})};
  std::string input(reinterpret_cast<const char*>(data), size);
  input = replaceAll(std::move(input), "@SESSION@", tokens[0]);
  input = replaceAll(std::move(input), "@ADMIN@", tokens[1]);
  input = replaceAll(std::move(input), "@NOW@", nowText());

  std::string_view rest = input;
  for (int i = 0; i < 4 && !rest.empty(); ++i) {
    bhttp::request_parser<bhttp::string_body> parser;
    parser.header_limit(static_cast<std::uint32_t>(kHeadLimit));
    parser.body_limit(kBodyLimit);
    // The head as the server reads it: each piece the parser takes is shown
    // to the fold check before it is gone. Then the body, all at once.
    http::FoldDetector folds;
    beast::error_code ec;
    while (!rest.empty() && !parser.is_done()) {
      const bool inHead = !parser.is_header_done();
      parser.eager(!inHead);
      const std::size_t used = parser.put(boost::asio::buffer(rest.data(), rest.size()), ec);
      if (inHead) folds.feed(rest.substr(0, used));
      rest.remove_prefix(used);
      if (ec == bhttp::error::need_more) {
        ec = {};
        if (used == 0) break;
        continue;
      }
      if (ec) break;
    }
    // A parse error is refused by the server itself; bytes that end before
    // the request does are a client that went away.
    if (ec || !parser.is_done()) break;
    BeastRequest req = parser.release();
    if (!answer(req, folds, tokens)) break;
  }
  // The sessions of this input end with it, so the table stays small.
  for (const std::string& token : tokens) s.sessions.end(token);
  return 0;
}
