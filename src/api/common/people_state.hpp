#pragma once

#include "base/accounts.hpp"
#include "store/write_transaction.hpp"

#include <cstdint>
#include <string_view>

namespace tally::api {

// A person's state in the file, read inside the transaction of the change
// that depends on it.

inline constexpr std::string_view kMemberRole = base::kMemberRole;

// Whether `uid` is, in the file now, an admin who may sign in. A session
// keeps the role it had at login; every change that needs the role asks the
// file again in its transaction, so that two admins demoting each other at
// once cannot both succeed.
bool isActiveAdmin(store::WriteTransaction& transaction, std::int64_t uid);

// The admins other than `uid` who can sign in now: active, and with a
// password somebody knows. A link's issue sets a password nobody knows
// until the link is used (or a new password retires it), so an admin with
// an unused link, even one past its day, does not count.
std::int64_t otherAdminsWhoCanSignIn(store::WriteTransaction& transaction, std::int64_t uid);

// Whether `uid` is, in the file now, a person who may sign in (exists and
// is active), and whether they exist at all.
bool isActivePerson(store::WriteTransaction& transaction, std::int64_t uid);
bool personExists(store::WriteTransaction& transaction, std::int64_t uid);

}  // namespace tally::api
