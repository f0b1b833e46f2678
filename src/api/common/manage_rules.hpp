#pragma once

#include "base/accounts.hpp"
#include "store/schema_versions.hpp"
#include "store/write_transaction.hpp"

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace tally::api {

inline constexpr std::string_view kMemberRole = base::kMemberRole;

// The server's time now, as "YYYY-MM-DDTHH:MM:SS.mmmZ" in UTC.
std::string serverTime();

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

// Whether another person (not `exceptUid`) or another activity (not
// `exceptTid`) has `name`: the same name by base::nameKey.
bool personNameTaken(store::WriteTransaction& transaction, const std::string& name, std::int64_t exceptUid);
bool activityNameTaken(store::WriteTransaction& transaction, const std::string& name, std::int64_t exceptTid);

// A compact JSON object of `members` for an audit line's detail.
using DetailValue = std::variant<std::int64_t, std::string>;
std::string detailOf(std::initializer_list<std::pair<std::string_view, DetailValue>> members);

}  // namespace tally::api
