/*
 * Lists, adds and changes the people of the group. A change handler checks the session and the
 * form first, then tests its rules, writes its rows and adds the audit line in one write
 * transaction. Changes to an existing person go through changeState with the steps personChange
 * prepares; adding, which has nobody to load, uses writeUnlessRefused directly. The steps are
 * lambdas that hand results such as a link or an old name to one another, and to the reply,
 * through the handler's locals. Sessions are touched after the write has succeeded, so a refused
 * change leaves them as they were.
 */
#include "api/manage/people.hpp"
#include "store/schema_versions.hpp"

#include "api/account/sign_in_links.hpp"
#include "api/common/change_stamps.hpp"
#include "api/common/form.hpp"
#include "api/common/names.hpp"
#include "api/common/people_state.hpp"
#include "api/common/refusals.hpp"
#include "api/common/schema_gate.hpp"
#include "api/common/state_change.hpp"
#include "api/common/steps.hpp"
#include "api/manage/manage_rules.hpp"
#include "api/manage/sql.hpp"
#include "auth/session_step.hpp"
#include "ledger/sign_in_links.hpp"
#include "ledger/waiting_items.hpp"
#include "store/audit.hpp"
#include "web/json_exchange.hpp"

#include <sodium.h>

#include <optional>
#include <string>
#include <utility>

#include <fmt/format.h>

namespace tally::api {

namespace {

// One form serves all the change routes, each reading the fields it needs. The initial values
// matter where a field stays unset: "link" 0 means a password is given, not a link.
struct PersonForm {
  std::int64_t uid = 0;
  std::string name;
  std::string role;
  std::string password;
  std::int64_t link = 0;
  std::int64_t active = 1;

