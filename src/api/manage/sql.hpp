#pragma once

#include "base/joined_text.hpp"

#include <string_view>

// The statements of the management routes: activities and their settings,
// bonuses, suggestions, the audit log and people. (The users' list is
// ledger/sql.hpp's.)
namespace tally::api::manage_sql {

// GET /getTasks: every activity, every column read by position as (tid,
// name, points). An activities table with a column more or fewer, or in
// another order, gives rows that cannot be read, which the route answers
// with 404 and the rows read before.
inline constexpr std::string_view kTasks = "SELECT * FROM activities";

inline constexpr std::string_view kInsertActivity = "INSERT INTO activities (name, points) VALUES (?, ?)";
inline constexpr std::string_view kUpdateActivity = "UPDATE activities SET name = ?, points = ? WHERE id = ?";

// A new activity starts without a place: a row left by an activity of the
// same id, removed outside Tally, would misplace it.
inline constexpr std::string_view kForgetActivitySettings =
    "DELETE FROM activity_settings WHERE activity_id = ?";
inline constexpr std::string_view kSetActivityRetired =
    "INSERT INTO activity_settings (activity_id, retired) VALUES (?, ?) "
    "ON CONFLICT (activity_id) DO UPDATE SET retired = excluded.retired";
inline constexpr std::string_view kSetActivityPosition =
    "INSERT INTO activity_settings (activity_id, position) VALUES (?, ?) "
    "ON CONFLICT (activity_id) DO UPDATE SET position = excluded.position";

// Activities as the admins manage them, (tid, name, points, retired): all
// or those not retired, in their order (placed ones first by place, the
// rest by id), or one.
inline constexpr std::string_view kManagedActivityColumns =
    "SELECT activities.id, activities.name, activities.points, COALESCE(activity_settings.retired, 0) "
    "FROM activities LEFT JOIN activity_settings ON activity_settings.activity_id = activities.id";
inline constexpr std::string_view kManagedActivityOrder =
    " ORDER BY activity_settings.position IS NULL, activity_settings.position, activities.id";
inline constexpr std::string_view kWhereActivityId = " WHERE activities.id = ?";
inline constexpr std::string_view kWhereNotRetired = " WHERE COALESCE(activity_settings.retired, 0) = 0";
inline constexpr std::string_view kManagedActivities =
    base::kJoined<kManagedActivityColumns, kManagedActivityOrder>;
inline constexpr std::string_view kLiveManagedActivities =
    base::kJoined<kManagedActivityColumns, kWhereNotRetired, kManagedActivityOrder>;
inline constexpr std::string_view kManagedActivity = base::kJoined<kManagedActivityColumns, kWhereActivityId>;

// Whether a bonus of `uid` (first two arguments) or a history row with
// taskid 0 of theirs (last two) has that time: the key of a bonus's reason.
inline constexpr std::string_view kBonusTimeTaken =
    "SELECT 1 FROM bonus_reasons WHERE uid = ? AND time = ? "
    "UNION ALL SELECT 1 FROM history WHERE uid = ? AND taskid = 0 AND time = ?";
// A bonus or penalty is a completion of taskid 0.
inline constexpr std::string_view kInsertBonus =
    "INSERT INTO history (uid, taskid, time, pointsGained) VALUES (?, 0, ?, ?)";
inline constexpr std::string_view kInsertBonusReason =
    "INSERT INTO bonus_reasons (uid, time, reason, giver) VALUES (?, ?, ?, ?)";

// Whether an open suggestion has the name by base::nameKey.
inline constexpr std::string_view kOpenSuggestionNamed =
    "SELECT 1 FROM activity_suggestions WHERE state = 'open' AND tally_name_key(name) = tally_name_key(?)";
inline constexpr std::string_view kInsertSuggestion =
    "INSERT INTO activity_suggestions (time, uid, name, points) VALUES (?, ?, ?, ?)";
inline constexpr std::string_view kOpenSuggestion =
    "SELECT id, time, uid, name, points FROM activity_suggestions WHERE id = ? AND state = 'open'";
inline constexpr std::string_view kAcceptSuggestion =
    "UPDATE activity_suggestions SET state = 'accepted', activity_id = ? WHERE id = ?";
inline constexpr std::string_view kDeclineSuggestion =
    "UPDATE activity_suggestions SET state = 'declined' WHERE id = ?";

// A page of the audit log, newest first: its arguments are the id to start
// below twice (0 for the first page) and how many lines to read. An actor
// no longer in users has the name ''; no actor at all is tally-admin.
inline constexpr std::string_view kAuditPage =
    "SELECT audit_log.id, audit_log.time, COALESCE(audit_log.actor, 0), "
    "COALESCE(users.name, CASE WHEN audit_log.actor IS NULL THEN 'tally-admin' ELSE '' END), "
    "audit_log.action, audit_log.subject, audit_log.detail FROM audit_log "
    "LEFT JOIN users ON users.uid = audit_log.actor WHERE (? = 0 OR audit_log.id < ?) "
    "ORDER BY audit_log.id DESC LIMIT ?";

// Another person (uid not the second argument) whose name is the first's
// by base::nameKey.
inline constexpr std::string_view kPersonNameTaken =
    "SELECT 1 FROM users WHERE tally_name_key(name) = tally_name_key(?) AND uid != ?";

// Another activity (id not the second argument) whose name is the first's
// by base::nameKey.
inline constexpr std::string_view kActivityNameTaken =
    "SELECT 1 FROM activities WHERE tally_name_key(name) = tally_name_key(?) AND id != ?";

// People: a person with their active flag (settings default to active), by
// uid or all by uid; a new user's uid read back by name, since the trigger
// that keeps uids from being reused may move the row after the insert; the
// changes of the people routes.
inline constexpr std::string_view kPersonColumns =
    "SELECT users.uid, users.name, users.role, COALESCE(person_settings.active, 1) FROM users "
    "LEFT JOIN person_settings USING (uid)";
inline constexpr std::string_view kWhereUid = " WHERE users.uid = ?";
inline constexpr std::string_view kByUid = " ORDER BY users.uid";
inline constexpr std::string_view kPerson = base::kJoined<kPersonColumns, kWhereUid>;
inline constexpr std::string_view kPeople = base::kJoined<kPersonColumns, kByUid>;
inline constexpr std::string_view kUidNamed = "SELECT uid FROM users WHERE name = ?";
inline constexpr std::string_view kInsertPerson = "INSERT INTO users (name, password, role) VALUES (?, ?, ?)";
inline constexpr std::string_view kRenamePerson = "UPDATE users SET name = ? WHERE uid = ?";
inline constexpr std::string_view kSetRole = "UPDATE users SET role = ? WHERE uid = ?";
inline constexpr std::string_view kSetPassword = "UPDATE users SET password = ? WHERE uid = ?";
inline constexpr std::string_view kSetActive =
    "INSERT INTO person_settings (uid, active) VALUES (?, ?) "
    "ON CONFLICT (uid) DO UPDATE SET active = excluded.active";
// A person with a history is kept (deactivated instead): their rows keep a name.
inline constexpr std::string_view kHasHistory = "SELECT 1 FROM history WHERE uid = ? LIMIT 1";
inline constexpr std::string_view kRemovePerson = "DELETE FROM users WHERE uid = ?";
inline constexpr std::string_view kForgetPersonSettings = "DELETE FROM person_settings WHERE uid = ?";
inline constexpr std::string_view kForgetSignInLinks = "DELETE FROM sign_in_links WHERE uid = ?";

}  // namespace tally::api::manage_sql
