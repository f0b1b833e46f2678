/*
 * Handles an admin's changes to people, and the list of people that anyone signed in may read. A
 * change decodes a form, checks its fields, then works in one write transaction that checks the
 * caller again, changes the rows and writes the audit entry, so that these are stored together or
 * not at all. Changes to someone who exists go through changePerson, whose result carries the
 * refusal or the person to the reply. Sessions are not part of the transaction: they are ended or
 * rechecked after the commit, and only when nothing was refused.
 */
#include "api/people.hpp"

#include "api/claims.hpp"
#include "api/form.hpp"
#include "api/manage_rules.hpp"
#include "api/names.hpp"
#include "api/redemptions.hpp"
#include "api/reward_routes.hpp"
#include "api/schema_gate.hpp"
#include "api/sign_in_links.hpp"
#include "api/steps.hpp"
#include "auth/session_step.hpp"
#include "store/audit.hpp"
#include "web/empty_reply.hpp"
#include "web/json_exchange.hpp"

#include <sodium.h>

#include <fmt/format.h>

namespace tally::api {

namespace {

// One form for all the changes here; each handler reads just the fields it needs. Link starts at
// 0, so a password is expected unless the body asks for a link.
struct personForm {
  std::int64_t UID = 0;
  std::string Name;
  std::string Role;
  std::string Password;
  std::int64_t Link = 0;
  std::int64_t Active = 1;

