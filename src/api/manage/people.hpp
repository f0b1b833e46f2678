#pragma once

#include "auth/passwords.hpp"
#include "auth/sessions.hpp"
#include "record/record.hpp"
#include "store/database.hpp"
#include "web/context.hpp"

#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

namespace tally::api {

// An admin's work on the people of the group. Every handler here goes
// behind the session step and the management schema's gate; each change
// runs in one write transaction with its audit line, and asks the file
// whether the caller is still an active admin (401 without a session, 403
// for anyone else, both with no body). Refusals of a field are 400 with
// {"field", "message"}; nothing changes then. A failure of the database
// throws store::Error, which the route answers as web/router.hpp says.

// A person as the management routes show them.
struct Person {
  std::int64_t uid = 0;
  std::string name;
  std::string role;
  std::int64_t active = 1;  // 0 once deactivated

  static constexpr auto fields() {
    return std::tuple{record::field("uid", &Person::uid), record::field("name", &Person::name),
                      record::field("role", &Person::role), record::field("active", &Person::active)};
  }
};

using PersonList = record::ListOf<Person, "people">;

// A person just added or given a new way in: "link" is the token of their
// one-time sign-in link, shown this once (empty when a password was set).
struct PersonWithLink {
  std::int64_t uid = 0;
  std::string name;
  std::string role;
  std::int64_t active = 1;
  std::string link;

  static constexpr auto fields() {
    return std::tuple{
        record::field("uid", &PersonWithLink::uid), record::field("name", &PersonWithLink::name),
        record::field("role", &PersonWithLink::role), record::field("active", &PersonWithLink::active),
        record::field("link", &PersonWithLink::link)};
  }
};

// What the people routes need besides the database; lives as long as the server.
struct PeopleAccess {
  auth::Sessions& sessions;
  auth::PasswordCost cost = auth::interactiveCost();
};

// GET /getPeople: every person with role and whether they may sign in, by
// uid; for anyone signed in (401 otherwise).
void getPeople(web::Context& c, store::Database& db);

// POST /addPerson {"name", "role", "password", "link"}: with "link" 1, a
// one-time sign-in link instead of a password. 200 PersonWithLink, whose uid
// is the one the row has in the file (above every uid used before).
void addPerson(web::Context& c, store::Database& db, const PeopleAccess& access);

// POST /renamePerson {"uid", "name"}: 200 person. The person's sessions
// answer with the new name from their next use.
void renamePerson(web::Context& c, store::Database& db, const PeopleAccess& access);

// POST /setRole {"uid", "role"}: 200 person. The person's sessions end, so
// that the new role holds from their next sign-in. The last admin who can
// sign in (see otherAdminsWhoCanSignIn) keeps the role.
void setRole(web::Context& c, store::Database& db, const PeopleAccess& access);

// POST /resetPassword {"uid", "password", "link"}: a new password (which
// retires any unused link), or a one-time link; the person's sessions end
// at once. A link for the last admin who can sign in is refused (400 naming
// "link"): nobody could act as admin until it is used. 200 PersonWithLink.
void resetPassword(web::Context& c, store::Database& db, const PeopleAccess& access);

// POST /setPersonActive {"uid", "active"}: 0 deactivates (their sessions
// end, they cannot sign in, their history stays, and their pending claims
// and redemptions are withdrawn, each with its audit line), 1 reactivates.
// Nobody deactivates themselves, nor the last admin who can sign in. 200
// person.
void setPersonActive(web::Context& c, store::Database& db, const PeopleAccess& access);

// POST /removePerson {"uid"}: only someone with no history, never oneself
// nor the last admin who can sign in. Their pending claims and redemptions
// are withdrawn first, each with its audit line. 204.
void removePerson(web::Context& c, store::Database& db, const PeopleAccess& access);

}  // namespace tally::api
