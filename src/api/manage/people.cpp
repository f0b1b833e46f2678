#include "api/manage/people.hpp"
#include "store/schema_versions.hpp"

#include "api/rewards/claims.hpp"
#include "api/common/form.hpp"
#include "api/common/people_state.hpp"
#include "api/common/change_stamps.hpp"
#include "api/manage/manage_rules.hpp"
#include "api/common/names.hpp"
#include "api/rewards/redemptions.hpp"
#include "api/common/schema_gate.hpp"
#include "api/account/sign_in_links.hpp"
#include "api/common/steps.hpp"
#include "auth/session_step.hpp"
#include "store/audit.hpp"
#include "api/common/refusals.hpp"
#include "web/json_exchange.hpp"

#include <sodium.h>

#include <fmt/format.h>

namespace tally::api {

namespace {

struct PersonForm {
  std::int64_t uid = 0;
  std::string name;
  std::string role;
  std::string password;
  std::int64_t link = 0;
  std::int64_t active = 1;

  static constexpr auto fields() {
    return std::tuple{record::field("uid", &PersonForm::uid), record::field("name", &PersonForm::name),
                      record::field("role", &PersonForm::role, record::maxBytes(16)),
                      record::field("password", &PersonForm::password, record::maxBytes(1024)),
                      record::field("link", &PersonForm::link), record::field("active", &PersonForm::active)};
  }
};

std::string subjectOf(std::int64_t uid) { return fmt::format("user {}", uid); }

bool validRole(const std::string& role) { return base::validRole(role); }

// A password nobody knows, for a person who chooses theirs through a link.
std::string unusablePassword(auth::PasswordCost cost) {
  unsigned char bytes[32];
  randombytes_buf(bytes, sizeof bytes);
  char text[65];
  sodium_bin2hex(text, sizeof text, bytes, sizeof bytes);
  return hashPassword(text, cost);
}

std::optional<Person> personIn(store::WriteTransaction& transaction, std::int64_t uid) {
  std::optional<Person> found;
  transaction.forEachRow(
      "SELECT users.uid, users.name, users.role, COALESCE(person_settings.active, 1) FROM users "
      "LEFT JOIN person_settings USING (uid) WHERE users.uid = ?",
      {uid}, [&found](const store::CurrentRow& row) {
        Person p;
        const store::Target targets[] = {&p.uid, &p.name, &p.role, &p.active};
        row.scanInto(targets);
        found = std::move(p);
      });
  return found;
}

// The result of a change: a refusal, or the person as the change left them.
struct Changed {
  Refusal refusal;
  Person who;
  std::string link;
  bool roleChanged = false;
};

// Runs `change` for the person the form names, in a transaction whose
// caller is checked to be an active admin first; commits when it refuses nothing.
template <class Change>
Changed changePerson(store::Database& db, std::int64_t actor, std::int64_t uid, Change&& change) {
  store::WriteTransaction transaction(db);
  if (!isActiveAdmin(transaction, actor)) return {Refusal::ofStatus(403), {}, {}, false};
  std::optional<Person> who = personIn(transaction, uid);
  if (!who) return {Refusal::ofField("uid", "There is nobody with this number."), {}, {}, false};
  Changed changed{{}, std::move(*who), {}, false};
  changed.refusal = change(transaction, changed);
  if (!changed.refusal) transaction.commit();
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
  const Person& p = changed.who;
  web::Reply(c, 200, PersonWithLink{p.uid, p.name, p.role, p.active, changed.link});
}

Refusal lastAdminRefusal(std::string_view field) {
  return Refusal::ofField(field, "Tally needs at least one admin who can sign in: make someone else admin first.");
}

// Whether taking `who`'s admin sign-in away (a demotion, a deactivation, a
// removal, a password only a link can set) would leave no admin who can
// sign in. An admin waiting for their link's use keeps the last place, but
// gives it to nobody else.
bool isLastAdminWhoCanSignIn(store::WriteTransaction& transaction, const Person& who) {
  return who.role == auth::kAdminRole && who.active == 1 &&
         otherAdminsWhoCanSignIn(transaction, who.uid) == 0;
}

// The uid `name` ended with in `transaction`, after its insert: a trigger
// moves a new row above the file's high-water mark, after the rowid that
// last_insert_rowid() still reports.
std::int64_t uidNamed(store::WriteTransaction& transaction, const std::string& name) {
  return *store::firstInteger(transaction, "SELECT uid FROM users WHERE name = ?", {name});
}

// Whether the file holds the claims and redemptions that a person's leaving withdraws.
bool hasPendingItems(store::Database& db) { return hasSchema(db, store::kRewardsVersion); }

// A person who leaves or is deactivated leaves nothing waiting for an admin:
// an approval would otherwise credit or spend for someone who cannot use it.
void withdrawPendingOf(store::WriteTransaction& transaction, std::int64_t uid, std::int64_t actor,
                       const std::string& reason) {
  const std::string at = serverTime();
  withdrawPendingClaimsOf(transaction, uid, actor, at, reason);
  withdrawPendingRedemptionsOf(transaction, uid, actor, at, reason);
}

}  // namespace

void getPeople(web::Context& c, store::Database& db) {
  if (!auth::requireUser(c)) return;
  store::Rows rows = db.query(
      "SELECT users.uid, users.name, users.role, COALESCE(person_settings.active, 1) FROM users "
      "LEFT JOIN person_settings USING (uid) ORDER BY users.uid");
  replyWithAll<PersonList>(c, rows);
}

void addPerson(web::Context& c, store::Database& db, const PeopleAccess& access) {
  const auth::SessionUser* caller = admin(c);
  if (!caller) return;
  PersonForm form;
  if (!decodeForm(c, form, {"name", "role"})) return;
  const NameCheck name = checkName(form.name);
  if (!name.ok()) return answerRefusal(c, Refusal::ofField("name", name.problem));
  if (!validRole(form.role)) return answerRefusal(c, Refusal::ofField("role", "Choose admin or member."));
  const bool byLink = form.link != 0;
  if (!byLink) {
    if (const std::string problem = passwordProblem(form.password); !problem.empty()) {
      return answerRefusal(c, Refusal::ofField("password", problem));
    }
  }
  const std::string hash = byLink ? unusablePassword(access.cost) : auth::hashPassword(form.password, access.cost);

  store::WriteTransaction transaction(db);
  if (!isActiveAdmin(transaction, caller->uid)) return web::answerWithoutBody(c, 403);
  if (personNameTaken(transaction, name.name, 0)) {
    return answerRefusal(c, Refusal::ofField("name", "Someone has this name already."));
  }
  transaction.execute("INSERT INTO users (name, password, role) VALUES (?, ?, ?)", {name.name, hash, form.role});
  const std::int64_t uid = uidNamed(transaction, name.name);
  // A uid used before (by someone removed) starts afresh.
  transaction.execute("DELETE FROM person_settings WHERE uid = ?", {uid});
  std::string link;
  if (byLink) link = issueSignInLink(transaction, uid);
  store::writeAudit(transaction, {caller->uid, "user.add", subjectOf(uid),
                                  detailOf({{"name", name.name}, {"role", form.role},
                                            {"by", std::string(byLink ? "link" : "password")}})});
  transaction.commit();
  // Nobody else could have signed in as a new uid; one reused is cleared.
  access.sessions.endAllOf(uid);
  web::Reply(c, 200, PersonWithLink{uid, name.name, form.role, 1, link});
}

void renamePerson(web::Context& c, store::Database& db, const PeopleAccess& access) {
  const auth::SessionUser* caller = admin(c);
  if (!caller) return;
  PersonForm form;
  if (!decodeForm(c, form, {"uid", "name"})) return;
  const NameCheck name = checkName(form.name);
  if (!name.ok()) return answerRefusal(c, Refusal::ofField("name", name.problem));
  const Changed renamed = changePerson(db, caller->uid, form.uid, [&](store::WriteTransaction& t, Changed& changed) {
                if (personNameTaken(t, name.name, form.uid)) {
                  return Refusal::ofField("name", "Someone has this name already.");
                }
                t.execute("UPDATE users SET name = ? WHERE uid = ?", {name.name, form.uid});
                store::writeAudit(t, {caller->uid, "user.rename", subjectOf(form.uid),
                                      detailOf({{"from", changed.who.name}, {"to", name.name}})});
                changed.who.name = name.name;
                return Refusal{};
              });
  if (!renamed.refusal) access.sessions.recheckOf(form.uid);
  replyPerson(c, renamed);
}

void setRole(web::Context& c, store::Database& db, const PeopleAccess& access) {
  const auth::SessionUser* caller = admin(c);
  if (!caller) return;
  PersonForm form;
  if (!decodeForm(c, form, {"uid", "role"})) return;
  if (!validRole(form.role)) return answerRefusal(c, Refusal::ofField("role", "Choose admin or member."));
  const Changed changed = changePerson(db, caller->uid, form.uid, [&](store::WriteTransaction& t, Changed& ch) {
    if (ch.who.role == form.role) return Refusal{};
    if (isLastAdminWhoCanSignIn(t, ch.who)) return lastAdminRefusal("role");
    t.execute("UPDATE users SET role = ? WHERE uid = ?", {form.role, form.uid});
    store::writeAudit(t, {caller->uid, "user.role", subjectOf(form.uid),
                          detailOf({{"from", ch.who.role}, {"to", form.role}})});
    ch.who.role = form.role;
    ch.roleChanged = true;
    return Refusal{};
  });
  if (!changed.refusal && changed.roleChanged) access.sessions.endAllOf(form.uid);
  replyPerson(c, changed);
}

void resetPassword(web::Context& c, store::Database& db, const PeopleAccess& access) {
  const auth::SessionUser* caller = admin(c);
  if (!caller) return;
  PersonForm form;
  if (!decodeForm(c, form, {"uid"})) return;
  const bool byLink = form.link != 0;
  if (!byLink) {
    if (const std::string problem = passwordProblem(form.password); !problem.empty()) {
      return answerRefusal(c, Refusal::ofField("password", problem));
    }
  }
  const std::string hash = byLink ? unusablePassword(access.cost) : auth::hashPassword(form.password, access.cost);
  const Changed changed = changePerson(db, caller->uid, form.uid, [&](store::WriteTransaction& t, Changed& ch) {
    if (byLink && isLastAdminWhoCanSignIn(t, ch.who)) {
      return Refusal::ofField("link",
                              "Tally needs at least one admin who can sign in: set a password instead, "
                              "or make someone else admin first.");
    }
    t.execute("UPDATE users SET password = ? WHERE uid = ?", {hash, form.uid});
    if (byLink) {
      ch.link = issueSignInLink(t, form.uid);
    } else {
      retireSignInLinks(t, form.uid);
    }
    store::writeAudit(t, {caller->uid, "user.password-reset", subjectOf(form.uid),
                          detailOf({{"by", std::string(byLink ? "link" : "password")}})});
    return Refusal{};
  });
  if (!changed.refusal) access.sessions.endAllOf(form.uid);
  replyWithLink(c, changed);
}

void setPersonActive(web::Context& c, store::Database& db, const PeopleAccess& access) {
  const auth::SessionUser* caller = admin(c);
  if (!caller) return;
  PersonForm form;
  if (!decodeForm(c, form, {"uid", "active"})) return;
  if (form.active != 0 && form.active != 1) {
    return answerRefusal(c, Refusal::ofField("active", "Send 1 to reactivate or 0 to deactivate."));
  }
  if (form.active == 0 && form.uid == caller->uid) {
    return answerRefusal(c, Refusal::ofField("uid", "You cannot deactivate yourself."));
  }
  const bool withdraws = form.active == 0 && hasPendingItems(db);
  const Changed changed = changePerson(db, caller->uid, form.uid, [&](store::WriteTransaction& t, Changed& ch) {
    if (ch.who.active == form.active) return Refusal{};
    if (form.active == 0 && isLastAdminWhoCanSignIn(t, ch.who)) return lastAdminRefusal("uid");
    if (withdraws) withdrawPendingOf(t, form.uid, caller->uid, "The person was deactivated.");
    t.execute("INSERT INTO person_settings (uid, active) VALUES (?, ?) "
              "ON CONFLICT (uid) DO UPDATE SET active = excluded.active",
              {form.uid, form.active});
    store::writeAudit(t, {caller->uid, form.active == 0 ? "user.deactivate" : "user.reactivate",
                          subjectOf(form.uid), "{}"});
    ch.who.active = form.active;
    return Refusal{};
  });
  if (!changed.refusal && form.active == 0) access.sessions.endAllOf(form.uid);
  replyPerson(c, changed);
}

void removePerson(web::Context& c, store::Database& db, const PeopleAccess& access) {
  const auth::SessionUser* caller = admin(c);
  if (!caller) return;
  PersonForm form;
  if (!decodeForm(c, form, {"uid"})) return;
  if (form.uid == caller->uid) return answerRefusal(c, Refusal::ofField("uid", "You cannot remove yourself."));
  const bool withdraws = hasPendingItems(db);
  const Changed changed = changePerson(db, caller->uid, form.uid, [&](store::WriteTransaction& t, Changed& ch) {
    if (store::firstInteger(t, "SELECT 1 FROM history WHERE uid = ? LIMIT 1", {form.uid})) {
      return Refusal::ofField("uid", "This person has history: deactivate them instead.");
    }
    if (isLastAdminWhoCanSignIn(t, ch.who)) return lastAdminRefusal("uid");
    if (withdraws) withdrawPendingOf(t, form.uid, caller->uid, "The person was removed.");
    t.execute("DELETE FROM users WHERE uid = ?", {form.uid});
    t.execute("DELETE FROM person_settings WHERE uid = ?", {form.uid});
    t.execute("DELETE FROM sign_in_links WHERE uid = ?", {form.uid});
    store::writeAudit(t, {caller->uid, "user.remove", subjectOf(form.uid), detailOf({{"name", ch.who.name}})});
    return Refusal{};
  });
  if (changed.refusal) return answerRefusal(c, changed.refusal);
  access.sessions.endAllOf(form.uid);
  web::answerWithoutBody(c, 204);
}

}  // namespace tally::api