  static constexpr auto fields() {
    return std::tuple{record::field("uid", &personForm::UID), record::field("name", &personForm::Name),
                      record::field("role", &personForm::Role, record::maxBytes(16)),
                      record::field("password", &personForm::Password, record::maxBytes(1024)),
                      record::field("link", &personForm::Link), record::field("active", &personForm::Active)};
  }
};

std::string subjectOf(std::int64_t uid) { return fmt::format("user {}", uid); }

bool validRole(const std::string& role) { return base::validRole(role); }

// A password nobody knows, for a person who chooses theirs through a link.
std::string unusablePassword(auth::PasswordCost cost) {
  unsigned char bytes[32];
  randombytes_buf(bytes, sizeof bytes);
  // Two hex digits for each of the 32 bytes and the closing zero: 65.
  char text[65];
  sodium_bin2hex(text, sizeof text, bytes, sizeof bytes);
  return hashPassword(text, cost);
}

std::optional<person> personIn(store::WriteTransaction& transaction, std::int64_t uid) {
  std::optional<person> found;
  // Someone without a row in person_settings counts as active: the left join keeps them and
  // COALESCE turns the missing value into 1.
  transaction.forEachRow(
      "SELECT users.uid, users.name, users.role, COALESCE(person_settings.active, 1) FROM users "
      "LEFT JOIN person_settings USING (uid) WHERE users.uid = ?",
      {uid}, [&found](const store::CurrentRow& row) {
        person p;
        // In the order of the SELECT's columns; the two must change together.
        const store::Target targets[] = {&p.UID, &p.Name, &p.Role, &p.Active};
        row.scan(targets);
        found = std::move(p);
      });
  return found;
}

// The result of a change: a refusal, or the person as the change left them.
struct Changed {
  Refusal refusal;
  // Read before the change and shown in the reply after it, so a change must update this as well
  // as the row.
  person who;
  // Filled by a password reset that asks for a link; empty otherwise.
  std::string link;
  // Tells a real change of role from a request for the role already held, which ends no sessions.
  bool roleChanged = false;
};

// Runs `change` for the person the form names, in a transaction whose
// caller is checked to be an active admin first; commits when it refuses nothing.
template <class Change>
Changed changePerson(store::Database& db, std::int64_t actor, std::int64_t uid, Change&& change) {
  store::WriteTransaction transaction(db);
  // The session was checked before this transaction began; asking the database again catches a
  // caller who was demoted or deactivated in the meantime.
  if (!isActiveAdmin(transaction, actor)) return {Refusal::ofStatus(403), {}, {}, false};
  std::optional<person> who = personIn(transaction, uid);
  if (!who) return {Refusal::ofField("uid", "There is nobody with this number."), {}, {}, false};
  Changed changed{{}, std::move(*who), {}, false};
  // `change` sees the person as this transaction read them, so it can compare old values with new
  // ones before it overwrites them.
  changed.refusal = change(transaction, changed);
  // A refusal returns without Commit, so nothing that `change` wrote before refusing is kept. A
  // change that finds nothing to do refuses nothing and counts as a success.
  if (!changed.refusal) transaction.Commit();
  return changed;
}

const auth::SessionUser* admin(web::Context& c) { return auth::requireAdmin(c); }

void replyPerson(web::Context& c, const Changed& changed) {
  if (changed.refusal) {
    answerRefusal(c, changed.refusal);
    return;
  }
  web::Reply(c, 200, changed.who);
}

void replyWithLink(web::Context& c, const Changed& changed) {
  if (changed.refusal) {
    answerRefusal(c, changed.refusal);
    return;
  }
  const person& p = changed.who;
  web::Reply(c, 200, personWithLink{p.UID, p.Name, p.Role, p.Active, changed.link});
}

// `field` is the form's field the message belongs to: "role" for a demotion, "uid" for a
// deactivation or a removal.
Refusal lastAdminRefusal(std::string_view field) {
  return Refusal::ofField(field, "Tally needs at least one admin who can sign in: make someone else admin first.");
}

// Whether taking `who`'s admin sign-in away (a demotion, a deactivation, a
// removal, a password only a link can set) would leave no admin who can
// sign in. An admin waiting for their link's use keeps the last place, but
// gives it to nobody else.
bool isLastAdminWhoCanSignIn(store::WriteTransaction& transaction, const person& who) {
  // A member or a deactivated admin holds no admin sign-in to lose, so the count is skipped for
  // them. For an active admin, 0 others gives true and 1 other gives false.
  return who.Role == auth::kAdminRole && who.Active == 1 &&
         otherAdminsWhoCanSignIn(transaction, who.UID) == 0;
}

// The uid `name` ended with in `transaction`, after its insert: a trigger
// moves a new row above the file's high-water mark, after the rowid that
// last_insert_rowid() still reports.
std::int64_t uidNamed(store::WriteTransaction& transaction, const std::string& name) {
  // The dereference needs the row to exist: call this only after the insert, in the same
  // transaction. The name finds one row because addPerson has checked there that it is free.
  return *store::firstInteger(transaction, "SELECT uid FROM users WHERE name = ?", {name});
}

// Whether the file holds the claims and redemptions that a person's leaving withdraws.
bool hasPendingItems(store::Database& db) { return hasSchema(db, kRewardsSchemaVersion); }

// A person who leaves or is deactivated leaves nothing waiting for an admin:
// an approval would otherwise credit or spend for someone who cannot use it.
void withdrawPendingOf(store::WriteTransaction& transaction, std::int64_t uid, std::int64_t actor,
                       const std::string& reason) {
  // Read once, so that everything withdrawn together carries the same time.
  const std::string at = serverTime();
  withdrawPendingClaimsOf(transaction, uid, actor, at, reason);
  withdrawPendingRedemptionsOf(transaction, uid, actor, at, reason);
}

}  // namespace

void getPeople(web::Context& c, store::Database& db) {
  if (!auth::requireUser(c)) return;
  // The same columns and the same default for `active` as in personIn, so the list and the replies
  // to changes agree about a person.
  store::Rows rows = db.Query(
      "SELECT users.uid, users.name, users.role, COALESCE(person_settings.active, 1) FROM users "
      "LEFT JOIN person_settings USING (uid) ORDER BY users.uid");
  replyWithAll<personArray>(c, rows);
}

void addPerson(web::Context& c, store::Database& db, const PeopleAccess& access) {
  const auth::SessionUser* caller = admin(c);
  if (!caller) return;
  personForm form;
  if (!decodeForm(c, form, {"name", "role"})) return;
  const NameCheck name = checkName(form.Name);
  if (!name.ok()) return answerRefusal(c, Refusal::ofField("name", name.problem));
  if (!validRole(form.Role)) return answerRefusal(c, Refusal::ofField("role", "Choose admin or member."));
  // With a link, a password in the form is neither checked nor used.
  const bool byLink = form.Link != 0;
  if (!byLink) {
    if (const std::string problem = passwordProblem(form.Password); !problem.empty()) {
      return answerRefusal(c, Refusal::ofField("password", problem));
    }
  }
  // Hashing a password is slow on purpose, so it is done before the write transaction opens;
  // inside it, every other writer would wait for it.
  const std::string hash = byLink ? unusablePassword(access.cost) : auth::hashPassword(form.Password, access.cost);

  store::WriteTransaction transaction(db);
  if (!isActiveAdmin(transaction, caller->UID)) return web::answerWithoutBody(c, 403);
  // Asked in the transaction that inserts, so nobody can take the name between the check and the
  // insert.
  if (personNameTaken(transaction, name.name, 0)) {
    return answerRefusal(c, Refusal::ofField("name", "Someone has this name already."));
  }
  transaction.Execute("INSERT INTO users (name, password, role) VALUES (?, ?, ?)", {name.name, hash, form.Role});
  const std::int64_t uid = uidNamed(transaction, name.name);
  // A uid used before (by someone removed) starts afresh.
  transaction.Execute("DELETE FROM person_settings WHERE uid = ?", {uid});
  std::string link;
  // Issued in the same transaction as the insert: a person whose password nobody knows is not
  // stored without the link that lets them choose one.
  if (byLink) link = issueSignInLink(transaction, uid);
  // Records whether a link or a password was used, but neither of the two themselves.
  store::writeAudit(transaction, {caller->UID, "user.add", subjectOf(uid),
                                  detailOf({{"name", name.name}, {"role", form.Role},
                                            {"by", std::string(byLink ? "link" : "password")}})});
  transaction.Commit();
  // Nobody else could have signed in as a new uid; one reused is cleared.
  access.sessions.endAllOf(uid);
  // The reply is where the admin gets the link to pass on; it is empty when a password was set.
  web::Reply(c, 200, personWithLink{uid, name.name, form.Role, 1, link});
}

void renamePerson(web::Context& c, store::Database& db, const PeopleAccess& access) {
  const auth::SessionUser* caller = admin(c);
  if (!caller) return;
  personForm form;
  if (!decodeForm(c, form, {"uid", "name"})) return;
  const NameCheck name = checkName(form.Name);
  if (!name.ok()) return answerRefusal(c, Refusal::ofField("name", name.problem));
  const Changed renamed = changePerson(db, caller->UID, form.UID, [&](store::WriteTransaction& t, Changed& changed) {
                // Given the person's own uid, unlike in addPerson, where there is none yet and 0
                // is passed.
                if (personNameTaken(t, name.name, form.UID)) {
                  return Refusal::ofField("name", "Someone has this name already.");
                }
                t.Execute("UPDATE users SET name = ? WHERE uid = ?", {name.name, form.UID});
                store::writeAudit(t, {caller->UID, "user.rename", subjectOf(form.UID),
                                      detailOf({{"from", changed.who.Name}, {"to", name.name}})});
                changed.who.Name = name.name;
                return Refusal{};
              });
  // A new name is no reason to sign anyone out, so the sessions are rechecked here, where a change
  // of role or password ends them.
  if (!renamed.refusal) access.sessions.recheckOf(form.UID);
  replyPerson(c, renamed);
}

void setRole(web::Context& c, store::Database& db, const PeopleAccess& access) {
  const auth::SessionUser* caller = admin(c);
  if (!caller) return;
  personForm form;
  if (!decodeForm(c, form, {"uid", "role"})) return;
  if (!validRole(form.Role)) return answerRefusal(c, Refusal::ofField("role", "Choose admin or member."));
  const Changed changed = changePerson(db, caller->UID, form.UID, [&](store::WriteTransaction& t, Changed& ch) {
    // Asking for the role already held succeeds with no audit entry and leaves the person signed
    // in.
    if (ch.who.Role == form.Role) return Refusal{};
    // Can refuse only a demotion: someone being promoted is not an admin yet, so the test gives
    // false for them.
    if (isLastAdminWhoCanSignIn(t, ch.who)) return lastAdminRefusal("role");
    t.Execute("UPDATE users SET role = ? WHERE uid = ?", {form.Role, form.UID});
    store::writeAudit(t, {caller->UID, "user.role", subjectOf(form.UID),
                          detailOf({{"from", ch.who.Role}, {"to", form.Role}})});
    ch.who.Role = form.Role;
    ch.roleChanged = true;
    return Refusal{};
  });
  // A session carries the role it was given at login, so one that went on would keep the old role.
  if (!changed.refusal && changed.roleChanged) access.sessions.endAllOf(form.UID);
  replyPerson(c, changed);
}

void resetPassword(web::Context& c, store::Database& db, const PeopleAccess& access) {
  const auth::SessionUser* caller = admin(c);
  if (!caller) return;
  personForm form;
  if (!decodeForm(c, form, {"uid"})) return;
  const bool byLink = form.Link != 0;
  if (!byLink) {
    if (const std::string problem = passwordProblem(form.Password); !problem.empty()) {
      return answerRefusal(c, Refusal::ofField("password", problem));
    }
  }
  const std::string hash = byLink ? unusablePassword(access.cost) : auth::hashPassword(form.Password, access.cost);
  const Changed changed = changePerson(db, caller->UID, form.UID, [&](store::WriteTransaction& t, Changed& ch) {
    // Only the link is refused to the last admin: until it is used, nobody could sign in as admin.
    // A password from the form works at once, so the same person may still be given one.
    if (byLink && isLastAdminWhoCanSignIn(t, ch.who)) {
      return Refusal::ofField("link",
                              "Tally needs at least one admin who can sign in: set a password instead, "
                              "or make someone else admin first.");
    }
    t.Execute("UPDATE users SET password = ? WHERE uid = ?", {hash, form.UID});
    if (byLink) {
      ch.link = issueSignInLink(t, form.UID);
    } else {
      // A link issued earlier could otherwise still be used to replace the password just set.
      retireSignInLinks(t, form.UID);
    }
    store::writeAudit(t, {caller->UID, "user.password-reset", subjectOf(form.UID),
                          detailOf({{"by", std::string(byLink ? "link" : "password")}})});
    return Refusal{};
  });
  // Whoever signed in with the old password has to sign in again. That includes the caller, who
  // may reset their own password here.
  if (!changed.refusal) access.sessions.endAllOf(form.UID);
  replyWithLink(c, changed);
}

void setPersonActive(web::Context& c, store::Database& db, const PeopleAccess& access) {
  const auth::SessionUser* caller = admin(c);
  if (!caller) return;
  personForm form;
  if (!decodeForm(c, form, {"uid", "active"})) return;
  if (form.Active != 0 && form.Active != 1) {
    return answerRefusal(c, Refusal::ofField("active", "Send 1 to reactivate or 0 to deactivate."));
  }
  // Refused whatever the number of other admins; reactivating oneself is not stopped here.
  if (form.Active == 0 && form.UID == caller->UID) {
    return answerRefusal(c, Refusal::ofField("uid", "You cannot deactivate yourself."));
  }
  // A file whose schema is older than the rewards has no such items to withdraw, so the step is
  // left out for it.
  const bool withdraws = form.Active == 0 && hasPendingItems(db);
  const Changed changed = changePerson(db, caller->UID, form.UID, [&](store::WriteTransaction& t, Changed& ch) {
    // Nothing to store or audit when the state is already as asked, though a repeated deactivation
    // still ends the person's sessions below.
    if (ch.who.Active == form.Active) return Refusal{};
    if (form.Active == 0 && isLastAdminWhoCanSignIn(t, ch.who)) return lastAdminRefusal("uid");
    // Reactivating the person later does not bring these items back.
    if (withdraws) withdrawPendingOf(t, form.UID, caller->UID, "The person was deactivated.");
    // The row may not exist yet: a first deactivation inserts it with 0, and a later reactivation
    // finds it and updates it to 1.
    t.Execute("INSERT INTO person_settings (uid, active) VALUES (?, ?) "
              "ON CONFLICT (uid) DO UPDATE SET active = excluded.active",
              {form.UID, form.Active});
    store::writeAudit(t, {caller->UID, form.Active == 0 ? "user.deactivate" : "user.reactivate",
                          subjectOf(form.UID), "{}"});
    ch.who.Active = form.Active;
    return Refusal{};
  });
  if (!changed.refusal && form.Active == 0) access.sessions.endAllOf(form.UID);
  replyPerson(c, changed);
}

void removePerson(web::Context& c, store::Database& db, const PeopleAccess& access) {
  const auth::SessionUser* caller = admin(c);
  if (!caller) return;
  personForm form;
  if (!decodeForm(c, form, {"uid"})) return;
  if (form.UID == caller->UID) return answerRefusal(c, Refusal::ofField("uid", "You cannot remove yourself."));
  const bool withdraws = hasPendingItems(db);
  const Changed changed = changePerson(db, caller->UID, form.UID, [&](store::WriteTransaction& t, Changed& ch) {
    // History rows refer to the person by uid, and removing the user would leave them without a
    // name. Asked in the transaction that deletes, so no completion can be added in between.
    if (store::firstInteger(t, "SELECT 1 FROM history WHERE uid = ? LIMIT 1", {form.UID})) {
      return Refusal::ofField("uid", "This person has history: deactivate them instead.");
    }
    if (isLastAdminWhoCanSignIn(t, ch.who)) return lastAdminRefusal("uid");
    if (withdraws) withdrawPendingOf(t, form.UID, caller->UID, "The person was removed.");
    t.Execute("DELETE FROM users WHERE uid = ?", {form.UID});
    // The settings and links kept under the uid go with the person, so that none is left for
    // someone who gets the same number later.
    t.Execute("DELETE FROM person_settings WHERE uid = ?", {form.UID});
    t.Execute("DELETE FROM sign_in_links WHERE uid = ?", {form.UID});
    // The name goes into the entry because the row that held it is gone, and the uid alone would
    // no longer tell who it was.
    store::writeAudit(t, {caller->UID, "user.remove", subjectOf(form.UID), detailOf({{"name", ch.who.Name}})});
    return Refusal{};
  });
  if (changed.refusal) return answerRefusal(c, changed.refusal);
  access.sessions.endAllOf(form.UID);
  // No person is left to show, so success has no body, unlike the other changes.
  web::answerWithoutBody(c, 204);
}

}  // namespace tally::api
