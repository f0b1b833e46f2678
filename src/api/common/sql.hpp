#pragma once

#include <string_view>

// The statements of the rules that the management routes share
// (manage_rules.hpp), and those more than one feature runs.
namespace tally::api::common_sql {

// A person with `uid`, whatever their role or settings.
inline constexpr std::string_view kPersonExists = "SELECT 1 FROM users WHERE uid = ?";

// The person `uid` when they are an admin who may sign in.
inline constexpr std::string_view kActiveAdmin =
    "SELECT 1 FROM users LEFT JOIN person_settings USING (uid) "
    "WHERE users.uid = ? AND users.role = 'admin' AND COALESCE(person_settings.active, 1) = 1";

// How many admins other than `uid` may sign in and hold a password of
// their own: an admin with an unused sign-in link has none yet.
inline constexpr std::string_view kOtherAdminsWhoCanSignIn =
    "SELECT count(*) FROM users LEFT JOIN person_settings USING (uid) "
    "WHERE users.uid != ? AND users.role = 'admin' AND COALESCE(person_settings.active, 1) = 1 "
    "AND NOT EXISTS (SELECT 1 FROM sign_in_links WHERE sign_in_links.uid = users.uid "
    "AND sign_in_links.used IS NULL)";

// The person `uid` when they may sign in.
inline constexpr std::string_view kActivePerson =
    "SELECT 1 FROM users LEFT JOIN person_settings USING (uid) "
    "WHERE users.uid = ? AND COALESCE(person_settings.active, 1) = 1";

// The points the activity `id` is worth.
inline constexpr std::string_view kActivityPoints = "SELECT points FROM activities WHERE id = ?";

// Whether the activity `id` is retired.
inline constexpr std::string_view kActivityIsRetired =
    "SELECT 1 FROM activity_settings WHERE activity_id = ? AND retired = 1";

// The activity's points, whether it is retired, and whether its
// completions wait for an admin's approval.
inline constexpr std::string_view kActivityState =
    "SELECT points, "
    "EXISTS (SELECT 1 FROM activity_settings WHERE activity_id = activities.id AND retired = 1), "
    "EXISTS (SELECT 1 FROM activity_approvals WHERE activity_id = activities.id) "
    "FROM activities WHERE id = ?";

}  // namespace tally::api::common_sql
