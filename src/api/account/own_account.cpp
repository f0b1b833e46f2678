/*
 * Lets a signed-in person change their own password and list or end their own sessions. Each
 * handler takes the caller from the request first and stops when there is none, then works by that
 * caller's uid alone. The password change has the longest path: limiter, check of the current
 * password, rule for the new one, hash, one transaction for the row and its audit line, and only
 * then the sessions. Its order matters, since each step assumes that the one before it has passed.
 */
#include "api/account/own_account.hpp"

#include "api/account/sql.hpp"

#include "api/account/sign_in_links.hpp"
#include "api/common/form.hpp"
#include "api/common/refusals.hpp"
#include "auth/cookies.hpp"
#include "auth/device_label.hpp"
#include "auth/session_step.hpp"
#include "store/audit.hpp"
#include "store/query.hpp"
#include "web/json_exchange.hpp"

#include <fmt/chrono.h>
#include <fmt/format.h>

namespace tally::api {

namespace {

// Shared by two handlers: changePassword names "current" and "password" to decodeForm, endSession
// only "id". The password limits match LoginInput, so a password that fits the login form fits
// here too.
struct PasswordForm {
  std::string current;
  std::string password;
  std::string id;

  static constexpr auto fields() {
    return std::tuple{record::field("current", &PasswordForm::current, record::maxBytes(1024)),
                      record::field("password", &PasswordForm::password, record::maxBytes(1024)),
                      record::field("id", &PasswordForm::id, record::maxBytes(64))};
  }
};

// Cuts to milliseconds, then splits off the whole seconds, so that the format prints exactly three
// digits of fraction. 1.2345 seconds after the epoch gives 1234 ms, split into 1 s and 234 ms:
// "1970-01-01T00:00:01.234Z". Flooring keeps the remainder within 0 to 999 even for times before
// the epoch.
std::string isoOf(std::chrono::system_clock::time_point at) {
  const auto ms = std::chrono::floor<std::chrono::milliseconds>(at);
  const auto seconds = std::chrono::floor<std::chrono::seconds>(ms);
  return fmt::format("{:%Y-%m-%dT%H:%M:%S}.{:03d}Z", seconds, (ms - seconds).count());
}

// The caller's stored password; nothing when their row is gone.
std::optional<std::string> storedPassword(store::Database& db, std::int64_t uid) {
  const store::Argument arguments[] = {uid};
  store::Rows rows = store::query(db, account_sql::kStoredPassword, arguments);
  // No row can mean a failed read as well as a missing user, so the error is looked at before
  // nothing is returned.
  if (!rows.next()) {
    if (const store::Error* failed = rows.error()) throw *failed;
    return std::nullopt;
  }
  std::string stored;
  rows.scan(stored);
  return stored;
}

// The public ids of the sessions this request came with.
std::vector<std::string> requestSessionIds(const http::Request& request) {
  std::vector<std::string> ids;
  for (std::string_view token : auth::sessionTokens(request)) ids.push_back(auth::Sessions::handleOf(token));
  return ids;
}

// A wrong current password, in the audit log: a stolen session guessing
// leaves a trace that the person and their admins can see.
void auditFailedCheck(store::Database& db, std::int64_t uid, std::string_view action) {
  store::writeTogether(db, [uid, action](store::WriteTransaction& transaction) {
    store::writeAudit(transaction, {.actor = uid,
                                    .action = std::string(action),
                                    .subject = fmt::format("user {}", uid),
                                    .detail = "{}"});
    transaction.commit();
  });
}

// Too many wrong current passwords: the session that made them ends, and
// its browser is told to forget the cookie.
void endGuessingSession(web::Context& c, store::Database& db, const Auth& auth, std::int64_t uid,
                        std::chrono::seconds wait) {
  // The sessions end before the audit line is written, so they are gone even if that write throws.
  for (std::string_view token : auth::sessionTokens(c.request)) auth.sessions.end(token);
  auditFailedCheck(db, uid, "user.password-refused");
  c.recordError(
      {fmt::format("changePassword: too many wrong current passwords for user {}; the session ended", uid),
       {},
       false});
  c.response.setHeader("Set-Cookie", auth::clearedSessionCookie(auth.cookies));
  c.response.setHeader("Retry-After", std::to_string(wait.count()));
  web::answerWithoutBody(c, 429);
}

}  // namespace

void changePassword(web::Context& c, store::Database& db, const Auth& auth, auth::PasswordCost cost) {
  const auth::SessionUser* caller = auth::requireUser(c);
  if (!caller) return;
  PasswordForm form;
  if (!decodeForm(c, form, {"current", "password"})) return;
  // The limit goes by uid, so all sessions of one person share it.
  if (const std::chrono::seconds wait = auth.limiter.attemptAccount(caller->uid); wait.count() > 0) {
    return endGuessingSession(c, db, auth, caller->uid, wait);
  }
  const std::optional<std::string> stored = storedPassword(db, caller->uid);
  // With the row gone, checkNothing stands in for the check and the comma expression gives false,
  // so the caller gets the same refusal as for a wrong password.
  const bool matches = stored ? auth.passwords.check(*stored, form.current)
                              : (auth.passwords.checkNothing(form.current), false);
  if (!matches) {
    auditFailedCheck(db, caller->uid, "user.password-failed");
    return answerRefusal(c, Refusal::ofField("current", "This is not your current password."));
  }
  // Told to the limiter before the new password is judged: a right current password is no failed
  // guess, even if the new one is refused below.
  auth.limiter.accountSucceeded(caller->uid);
  if (const std::string problem = passwordProblem(form.password); !problem.empty()) {
    return answerRefusal(c, Refusal::ofField("password", problem));
  }
  // Hashing is slow by design, so it is done before the write transaction opens.
  const std::string hash = auth::hashPassword(form.password, cost);
  store::writeTogether(db, [&hash, uid = caller->uid](store::WriteTransaction& transaction) {
    transaction.execute(account_sql::kSetPassword, {hash, uid});
    store::writeAudit(
        transaction,
        {.actor = uid, .action = "user.password", .subject = fmt::format("user {}", uid), .detail = "{}"});
    transaction.commit();
  });
  // Comes after the commit, so a failed write leaves the sessions as they were. Ending must
  // precede starting, or the fresh session would end with the others.
  auth.sessions.endAllOf(caller->uid);
  const std::string token = auth.sessions.start(*caller, auth::deviceLabel(c.request.header("User-Agent")));
  c.response.setHeader("Set-Cookie", auth::sessionCookie(token, auth.cookies));
  web::answerWithoutBody(c, 204);
}

void getMySessions(web::Context& c, auth::Sessions& sessions) {
  const auth::SessionUser* caller = auth::requireUser(c);
  if (!caller) return;
  const std::vector<std::string> mine = requestSessionIds(c.request);
  SessionList reply;
  for (const auth::SessionView& view : sessions.of(caller->uid)) {
    // The views and handleOf use the same public ids, so the current session can be marked without
    // a token in the reply.
    const bool current = std::find(mine.begin(), mine.end(), view.id) != mine.end();
    reply.Items.push_back({view.id, view.device.empty() ? "A browser" : view.device, isoOf(view.started),
                           isoOf(view.lastUse), current ? 1 : 0});
  }
  web::Reply(c, 200, reply);
}

void endSession(web::Context& c, auth::Sessions& sessions) {
  const auth::SessionUser* caller = auth::requireUser(c);
  if (!caller) return;
  PasswordForm form;
  if (!decodeForm(c, form, {"id"})) return;
  // The uid goes with the id, so the id of another person's session is refused just like one that
  // has ended.
  if (!sessions.endOne(caller->uid, form.id)) {
    return answerRefusal(c, Refusal::ofField("id", "This session has ended already."));
  }
  web::answerWithoutBody(c, 204);
}

void endAllSessions(web::Context& c, auth::Sessions& sessions, auth::CookiePolicy cookies) {
  const auth::SessionUser* caller = auth::requireUser(c);
  if (!caller) return;
  sessions.endAllOf(caller->uid);
  c.response.setHeader("Set-Cookie", auth::clearedSessionCookie(cookies));
  web::answerWithoutBody(c, 204);
}

}  // namespace tally::api
