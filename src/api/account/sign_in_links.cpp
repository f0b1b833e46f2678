/*
 * Issues links with which a person chooses a password and is signed in, and redeems them. The
 * database keeps a digest of the token, and both handlers digest the token they are sent to find
 * its row. Reading a link only shows whose it is; redeeming looks the link up, hashes the
 * password, then looks again and writes everything in one transaction. The session starts only
 * after that transaction has committed.
 */
#include "api/account/sign_in_links.hpp"

#include "api/account/sql.hpp"
#include "store/schema_versions.hpp"

#include "api/common/change_stamps.hpp"
#include "api/common/form.hpp"
#include "api/common/refusals.hpp"
#include "api/common/schema_gate.hpp"
#include "auth/device_label.hpp"
#include "auth/origin.hpp"
#include "auth/tokens.hpp"
#include "base/iso_time.hpp"
#include "ledger/sign_in_links.hpp"
#include "store/audit.hpp"
#include "store/query.hpp"
#include "web/json_exchange.hpp"

#include <array>
#include <optional>
#include <tuple>

#include <fmt/chrono.h>
#include <fmt/format.h>

namespace tally::api {

namespace {

struct RedeemInput {
  std::string token;
  std::string password;
  static constexpr auto fields() {
    return std::tuple{record::field("token", &RedeemInput::token, record::maxBytes(64)),
                      record::field("password", &RedeemInput::password, record::maxBytes(1024))};
  }
};

struct LinkInput {
  std::string token;
  static constexpr auto fields() {
    return std::tuple{record::field("token", &LinkInput::token, record::maxBytes(64))};
  }
};

// Whose a link is, as the page shows it before a password is chosen.
struct LinkOwner {
  std::string name;
  static constexpr auto fields() { return std::tuple{record::field("name", &LinkOwner::name)}; }
};

// For a token that has no digest; it is answered without a lookup of the link.
const Refusal kLinkNotWhole =
    Refusal::ofField("token", "This link is not whole: open it again from where you got it.");
// The same answer serves for a link that is unknown, expired or used, so the reply does not tell
// which it was.
const Refusal kLinkSpent =
    Refusal::ofField("token", "This link has expired or was used already: ask for a new one.");

std::string timeIn(std::chrono::hours later) {
  return base::isoText(std::chrono::system_clock::now() + later);
}

// Either a refusal with an empty person, or no refusal and the person to sign in; the handler
// tests the refusal first.
struct Redeemed {
  Refusal refusal;
  LoginOutput person;
};

// Whether a link of that digest is still good, read before its password is
// hashed, so that a made-up token costs a lookup and not a hash. The write
// asks again, in its transaction.
bool linkStillGood(store::Database& db, const std::string& digest) {
  const std::string now = serverTime();
  const store::Argument arguments[] = {digest, now};
  store::Rows rows = store::query(db, account_sql::kLinkStillGood, arguments);
  const bool found = rows.next();
  // A failed read must not pass for a spent link, so it throws.
  if (const store::Error* failed = rows.error()) throw *failed;
  return found;
}

// The steps of a redemption of the link of that digest.
Redeemed redeemIn(store::WriteTransaction& transaction, const std::string& digest, const std::string& hash) {
  // The time is read afresh: a link good until 12:00:01 that passed the first look at 12:00:00 is
  // refused here if hashing lasted until 12:00:02.
  const std::string now = serverTime();
  const std::optional<std::int64_t> uid =
      store::firstInteger(transaction, account_sql::kLinkOwnerUid, {digest, now});
  if (!uid) return {kLinkSpent, {}};
  LoginOutput person;
  bool found = false;
  // The targets follow the order of the query's columns. Since found starts false, a person
  // without a row and a deactivated one both end in the 403 below, before anything is written.
  transaction.forEachRow(account_sql::kSessionPerson, {*uid}, [&](const store::CurrentRow& row) {
    std::int64_t active = 1;
    const store::Target targets[] = {&person.uid, &person.name, &person.role, &active};
    row.scanInto(targets);
    found = active == 1;
  });
  if (!found) return {Refusal::ofStatus(403), {}};
  // The new password, the mark on the link and the audit line share one commit, so a link is never
  // spent without its password being set.
  transaction.execute(account_sql::kSetPassword, {hash, *uid});
  transaction.execute(account_sql::kUseLink, {now, digest});
  store::writeAudit(
      transaction,
      {.actor = *uid, .action = "user.link-used", .subject = fmt::format("user {}", *uid), .detail = "{}"});
  transaction.commit();
  // The person's password is never filled in, so the reply sends it empty.
  return {{}, std::move(person)};
}

Redeemed redeemInTransaction(store::Database& db, const std::string& digest, const std::string& hash) {
  return store::writeTogetherGiving(db, [&digest, &hash](store::WriteTransaction& transaction) {
    return redeemIn(transaction, digest, hash);
  });
}

}  // namespace

// Works in the caller's transaction and does not commit it, so the link counts only once the
// caller commits. The token returned cannot be read back from the row later, which holds only its
// digest.
std::string issueSignInLink(store::WriteTransaction& transaction, std::int64_t uid) {
  std::string token = auth::newToken();
  const std::string now = serverTime();
  // Retires the person's earlier links before the insert; the other way round, the new link could
  // be retired with them.
  ledger::retireSignInLinks(transaction, uid);
  transaction.execute(account_sql::kInsertLink,
                      {*auth::tokenDigest(token), uid, now, timeIn(kSignInLinkLife)});
  return token;
}

void redeemSignInLink(web::Context& c, store::Database& db, const Auth& auth, auth::PasswordCost cost) {
  if (auth::refuseAnotherOrigin(c)) return;
  if (!hasSchema(db, store::kManagementVersion)) {
    web::answerWithoutBody(c, 503);
    return;
  }
  RedeemInput posted;
  if (!decodeForm(c, posted, {"token", "password"})) return;
  const std::optional<std::string> digest = auth::tokenDigest(posted.token);
  if (!digest) {
    answerRefusal(c, kLinkNotWhole);
    return;
  }
  // Judged before the link is touched, so a refused password leaves the link good for another try.
  if (const std::string problem = passwordProblem(posted.password); !problem.empty()) {
    answerRefusal(c, Refusal::ofField("password", problem));
    return;
  }
  if (!linkStillGood(db, *digest)) {
    answerRefusal(c, kLinkSpent);
    return;
  }
  const std::string hash = auth::hashPassword(posted.password, cost);
  Redeemed redeemed = redeemInTransaction(db, *digest, hash);
  // The link may have expired, been used or lost its active owner since the first look, so the
  // transaction's own answer decides.
  if (redeemed.refusal) {
    answerRefusal(c, redeemed.refusal);
    return;
  }
  const std::string token =
      auth.sessions.start({redeemed.person.uid, redeemed.person.name, redeemed.person.role},
                          auth::deviceLabel(c.request.header("User-Agent")));
  c.response.setHeader("Set-Cookie", auth::sessionCookie(token, auth.cookies));
  web::Reply(c, 200, redeemed.person);
}

// Does not mark the link used, so the page can be opened again before a password is chosen.
void readSignInLink(web::Context& c, store::Database& db) {
  if (auth::refuseAnotherOrigin(c)) return;
  if (!hasSchema(db, store::kManagementVersion)) {
    web::answerWithoutBody(c, 503);
    return;
  }
  LinkInput posted;
  if (!decodeForm(c, posted, {"token"})) return;
  const std::optional<std::string> digest = auth::tokenDigest(posted.token);
  if (!digest) {
    answerRefusal(c, kLinkNotWhole);
    return;
  }
  // The arguments view their texts, which must outlive the query.
  const std::string now = serverTime();
  const store::Argument arguments[] = {*digest, now};
  store::Rows rows = store::query(db, account_sql::kLinkOwner, arguments);
  if (!rows.next()) {
    if (const store::Error* failed = rows.error()) throw *failed;
    answerRefusal(c, kLinkSpent);
    return;
  }
  LinkOwner owner;
  std::int64_t active = 1;
  rows.scan(owner.name, active);
  // The same 403 as a redemption would give, but told before the person has chosen a password.
  if (active != 1) {
    web::answerWithoutBody(c, 403);
    return;
  }
  web::Reply(c, 200, owner);
}

}  // namespace tally::api
