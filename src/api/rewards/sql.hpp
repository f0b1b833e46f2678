// The statements of the rewards and approvals routes, in one place. The
// claims' and redemptions' own columns and endings are the ledger's
// (ledger/waiting_items.hpp), which tally-admin shares.

#pragma once

#include <string_view>

namespace tally::api::sql {

// The catalogue. A reward is read in its record's order: no end of stock,
// no limit and no period are read as -1, 0 and "" and stored as NULL.
inline constexpr std::string_view kRewardsById =
    "SELECT id, name, cost, COALESCE(stock, -1), COALESCE(limit_count, 0), COALESCE(limit_period, ''), "
    "needs_approval, retired FROM rewards ORDER BY id";
inline constexpr std::string_view kRewardById =
    "SELECT id, name, cost, COALESCE(stock, -1), COALESCE(limit_count, 0), COALESCE(limit_period, ''), "
    "needs_approval, retired FROM rewards WHERE id = ?";
inline constexpr std::string_view kOtherRewardNames = "SELECT name FROM rewards WHERE id <> ?";
inline constexpr std::string_view kAddReward =
    "INSERT INTO rewards (name, cost, stock, limit_count, limit_period, needs_approval, retired) "
    "VALUES (?, ?, NULLIF(?, -1), NULLIF(?, 0), NULLIF(?, ''), ?, ?)";
inline constexpr std::string_view kUpdateReward =
    "UPDATE rewards SET name = ?, cost = ?, stock = NULLIF(?, -1), limit_count = NULLIF(?, 0), "
    "limit_period = NULLIF(?, ''), needs_approval = ?, retired = ? WHERE id = ?";

// Redeeming: what a reward asks (its shelf), how many of it a person had
// since a time (the lines that count), the new line and the stock it takes.
inline constexpr std::string_view kShelfById =
    "SELECT name, cost, COALESCE(stock, -1), COALESCE(limit_count, 0), COALESCE(limit_period, ''), "
    "needs_approval, retired FROM rewards WHERE id = ?";
inline constexpr std::string_view kCountedSince =
    "SELECT COUNT(*) FROM redemptions WHERE uid = ? AND reward_id = ? AND time >= ? "
    "AND state IN ('pending', 'spent', 'approved')";
inline constexpr std::string_view kAddRedemption =
    "INSERT INTO redemptions (uid, reward_id, reward_name, cost, time, state) VALUES (?, ?, ?, ?, ?, ?)";
inline constexpr std::string_view kTakeFromStock =
    "UPDATE rewards SET stock = stock - 1 WHERE id = ? AND stock IS NOT NULL";

// The balance. What a person earned, from their rows: SQLite's SUM() fails
// on an overflow, so the rows are counted per amount and added up exactly.
inline constexpr std::string_view kEarned =
    "SELECT pointsGained, COUNT(*) FROM history WHERE uid = ? GROUP BY pointsGained";
// What a person earned, kept (0005-history-scale.sql), and whether that
// counts all their rows. Exactness is asked of this person's line alone,
// not of the whole table as the all-time board does (keptTotalsExact):
// their earned adds up only their own rows, so another person's odd row,
// or one of a NULL uid that no "uid = ?" matches, leaves it exact; and the
// one lookup by the table's primary key that reads the total says so too,
// where a test of the whole table would read every person's line on each
// call. The key is the uid as history stored it, and history.uid's integer
// affinity stores an integer uid as an integer, so "uid = ?" finds the
// same person in both tables.
inline constexpr std::string_view kKeptEarned = "SELECT points, odd FROM history_totals WHERE uid = ?";
// What a person holds and spent, from their lines. The service writes costs
// within kMostPoints each, so their sum fits; a line written otherwise
// meets SQLite's SUM() as it is.
inline constexpr std::string_view kSpending =
    "SELECT state, SUM(cost) FROM redemptions WHERE uid = ? AND state IN ('pending', 'spent', 'approved') "
    "GROUP BY state";
// What a person holds and spent, kept (0009-redemption-totals.sql), and
// whether that counts all their lines: as with the earned side, exactness
// is asked of this person's line alone, in the one lookup by the table's
// primary key. An exact line adds up costs within a billion each, so it
// fits 64 bits and equals what kSpending's sums give. redemptions.uid's
// integer affinity stores an integer uid as an integer, so "uid = ?" finds
// the same person in both tables. It names redemptions without reading a
// line of it, so that a file which lost that table fails the read as the
// sums over the lines do, rather than answering from what was kept of them.
inline constexpr std::string_view kKeptSpending =
    "SELECT held, spent, odd FROM redemption_totals WHERE uid = ? "
    "AND NOT EXISTS (SELECT 1 FROM redemptions WHERE 0)";
// The file's schema version, read inside a write transaction (whose thread
// may not ask the database for it).
inline constexpr std::string_view kSchemaVersion = "PRAGMA user_version";

// Approvals: the marked activities, an activity's points and marks, a
// person's claim that still waits, the new claim, and the completion an
// approved claim adds to the history.
inline constexpr std::string_view kMarkedActivities =
    "SELECT activity_id, 1 FROM activity_approvals ORDER BY activity_id";
inline constexpr std::string_view kMarkActivity =
    "INSERT OR IGNORE INTO activity_approvals (activity_id) VALUES (?)";
inline constexpr std::string_view kUnmarkActivity = "DELETE FROM activity_approvals WHERE activity_id = ?";
inline constexpr std::string_view kPendingClaimOf =
    "SELECT 1 FROM claims WHERE uid = ? AND activity_id = ? AND state = 'pending'";
inline constexpr std::string_view kAddClaim =
    "INSERT INTO claims (uid, activity_id, points, time, state) VALUES (?, ?, ?, ?, ?)";
inline constexpr std::string_view kCreditClaim =
    "INSERT INTO history (uid, taskid, time, pointsGained) VALUES (?, ?, ?, ?)";

}  // namespace tally::api::sql
