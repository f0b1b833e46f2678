#pragma once

#include "ledger/records.hpp"
#include "store/database.hpp"
#include "store/write_transaction.hpp"
#include "web/context.hpp"

#include <cstdint>
#include <optional>

namespace tally::api {

// An activity's state as the routes that record its completions read it:
// what it is worth, whether it is still offered, and whether its completions
// wait for an admin's approval (its approval mark). The activity's routes
// change it; a member's Done and a claim ask it.

// Whether `points` lie within -kMostPoints..kMostPoints.
bool pointsAllowed(std::int64_t points) noexcept;
// Notes on the request (not in its log line) why its points were refused.
void refusePoints(web::Context& c);

// What a member's Done or claim of an activity depends on.
struct ActivityState {
  std::int64_t tid = 0;
  std::int64_t points = 0;
  bool retired = false;
  bool needsApproval = false;
};

// The state of the activity with id `tid`; nothing when there is none. Read
// in one query where the file has the tables of retiring and of approvals
// (the hot path of a member's Done), else piece by piece. Throws
// store::Error.
std::optional<ActivityState> activityForDone(store::Database& db, std::int64_t tid);

// The same, read inside `transaction` on a file of store::kRewardsVersion or
// later, so that what is decided on it is what the transaction writes
// beside. Throws store::Error.
std::optional<ActivityState> activityIn(store::WriteTransaction& transaction, std::int64_t tid);

}  // namespace tally::api
