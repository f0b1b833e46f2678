#include "api/account/login.hpp"

#include "api/account/sql.hpp"
#include "store/schema_versions.hpp"

#include "api/account/sign_in_links.hpp"
#include "api/common/failure_run.hpp"
#include "api/common/refusals.hpp"
#include "api/common/schema_gate.hpp"
#include "auth/device_label.hpp"
#include "auth/origin.hpp"
#include "base/names.hpp"
#include "base/text.hpp"
#include "metrics/registry.hpp"
#include "store/query.hpp"
#include "web/json_exchange.hpp"

#include <unistd.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tally::api {

namespace {

// The users row of `name`, read in the table's column order: the one whose
// name is `name` by base::nameKey, so that "ava" signs in as "Ava". On an
// older file that holds two names of one key, the exact spelling wins, and
// a spelling that is neither of them names nobody. Nothing, too, when there
// is no such row or it cannot be read. Throws store::Error when the lookup
// itself fails: when it cannot be prepared, and when it fails as it runs
// (a table gone since the statement was cached, a lock that outlasts the
// busy timeout), since that is the service's failure, not an unknown name.
// The cursor, and with it the connection, ends on return, before the
// password check, which takes long.
std::optional<LoginOutput> findUser(web::Context& c, store::Database& db, const std::string& name) {
  const store::Argument arguments[] = {name};
  store::Rows rows = store::query(db, account_sql::kFindUser, arguments);
  std::vector<LoginOutput> found;
  while (rows.next()) {
    LoginOutput user;
    try {
      rows.scan(user.name, user.password, user.uid, user.role);
    } catch (const store::Error& e) {
      // The store never quotes a column's value, so the password stays out of the log.
      c.recordError({e.what(), {}, true});
      return std::nullopt;
    }
    found.push_back(std::move(user));
  }
  if (const store::Error* failed = rows.error()) throw *failed;
  if (found.empty() || (found.size() > 1 && found.front().name != name)) return std::nullopt;
  return std::move(found.front());
}

// Whether the password sent is the one `user` keeps. Runs one verification
// whether or not there is a user, so both cases take as long.
bool passwordMatches(auth::PasswordVerifier& passwords, const std::optional<LoginOutput>& user,
                     const std::string& given) {
  if (!user) {
    passwords.checkNothing(given);
    return false;
  }
  return passwords.check(user->password, given);
}

// The logins whose session could not be stored, told once per run on
// standard error, where handlers' failures go.
FailureRun& sessionWrites() {
  static FailureRun run("login: cannot store the session",
                        [](std::string_view line) { base::writeAll(STDERR_FILENO, line); });
  return run;
}

// Starts the session, or answers 503 (with Retry-After, no body) when the
// file cannot take it: read-only, damaged, full or locked past the busy
// timeout. That is the service's state, not the caller's mistake, and the
// same for every login until the operator acts, so it is one line in the
// log, not a report per request. Whether the session started.
bool startSession(web::Context& c, const Auth& auth, const LoginOutput& user) {
  std::string token;
  try {
    for (std::string_view old : auth::sessionTokens(c.request)) auth.sessions.end(old);
    token = auth.sessions.start({user.uid, user.name, user.role},
                                auth::deviceLabel(c.request.header("User-Agent")));
  } catch (const store::Error& e) {
    sessionWrites().failed(e.what());
    c.response.setHeader("Retry-After", "1");
    web::answerWithoutBody(c, 503);
    return false;
  }
  sessionWrites().worked();
  c.response.setHeader("Set-Cookie", auth::sessionCookie(token, auth.cookies));
  return true;
}

// Whether an admin deactivated the user; never on a file older than the
// settings of people.
bool deactivated(store::Database& db, std::int64_t uid) {
  if (!hasSchema(db, store::kManagementVersion)) return false;
  const store::Argument arguments[] = {uid};
  store::Rows rows = store::query(db, account_sql::kDeactivated, arguments);
  const bool found = rows.next();
  if (const store::Error* failed = rows.error()) throw *failed;
  return found;
}

// Failed logins and those refused for too many failures, for the metrics.
struct LoginCounts {
  metrics::Counter& failures;
  metrics::Counter& refusals;
};

const LoginCounts& loginCounts() {
  static const LoginCounts counts{
      metrics::Registry::global().counter("tally_login_failures_total",
                                          "Logins answered 404: an unknown name or a wrong password."),
      metrics::Registry::global().counter("tally_login_refusals_total",
                                          "Logins answered 429: too many failures for the name or browser.")};
  return counts;
}

}  // namespace

void registerLoginMetrics() { loginCounts(); }

void login(web::Context& c, store::Database& db, const Auth& auth) {
  if (auth::refuseAnotherOrigin(c)) return;
  LoginInput posted;
  const bool decoded = web::Decode(c, posted);
  // From here on `posted` is the echo, and no reply carries a password.
  const std::string password = std::exchange(posted.password, std::string());
  if (!decoded) {
    web::Reply(c, 400, posted);
    return;
  }
  const std::vector<std::string_view> devices = auth::cookieValues(c.request, auth::kDeviceCookie);
  // A browser's entry stands for the name however it is typed.
  const std::string key = base::nameKey(posted.name);
  const std::string device = auth.devices.recognise(devices, key).value_or(std::string());
  if (const std::chrono::seconds wait = auth.limiter.attempt(posted.name, device); wait.count() > 0) {
    c.response.setHeader("Retry-After", std::to_string(wait.count()));
    loginCounts().refusals.add();
    web::Reply(c, 429, posted);
    return;
  }

  std::optional<LoginOutput> user = findUser(c, db, posted.name);
  if (!passwordMatches(auth.passwords, user, password)) {
    loginCounts().failures.add();
    web::Reply(c, 404, posted);
    return;
  }
  auth.limiter.succeeded(posted.name, device);
  if (deactivated(db, user->uid)) {
    web::answerWithoutBody(c, 403);
    return;
  }
  user->password.clear();
  if (!startSession(c, auth, *user)) return;
  // A header of its own: setHeader would replace the session's.
  c.response.headers.emplace_back("Set-Cookie",
                                  auth.devices.cookie(auth.devices.issue(devices, key), auth.cookies));
  web::Reply(c, 200, *user);
}

void logout(web::Context& c, auth::Sessions& sessions, auth::CookiePolicy cookies) {
  if (auth::refuseAnotherOrigin(c)) return;
  for (std::string_view token : auth::sessionTokens(c.request)) sessions.end(token);
  c.response.setHeader("Set-Cookie", auth::clearedSessionCookie(cookies));
  web::answerWithoutBody(c, 204);
}

}  // namespace tally::api
