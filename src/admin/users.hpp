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

// The most characters (Unicode code points) a name may have: the most that
// a login takes, so that every user can sign in.
inline constexpr std::size_t kMaxNameCharacters = 64;

// Refuses a name that no login could send: empty, or longer than
// kMaxNameCharacters.
void checkNewName(const std::string& name);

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
// history). Refuses a name that checkNewName refuses or that is taken.
// Writes the audit line from schema version 1 on, in the same transaction.
std::int64_t addUser(store::Database& db, const std::string& name, const std::string& role,
                     const std::string& password, auth::PasswordCost cost = auth::interactiveCost());

// Replaces the user's password with a hash of `password` and ends all their
// sessions kept in the file (schema version 2 on), so that a running service
// refuses their cookies at the next request; gives how many it ended.
std::size_t setPassword(store::Database& db, const std::string& name, const std::string& password,
                        auth::PasswordCost cost = auth::interactiveCost());

// What removeUser did.
struct Removal {
  std::int64_t uid = 0;
  std::int64_t completions = 0;    // lines of the history left under the uid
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
