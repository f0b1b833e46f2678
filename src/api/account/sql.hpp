#pragma once

#include <string_view>

// The statements of signing in and of a person's own account: logins,
// password changes and sign-in links.
namespace tally::api::account_sql {

// The users that have a name by the rule that makes two names the same
// (base::nameKey, which uniqueness uses too), the exact spelling first.
// Every column, read by position as (name, password, uid, role): a users
// table with a column more or fewer, or in another order, gives a row that
// cannot be read, and the login answers 404 as for an unknown name.
inline constexpr std::string_view kFindUser =
    "SELECT * FROM users WHERE tally_name_key(name) = tally_name_key(?1) ORDER BY name = ?1 DESC LIMIT 2";

inline constexpr std::string_view kDeactivated = "SELECT 1 FROM person_settings WHERE uid = ? AND active = 0";
inline constexpr std::string_view kStoredPassword = "SELECT password FROM users WHERE uid = ?";
inline constexpr std::string_view kSetPassword = "UPDATE users SET password = ? WHERE uid = ?";

// A link of the digest (first argument) not used and not expired at the
// time (second).
inline constexpr std::string_view kLinkStillGood =
    "SELECT 1 FROM sign_in_links WHERE digest = ? AND used IS NULL AND expires > ?";
inline constexpr std::string_view kLinkOwnerUid =
    "SELECT uid FROM sign_in_links WHERE digest = ? AND used IS NULL AND expires > ?";
// The same link's owner as (name, active).
inline constexpr std::string_view kLinkOwner =
    "SELECT users.name, COALESCE(person_settings.active, 1) FROM sign_in_links "
    "JOIN users USING (uid) LEFT JOIN person_settings USING (uid) "
    "WHERE digest = ? AND used IS NULL AND expires > ?";

// The person as a session knows them, and whether they may sign in: (uid,
// name, role, active).
inline constexpr std::string_view kSessionPerson =
    "SELECT users.uid, users.name, users.role, COALESCE(person_settings.active, 1) FROM users "
    "LEFT JOIN person_settings USING (uid) WHERE users.uid = ?";

inline constexpr std::string_view kUseLink = "UPDATE sign_in_links SET used = ? WHERE digest = ?";
inline constexpr std::string_view kInsertLink =
    "INSERT INTO sign_in_links (digest, uid, created, expires) VALUES (?, ?, ?, ?)";

}  // namespace tally::api::account_sql
