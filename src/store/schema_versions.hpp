#pragma once

namespace tally::store {

// The schema version (see schema.hpp) from which a file has what a feature
// needs, named by what that version brings (database/migrations/NNNN-*.sql).
// A feature asks for its version before it touches those tables, so that an
// older file keeps answering everything it can.

inline constexpr int kAuditLogVersion = 1;  // audit_log
inline constexpr int kSessionsVersion = 2;  // sessions kept across restarts, user ids never reused
inline constexpr int kManagementVersion =
    3;  // activity and person settings, bonuses, suggestions, sign-in links
inline constexpr int kRewardsVersion = 4;  // rewards, redemptions, claims and activities that need approval
inline constexpr int kHistoryScaleVersion = 5;      // the history's time indexes and kept totals
inline constexpr int kHistoryBucketsVersion = 6;    // kept totals by day and by hour
inline constexpr int kRecordersVersion = 7;         // who recorded a completion for someone else
inline constexpr int kHouseholdVersion = 8;         // the household's settings: its time zone and week
inline constexpr int kRedemptionTotalsVersion = 9;  // what each person holds and spent, kept

}  // namespace tally::store
