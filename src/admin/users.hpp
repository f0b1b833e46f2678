#pragma once

#include "auth/passwords.hpp"
#include "store/database.hpp"
#include "store/write_transaction.hpp"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace tally::admin {

// A user as `user list` shows it: never with the password.
struct UserSummary {
  std::string name;
  std::int64_t uid = 0;
  std::string role;
  // The password kept is empty: a file of an older Tally may hold one, and
  // a login with an empty or missing password signs in as them.
  bool noPassword = false;
};

// The operations on the users table. Each throws std::runtime_error with a
// message for the operator (store::Error for a failure of the database);
// passwords never appear in one.

// The rules of the service's own forms (base/names.hpp, base/accounts.hpp),
// so that tally-admin stores nothing the page would refuse.

// The name as it is stored: trimmed. Refuses what base::checkName refuses
// (empty, more than 64 characters, controls such as line breaks and escape
// codes, invisible characters), with the reason.
std::string checkNewName(const std::string& name);

// Refuses a role other than "admin" or "member" (in lower case).
void checkRole(const std::string& role);

// Refuses a password that base::passwordProblem refuses (fewer than 6
// characters, more than 1,024 bytes), with the reason.
void checkNewPassword(const std::string& password);

// Whether a user has that name by base::nameKey ("Demo" is "demo"), other
// than `exceptUid`.
bool nameTaken(store::Database& db, const std::string& name, std::int64_t exceptUid = 0);

// Ends the sessions of `uid` kept in a file of schema `version` (none below
// version 2, whose sessions live in a service's memory), in `transaction`;
// how many there were.
std::size_t endSessionsOf(store::WriteTransaction& transaction, int version, std::int64_t uid);

// Withdraws the pending claims and redemptions of `uid`, who is leaving or
// deactivated, in a file of schema `version` that has them (4 on), in
// `transaction`: each with its audit line, by no actor (0), and `reason`.
void withdrawPendingOf(store::WriteTransaction& transaction, int version, std::int64_t uid,
                       const std::string& reason);

// Whether a user of that name exists.
bool hasUser(store::Database& db, const std::string& name);

// Adds a user with `password` hashed; gives the new uid, which no user and
// no line of the history has had before (above the file's high-water mark
// from schema version 2 on, and above every uid in the users and the
// history). Refuses a name, role or password that checkNewName, checkRole or
// checkNewPassword refuses, and a name that is taken (nameTaken); stores the
// name trimmed.
// Writes the audit line from schema version 1 on, in the same transaction.
std::int64_t addUser(store::Database& db, const std::string& name, const std::string& role,
                     const std::string& password, auth::PasswordCost cost = auth::interactiveCost());

// Replaces the user's password with a hash of `password` (refused as
// checkNewPassword refuses) and ends all their
// sessions kept in the file (schema version 2 on), so that a running service
// refuses their cookies at the next request; gives how many it ended.
std::size_t setPassword(store::Database& db, const std::string& name, const std::string& password,
                        auth::PasswordCost cost = auth::interactiveCost());

// What removeUser did.
struct Removal {
  std::int64_t uid = 0;
  std::int64_t completions = 0;  // lines of the history left under the uid
  std::size_t sessionsEnded = 0;
};

// Removes the user and ends their sessions kept in the file. Refuses a user
// who has lines in the history unless `force`; forced, the history keeps
// them under the uid, which is never given again.
Removal removeUser(store::Database& db, const std::string& name, bool force = false);

// Every user, by uid.
std::vector<UserSummary> listUsers(store::Database& db);

// Hashes every password that is still kept as plain text, in place; gives
// how many it hashed. A row whose password changes meanwhile is left alone.
std::size_t upgradePasswords(store::Database& db, auth::PasswordCost cost = auth::interactiveCost());

// A fresh password of 16 letters and digits, none easily mistaken for another.
std::string randomPassword();

}  // namespace tally::admin
