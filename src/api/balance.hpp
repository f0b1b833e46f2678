#pragma once

#include "api/reward_records.hpp"
#include "store/database.hpp"
#include "store/write_transaction.hpp"

#include <cstdint>

namespace tally::api {

// A person's balance: earned minus held minus spent (see balanceData). Read
// inside a write transaction it is the balance that transaction's check and
// write rely on, which no other write can change until it ends. Needs schema
// version 4. Throws store::Error. Earned counts every history row of the
// user, bonuses, penalties and reversals included, so a penalty after a
// redemption can take the balance below zero; a redemption never does.
balanceData balanceIn(store::WriteTransaction& transaction, std::int64_t uid);
balanceData balanceOf(store::Database& db, std::int64_t uid);

}  // namespace tally::api
