#pragma once

#include "api/rewards/reward_records.hpp"
#include "store/database.hpp"
#include "store/schema_versions.hpp"
#include "store/write_transaction.hpp"

#include <cstdint>

namespace tally::api {

// Where a balance may take what a person earned from.
enum class EarnedFrom {
  // Their history rows, every time.
  rows,
  // history_totals (store::kHistoryScaleVersion) where it counts every row of that
  // person exactly; their rows where it does not. What they hold and spent
  // comes likewise from redemption_totals where the file has it
  // (store::kRedemptionTotalsVersion, read in the balance's own transaction
  // or query) and counts every line of that person exactly, and from their
  // redemption lines where not; EarnedFrom::rows reads the lines too.
  keptTotalsWhereExact,
};

// What a balance may read on `db`, by its schema version. Decide it before a
// write transaction begins: the transaction's thread may do no other
// database work while it lives. Throws store::Error when the version has to
// be read and cannot be.
EarnedFrom earnedFromOn(store::Database& db);

// A person's balance: earned minus held minus spent (see BalanceReply). Read
// inside a write transaction it is the balance that transaction's check and
// write rely on, which no other write can change until it ends (the kept
// totals are written by triggers in the transaction of each change to the
// history or the redemptions, so they are that transaction's too). Needs schema version 4.
// Throws store::Error. Earned counts every history row of the user,
// bonuses, penalties and reversals included, so a penalty after a
// redemption can take the balance below zero; a redemption never does.
// Whichever sources earned and spending come from, the record is the same.
BalanceReply balanceIn(store::WriteTransaction& transaction, EarnedFrom source, std::int64_t uid);
BalanceReply balanceOf(store::Database& db, std::int64_t uid);

}  // namespace tally::api
