#pragma once

#include "api/common/form.hpp"
#include "api/common/state_change.hpp"
#include "api/rewards/reward_records.hpp"
#include "api/rewards/reward_rules.hpp"
#include "auth/sessions.hpp"
#include "base/household_zone.hpp"
#include "base/iso_time.hpp"
#include "web/context.hpp"

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace tally::api {

// What the rewards and approvals routes share: their periods and the reading
// of an admin's decision. (Their refusals are api/common/refusals.hpp.)

// The answer of a state change's step (see changeState) for `refusal`, as
// refuseState writes it; an empty one for nothing.
RefusalAnswer refusing(std::optional<StateChangeRefusal> refusal);

// The start of the limit period holding `now`, as isoText: the household's
// week ("week") or month ("month", and any other word) that holds it (see
// base::periodHolding).
std::string periodStart(const base::HouseholdZone& household, std::string_view period,
                        std::chrono::system_clock::time_point now);
// The same in UTC with weeks from Monday (ISO weeks).
std::string periodStart(std::string_view period, std::chrono::system_clock::time_point now);

// An admin's decision on a pending line (a redemption, a claim), as both
// decision routes read it: the admin, the body, and whether it approves.
struct AdminDecision {
  const auth::SessionUser* caller = nullptr;  // lives as long as the Context
  DecisionBody body;
  bool approve = false;
};

// 401/403 for a caller who is not an admin; a field-level 400 for a body that
// does not decode, a decision other than "approve" or "decline", or a reason
// that reasonProblem refuses (the reason is trimmed). Gives nothing once it
// has answered.
std::optional<AdminDecision> readAdminDecision(web::Context& c);

}  // namespace tally::api
