#pragma once

#include "auth/passwords.hpp"
#include "store/database.hpp"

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

// Whether a user of that name exists.
bool hasUser(store::Database& db, const std::string& name);

// Adds a user with `password` hashed; gives the new uid. Refuses a name that
// checkNewName refuses or that is taken.
std::int64_t addUser(store::Database& db, const std::string& name, const std::string& role,
                     const std::string& password, api::PasswordCost cost = api::interactiveCost());

// Replaces the user's password with a hash of `password`.
void setPassword(store::Database& db, const std::string& name, const std::string& password,
                 api::PasswordCost cost = api::interactiveCost());

// Removes the user; the history keeps their completions.
void removeUser(store::Database& db, const std::string& name);

// Every user, by uid.
std::vector<UserSummary> listUsers(store::Database& db);

// Hashes every password that is still kept as plain text, in place; gives
// how many it hashed. A row whose password changes meanwhile is left alone.
std::size_t upgradePasswords(store::Database& db, api::PasswordCost cost = api::interactiveCost());

// A fresh password of 16 letters and digits, none easily mistaken for another.
std::string randomPassword();

}  // namespace tally::admin