  static constexpr auto fields() {
    return std::tuple{record::field("uid", &PersonForm::uid),
                      record::field("name", &PersonForm::name),
                      record::field("role", &PersonForm::role, record::maxBytes(16)),
                      record::field("password", &PersonForm::password, record::maxBytes(1024)),
                      record::field("link", &PersonForm::link),
                      record::field("active", &PersonForm::active)};
  }
};

std::string subjectOf(std::int64_t uid) { return fmt::format("user {}", uid); }

bool validRole(const std::string& role) { return base::validRole(role); }

// A password nobody knows, for a person who chooses theirs through a link.
std::string unusablePassword(auth::PasswordCost cost) {
  // 32 random bytes become 64 hex digits and a closing zero, hence the 65 characters. The text is
  // dropped on return; the hash alone leaves this function.
  unsigned char bytes[32];
  randombytes_buf(bytes, sizeof bytes);
  char text[65];
  sodium_bin2hex(text, sizeof text, bytes, sizeof bytes);
  return hashPassword(text, cost);
}

// Reads inside the transaction, so rules judge the person as they are when the change is written.
// Nothing comes back when no row has the uid.
std::optional<Person> personIn(store::WriteTransaction& transaction, std::int64_t uid) {
  std::optional<Person> found;
  transaction.forEachRow(manage_sql::kPerson, {uid}, [&found](const store::CurrentRow& row) {
    Person p;
    // Filled by position, so the order must stay that of kPersonColumns. Someone without a
    // settings row reads as active 1.
    const store::Target targets[] = {&p.uid, &p.name, &p.role, &p.active};
    row.scanInto(targets);
    found = std::move(p);
  });
  return found;
}

// The steps every change of a person shares: the caller asked again to be
// an active admin (403 with no body), and the person the form names (400
// naming "uid" when there is none). The handler adds the rule, the effect
// and the audit line.
StateChange<Person> personChange(std::int64_t actor, std::int64_t uid) {
  // The uid is captured by value because the returned steps run after this function has ended.
  return {.admit = activeAdminsOnly(actor),
          .load = [uid](store::WriteTransaction& t) { return personIn(t, uid); },
          .missing = refusing(Refusal::ofField("uid", "There is nobody with this number."))};
}

const auth::SessionUser* admin(web::Context& c) { return auth::requireAdmin(c); }

// The field is the one the request sent: "role" for a demotion, "uid" for a deactivation or
// removal.
Refusal lastAdminRefusal(std::string_view field) {
  return Refusal::ofField(field,
                          "Tally needs at least one admin who can sign in: make someone else admin first.");
}

// Whether taking `who`'s admin sign-in away (a demotion, a deactivation, a
// removal, a password only a link can set) would leave no admin who can
// sign in. An admin waiting for their link's use keeps the last place, but
// gives it to nobody else.
// The hash stored for `form`: of its password, or one that nothing matches
// when the person is to choose theirs through a link. Nothing, with the
// refusal answered, for a password the rules refuse.
std::optional<std::string> passwordHashOf(web::Context& c, const PersonForm& form, auth::PasswordCost cost) {
  // With a link any password in the form is ignored, not checked. Callers hash before they open
  // the transaction, so a costly hash does not prolong the write.
  if (form.link != 0) return unusablePassword(cost);
  if (const std::string problem = passwordProblem(form.password); !problem.empty()) {
    answerRefusal(c, Refusal::ofField("password", problem));
    return std::nullopt;
  }
  return auth::hashPassword(form.password, cost);
}

// A member or a deactivated admin gives false without a count. For an active admin the others
// decide: one other who can sign in gives false, none gives true. The count must share the
// transaction of the change it guards.
bool isLastAdminWhoCanSignIn(store::WriteTransaction& transaction, const Person& who) {
  return who.role == auth::kAdminRole && who.active == 1 &&
         otherAdminsWhoCanSignIn(transaction, who.uid) == 0;
}

// The uid `name` ended with in `transaction`, after its insert: a trigger
// moves a new row above the file's high-water mark, after the rowid that
// WriteTransaction::insert (and a RETURNING clause) still reports.
std::int64_t uidNamed(store::WriteTransaction& transaction, const std::string& name) {
  // The result is dereferenced unchecked, so call this just after inserting exactly this name. The
  // earlier personNameTaken test keeps the match down to that one row.
  return *store::firstInteger(transaction, manage_sql::kUidNamed, {name});
}

// Whether the file holds the claims and redemptions that a person's leaving withdraws.
bool hasPendingItems(store::Database& db) { return hasSchema(db, store::kRewardsVersion); }

}  // namespace

void getPeople(web::Context& c, store::Database& db) {
  // Any signed-in user passes here, unlike in the handlers below, which ask for an admin.
  if (!auth::requireUser(c)) return;
  store::Rows rows = db.query(manage_sql::kPeople);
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
  const std::optional<std::string> hash = passwordHashOf(c, form, access.cost);
  if (!hash) return;

  // Set inside the transaction and read after it, for the sessions and the reply.
  std::int64_t uid = 0;
  std::string link;
  const bool added = writeUnlessRefused(c, db, [&](store::WriteTransaction& transaction) -> RefusalAnswer {
    // The session was checked before the transaction began; the file is asked again, since the
    // caller may have been demoted or deactivated in between.
    if (!isActiveAdmin(transaction, caller->uid)) return refusingWith(403);
    // A new person has no row of their own to leave out, so 0 stands where a rename passes the
    // person's uid.
    if (personNameTaken(transaction, name.name, 0)) {
      return refusing(Refusal::ofField("name", "Someone has this name already."));
    }
    transaction.execute(manage_sql::kInsertPerson, {name.name, *hash, form.role});
    // Must follow the insert, and everything below must use this uid: the settings, the link, the
    // audit line and the reply.
    uid = uidNamed(transaction, name.name);
    // A uid used before (by someone removed) starts afresh.
    transaction.execute(manage_sql::kForgetPersonSettings, {uid});
    // Issued in the same transaction, so that the person and their link are stored together or not
    // at all.
    link = byLink ? issueSignInLink(transaction, uid) : std::string();
    store::writeAudit(transaction, {.actor = caller->uid,
                                    .action = "user.add",
                                    .subject = subjectOf(uid),
                                    .detail = detailOf({{"name", name.name},
                                                        {"role", form.role},
                                                        {"by", std::string(byLink ? "link" : "password")}})});
    // Comes last, after the audit line. The refusals above return before it, and so commit
    // nothing.
    transaction.commit();
    return {};
  });
  if (!added) return;
  // Nobody else could have signed in as a new uid; one reused is cleared.
  access.sessions.endAllOf(uid);
  // Active is 1 without reading the row back: the settings were just deleted, and a person without
  // settings counts as active.
  web::Reply(c, 200,
             PersonWithLink{.uid = uid, .name = name.name, .role = form.role, .active = 1, .link = link});
}

void renamePerson(web::Context& c, store::Database& db, const PeopleAccess& access) {
  const auth::SessionUser* caller = admin(c);
  if (!caller) return;
  PersonForm form;
  if (!decodeForm(c, form, {"uid", "name"})) return;
  const NameCheck name = checkName(form.name);
  if (!name.ok()) return answerRefusal(c, Refusal::ofField("name", name.problem));
  std::string before;
  StateChange<Person> change = personChange(caller->uid, form.uid);
  // The person's own row is left out of the search, so a new spelling of their own name is not
  // refused as taken.
  change.rule = [&](store::WriteTransaction& t, const Person&) {
    if (!personNameTaken(t, name.name, form.uid)) return RefusalAnswer{};
    return refusing(Refusal::ofField("name", "Someone has this name already."));
  };
  change.apply = [&](store::WriteTransaction& t, Person& who) {
    t.execute(manage_sql::kRenamePerson, {name.name, form.uid});
    // The new name goes into the record that the audit line and the reply use, while the old one
    // is kept for "from". Sending the present name again still writes a line, with "from" and "to"
    // alike.
    before = std::exchange(who.name, name.name);
  };
  change.audit = [&](store::WriteTransaction& t, const Person& who) {
    store::writeAudit(t, {.actor = caller->uid,
                          .action = "user.rename",
                          .subject = subjectOf(who.uid),
                          .detail = detailOf({{"from", before}, {"to", who.name}})});
  };
  const std::optional<Person> renamed = changeState(c, db, change);
  if (!renamed) return;
  // A rename changes no rights, so the sessions are rechecked and not ended, as they are after a
  // change of role.
  access.sessions.recheckOf(form.uid);
  web::Reply(c, 200, *renamed);
}

void setRole(web::Context& c, store::Database& db, const PeopleAccess& access) {
  const auth::SessionUser* caller = admin(c);
  if (!caller) return;
  PersonForm form;
  if (!decodeForm(c, form, {"uid", "role"})) return;
  if (!validRole(form.role)) return answerRefusal(c, Refusal::ofField("role", "Choose admin or member."));
  std::string before;
  bool changedRole = false;
  StateChange<Person> change = personChange(caller->uid, form.uid);
  change.rule = [&](store::WriteTransaction& t, const Person& who) {
    // The same role is let through first, so the last admin may be sent "admin" again. For a sole
    // admin, "admin" passes and changes nothing, while "member" is refused with 400 naming "role".
    if (who.role == form.role || !isLastAdminWhoCanSignIn(t, who)) return RefusalAnswer{};
    return refusing(lastAdminRefusal("role"));
  };
  change.apply = [&](store::WriteTransaction& t, Person& who) {
    // The rule lets an unchanged role pass, so this step has to stop it before the update.
    if (who.role == form.role) return;
    t.execute(manage_sql::kSetRole, {form.role, form.uid});
    before = std::exchange(who.role, form.role);
    // Decides both whether an audit line is written and whether sessions end.
    changedRole = true;
  };
  // The same role again changes nothing and writes no line.
  change.audit = [&](store::WriteTransaction& t, const Person& who) {
    if (!changedRole) return;
    store::writeAudit(t, {.actor = caller->uid,
                          .action = "user.role",
                          .subject = subjectOf(who.uid),
                          .detail = detailOf({{"from", before}, {"to", who.role}})});
  };
  const std::optional<Person> changed = changeState(c, db, change);
  if (!changed) return;
  // Admins may demote themselves while another admin can sign in; their own sessions end then too.
  // An unchanged role signs nobody out.
  if (changedRole) access.sessions.endAllOf(form.uid);
  web::Reply(c, 200, *changed);
}

void resetPassword(web::Context& c, store::Database& db, const PeopleAccess& access) {
  const auth::SessionUser* caller = admin(c);
  if (!caller) return;
  PersonForm form;
  if (!decodeForm(c, form, {"uid"})) return;
  const bool byLink = form.link != 0;
  // Worked out before the transaction; when it is empty the refusal has been answered already.
  const std::optional<std::string> hash = passwordHashOf(c, form, access.cost);
  if (!hash) return;
  std::string link;
  StateChange<Person> change = personChange(caller->uid, form.uid);
  change.rule = [&](store::WriteTransaction& t, const Person& who) {
    // A password set here leaves the last admin able to sign in, so the rule concerns links alone.
    if (!byLink || !isLastAdminWhoCanSignIn(t, who)) return RefusalAnswer{};
    return refusing(
        Refusal::ofField("link",
                         "Tally needs at least one admin who can sign in: set a password instead, "
                         "or make someone else admin first."));
  };
  change.apply = [&](store::WriteTransaction& t, Person&) {
    // Runs for a link too: the unusable hash replaces the old password, which stops working before
    // the link is used.
    t.execute(manage_sql::kSetPassword, {*hash, form.uid});
    if (byLink) {
      link = issueSignInLink(t, form.uid);
    } else {
      // Without this, a link issued earlier would outlive the password just set.
      ledger::retireSignInLinks(t, form.uid);
    }
  };
  change.audit = [&](store::WriteTransaction& t, const Person& who) {
    store::writeAudit(t, {.actor = caller->uid,
                          .action = "user.password-reset",
                          .subject = subjectOf(who.uid),
                          .detail = detailOf({{"by", std::string(byLink ? "link" : "password")}})});
  };
  const std::optional<Person> changed = changeState(c, db, change);
  if (!changed) return;
  // Holds for the caller as well: admins who reset their own password must sign in again.
  access.sessions.endAllOf(form.uid);
  web::Reply(c, 200,
             PersonWithLink{.uid = changed->uid,
                            .name = changed->name,
                            .role = changed->role,
                            .active = changed->active,
                            .link = link});
}

void setPersonActive(web::Context& c, store::Database& db, const PeopleAccess& access) {
  const auth::SessionUser* caller = admin(c);
  if (!caller) return;
  PersonForm form;
  if (!decodeForm(c, form, {"uid", "active"})) return;
  if (form.active != 0 && form.active != 1) {
    return answerRefusal(c, Refusal::ofField("active", "Send 1 to reactivate or 0 to deactivate."));
  }
  // Needs nothing from the file, so it is settled before a transaction is opened.
  if (form.active == 0 && form.uid == caller->uid) {
    return answerRefusal(c, Refusal::ofField("uid", "You cannot deactivate yourself."));
  }
  // A file below the rewards schema has no claims or redemptions to withdraw, so that step is
  // skipped there.
  const bool withdraws = form.active == 0 && hasPendingItems(db);
  bool switched = false;
  StateChange<Person> change = personChange(caller->uid, form.uid);
  change.rule = [&](store::WriteTransaction& t, const Person& who) {
    // Asking for the present state and reactivating both pass without counting admins; an actual
    // deactivation alone can take the last one away.
    if (who.active == form.active || form.active == 1 || !isLastAdminWhoCanSignIn(t, who))
      return RefusalAnswer{};
    return refusing(lastAdminRefusal("uid"));
  };
  change.apply = [&](store::WriteTransaction& t, Person& who) {
    // Reset here so that the flag tells of this run of the step alone.
    switched = false;
    // Leaves before the withdrawal, so deactivating someone twice withdraws nothing the second
    // time.
    if (who.active == form.active) return;
    if (withdraws)
      ledger::withdrawWaitingOf(t, form.uid, caller->uid, serverTime(), "The person was deactivated.");
    // The uid comes first here, the other way round from kSetRole and kRenamePerson. The statement
    // inserts the settings row if the person has none yet.
    t.execute(manage_sql::kSetActive, {form.uid, form.active});
    who.active = form.active;
    switched = true;
  };
  // Asking for the state a person is in changes nothing and writes no line.
  change.audit = [&](store::WriteTransaction& t, const Person& who) {
    if (!switched) return;
    // The step before has already put the new state into the record, so 0 here means just
    // deactivated.
    store::writeAudit(t, {.actor = caller->uid,
                          .action = who.active == 0 ? "user.deactivate" : "user.reactivate",
                          .subject = subjectOf(who.uid),
                          .detail = "{}"});
  };
  const std::optional<Person> changed = changeState(c, db, change);
  if (!changed) return;
  // Tests the request and not the switch: deactivating someone already inactive still ends
  // whatever sessions they have.
  if (form.active == 0) access.sessions.endAllOf(form.uid);
  web::Reply(c, 200, *changed);
}

void removePerson(web::Context& c, store::Database& db, const PeopleAccess& access) {
  const auth::SessionUser* caller = admin(c);
  if (!caller) return;
  PersonForm form;
  if (!decodeForm(c, form, {"uid"})) return;
  if (form.uid == caller->uid)
    return answerRefusal(c, Refusal::ofField("uid", "You cannot remove yourself."));
  const bool withdraws = hasPendingItems(db);
  StateChange<Person> change = personChange(caller->uid, form.uid);
  change.rule = [&](store::WriteTransaction& t, const Person& who) {
    // Asked before the last-admin rule, so a last admin with history is told about the history.
    // One history row is enough to refuse.
    if (store::firstInteger(t, manage_sql::kHasHistory, {form.uid})) {
      return refusing(Refusal::ofField("uid", "This person has history: deactivate them instead."));
    }
    if (isLastAdminWhoCanSignIn(t, who)) return refusing(lastAdminRefusal("uid"));
    return RefusalAnswer{};
  };
  // The person's settings and links go with the row, so nothing stored under this uid in those
  // tables is left for a later holder of it.
  change.apply = [&](store::WriteTransaction& t, Person&) {
    if (withdraws)
      ledger::withdrawWaitingOf(t, form.uid, caller->uid, serverTime(), "The person was removed.");
    t.execute(manage_sql::kRemovePerson, {form.uid});
    t.execute(manage_sql::kForgetPersonSettings, {form.uid});
    t.execute(manage_sql::kForgetSignInLinks, {form.uid});
  };
  // The record was loaded before the deletion, so the name can still be written down although the
  // row is gone.
  change.audit = [&](store::WriteTransaction& t, const Person& who) {
    store::writeAudit(t, {.actor = caller->uid,
                          .action = "user.remove",
                          .subject = subjectOf(who.uid),
                          .detail = detailOf({{"name", who.name}})});
  };
  // The person returned serves as a sign of success only, since the reply has no body.
  if (!changeState(c, db, change)) return;
  access.sessions.endAllOf(form.uid);
  web::answerWithoutBody(c, 204);
}

}  // namespace tally::api
