/*
 * Issues, shows and redeems the links with which a person chooses a password and is signed in. The
 * table keeps a token's digest; the token itself leaves only as issueSignInLink's result. A link
 * is good while its used column is NULL and its expiry lies ahead, and each query here that looks
 * one up asks both. readSignInLink only looks, so a link can be opened repeatedly before
 * redeemSignInLink spends it.
 */
#include "api/sign_in_links.hpp"


#include "api/form.hpp"
#include "api/iso_time.hpp"
#include "api/manage_rules.hpp"
#include "api/schema_gate.hpp"
#include "auth/device_label.hpp"
#include "auth/origin.hpp"
#include "auth/tokens.hpp"
#include "store/audit.hpp"
#include "store/query.hpp"
#include "web/empty_reply.hpp"
#include "web/json_exchange.hpp"

#include <array>
#include <optional>
#include <tuple>

#include <fmt/chrono.h>
#include <fmt/format.h>

namespace tally::api {

namespace {

// The byte limits bound what is passed on to the digest and to the password hash.
struct redeemInput {
  std::string Token;
  std::string Password;
  static constexpr auto fields() {
    return std::tuple{record::field("token", &redeemInput::Token, record::maxBytes(64)),
                      record::field("password", &redeemInput::Password, record::maxBytes(1024))};
  }
};

struct linkInput {
  std::string Token;
  static constexpr auto fields() {
    return std::tuple{record::field("token", &linkInput::Token, record::maxBytes(64))};
  }
};

// Whose a link is, as the page shows it before a password is chosen.
struct linkOwner {
  std::string Name;
  static constexpr auto fields() { return std::tuple{record::field("name", &linkOwner::Name)}; }
};

const Refusal kLinkNotWhole = Refusal::ofField("token", "This link is not whole: open it again from where you got it.");
// Also the answer for a well-formed token that was never issued: the lookup finds no row in any of
// these cases and does not tell them apart.
const Refusal kLinkSpent = Refusal::ofField("token", "This link has expired or was used already: ask for a new one.");

// Expiry is stored as text and compared in SQL with serverTime()'s text, so both must keep a form
// in which a later time sorts after an earlier one.
std::string timeIn(std::chrono::hours later) { return isoText(std::chrono::system_clock::now() + later); }

// person is filled only when refusal is empty; test refusal first.
struct Redeemed {
  Refusal refusal;
  loginOutput person;
};

// Whether a link of that digest is still good, read before its password is
// hashed, so that a made-up token costs a lookup and not a hash. The write
// asks again, in its transaction.
bool linkStillGood(store::Database& db, const std::string& digest) {
  const std::string now = serverTime();
  const store::Argument arguments[] = {digest, now};
  store::Rows rows =
      store::Query(db, "SELECT 1 FROM sign_in_links WHERE digest = ? AND used IS NULL AND expires > ?", arguments);
  // Next() gives false at the end of the rows and on a failure alike, so Err() has to be asked
  // before false may mean that there is no such link.
  const bool found = rows.Next();
  if (const store::Error* failed = rows.Err()) throw *failed;
  return found;
}

// Checks the link again and spends it in one write transaction. Of two requests with the same link
// that both passed linkStillGood, the later one finds used set here and gets kLinkSpent. The new
// password, the spent link and the audit line are committed together, and both refusals return
// before the first write.
Redeemed redeemInTransaction(store::Database& db, const std::string& digest, const std::string& hash) {
  store::WriteTransaction transaction(db);
  const std::string now = serverTime();
  const std::optional<std::int64_t> uid = store::firstInteger(
      transaction, "SELECT uid FROM sign_in_links WHERE digest = ? AND used IS NULL AND expires > ?", {digest, now});
  if (!uid) return {kLinkSpent, {}};
  loginOutput person;
  bool found = false;
  // The LEFT JOIN and COALESCE count a person without a person_settings row as active.
  transaction.forEachRow("SELECT users.uid, users.name, users.role, COALESCE(person_settings.active, 1) FROM users "
                         "LEFT JOIN person_settings USING (uid) WHERE users.uid = ?",
                         {*uid}, [&](const store::CurrentRow& row) {
                           std::int64_t active = 1;
                           const store::Target targets[] = {&person.UID, &person.Name, &person.Role, &active};
                           row.scan(targets);
                           found = active == 1;
                         });
  // Reached for an inactive person and for a uid with no user row. The link is not marked as used
  // in either case.
  if (!found) return {Refusal::ofStatus(403), {}};
  transaction.Execute("UPDATE users SET password = ? WHERE uid = ?", {hash, *uid});
  transaction.Execute("UPDATE sign_in_links SET used = ? WHERE digest = ?", {now, digest});
  store::writeAudit(transaction, {*uid, "user.link-used", fmt::format("user {}", *uid), "{}"});
  transaction.Commit();
  return {{}, std::move(person)};
}

}  // namespace

// Marks a person's unused links as used. Links already used keep the time of their real use,
// because the WHERE clause passes them by.
void retireSignInLinks(store::WriteTransaction& transaction, std::int64_t uid) {
  transaction.Execute("UPDATE sign_in_links SET used = ? WHERE uid = ? AND used IS NULL", {serverTime(), uid});
}

std::string issueSignInLink(store::WriteTransaction& transaction, std::int64_t uid) {
  std::string token = auth::newToken();
  const std::string now = serverTime();
  // Has to come before the INSERT, or the new link would be retired with the old ones. In this
  // order a person has at most one unused link.
  retireSignInLinks(transaction, uid);
  transaction.Execute("INSERT INTO sign_in_links (digest, uid, created, expires) VALUES (?, ?, ?, ?)",
                      {*auth::tokenDigest(token), uid, now, timeIn(kSignInLinkLife)});
  return token;
}

// The checks run from cheap to costly: origin, schema, form, the token's shape, the password's
// rules, one lookup, and only then the hash. A password that breaks the rules is refused before
// the link is touched, so the person can try again with the same link.
void redeemSignInLink(web::Context& c, store::Database& db, const Auth& auth, auth::PasswordCost cost) {
  if (auth::refuseAnotherOrigin(c)) return;
  if (!hasSchema(db, kManageSchema)) {
    web::answerWithoutBody(c, 503);
    return;
  }
  redeemInput posted;
  if (!decodeForm(c, posted, {"token", "password"})) return;
  const std::optional<std::string> digest = auth::tokenDigest(posted.Token);
  if (!digest) {
    answerRefusal(c, kLinkNotWhole);
    return;
  }
  if (const std::string problem = passwordProblem(posted.Password); !problem.empty()) {
    answerRefusal(c, Refusal::ofField("password", problem));
    return;
  }
  if (!linkStillGood(db, *digest)) {
    answerRefusal(c, kLinkSpent);
    return;
  }
  // Hashed before the write transaction opens, so that this deliberately slow step does not hold
  // up other writers.
  const std::string hash = auth::hashPassword(posted.Password, cost);
  Redeemed redeemed = redeemInTransaction(db, *digest, hash);
  if (redeemed.refusal) {
    answerRefusal(c, redeemed.refusal);
    return;
  }
  // The session starts only after the transaction has committed, so a refused or failed redemption
  // leaves no session and sets no cookie.
  const std::string token = auth.sessions.start({redeemed.person.UID, redeemed.person.Name, redeemed.person.Role},
                                                auth::deviceLabel(c.request.header("User-Agent")));
  c.response.setHeader("Set-Cookie", auth::sessionCookie(token, auth.cookies));
  web::Reply(c, 200, redeemed.person);
}

// Tells the page whose link it is, under the same conditions that redeeming asks for, and writes
// nothing to the database.
void readSignInLink(web::Context& c, store::Database& db) {
  if (auth::refuseAnotherOrigin(c)) return;
  if (!hasSchema(db, kManageSchema)) {
    web::answerWithoutBody(c, 503);
    return;
  }
  linkInput posted;
  if (!decodeForm(c, posted, {"token"})) return;
  const std::optional<std::string> digest = auth::tokenDigest(posted.Token);
  if (!digest) {
    answerRefusal(c, kLinkNotWhole);
    return;
  }
  // The arguments view their texts, which must outlive the query.
  const std::string now = serverTime();
  const store::Argument arguments[] = {*digest, now};
  store::Rows rows = store::Query(db,
                                  "SELECT users.name, COALESCE(person_settings.active, 1) FROM sign_in_links "
                                  "JOIN users USING (uid) LEFT JOIN person_settings USING (uid) "
                                  "WHERE digest = ? AND used IS NULL AND expires > ?",
                                  arguments);
  // No row is either a store failure, which is thrown, or a link that is unknown, used or expired,
  // which is refused.
  if (!rows.Next()) {
    if (const store::Error* failed = rows.Err()) throw *failed;
    answerRefusal(c, kLinkSpent);
    return;
  }
  linkOwner owner;
  std::int64_t active = 1;
  rows.Scan(owner.Name, active);
  // The link itself is good but its owner is not active: the same 403 that redeeming gives, here
  // before a password is typed.
  if (active != 1) {
    web::answerWithoutBody(c, 403);
    return;
  }
  web::Reply(c, 200, owner);
}

}  // namespace tally::api
