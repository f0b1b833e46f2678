/*
 * Builds the deferred answer for a refused state change, finds where a limit period starts, and
 * reads an admin's decision. readAdminDecision has already answered the request whenever it gives
 * nothing, so its caller only has to return.
 */
#include "api/rewards/rewards_form.hpp"

#include "api/common/refusals.hpp"
#include "api/rewards/reward_rules.hpp"
#include "auth/session_step.hpp"

#include <fmt/format.h>

namespace tally::api {

RefusalAnswer refusing(std::optional<StateChangeRefusal> refusal) {
  if (!refusal) return {};
  // The answer may run after this call has ended, so the lambda owns the refusal and its texts
  // instead of referring to the parameter.
  return [refusal = std::move(*refusal)](web::Context& c) {
    refuseState(c, refusal.status, refusal.reason, refusal.message);
  };
}

std::string periodStart(const base::HouseholdZone& household, std::string_view period,
                        std::chrono::system_clock::time_point now) {
  const base::Period limit = period == "week" ? base::Period::week : base::Period::month;
  // floor never moves the instant forward: 23:59:59.9996 on a period's last day becomes .999 and
  // stays in that period.
  const base::Instant at = std::chrono::floor<std::chrono::milliseconds>(now);
  return base::isoText(base::periodHolding(household, limit, at).start);
}

std::string periodStart(std::string_view period, std::chrono::system_clock::time_point now) {
  return periodStart(base::HouseholdZone{.zone = base::utcTimeZone(), .weekStart = std::chrono::Monday},
                     period, now);
}

std::optional<AdminDecision> readAdminDecision(web::Context& c) {
  AdminDecision decision;
  decision.caller = auth::requireAdmin(c);
  if (decision.caller == nullptr) return std::nullopt;
  if (!decodeForm(c, decision.body, {"id", "decision"})) return std::nullopt;
  decision.approve = decision.body.decision == "approve";
  // approve is false for "decline" and for an unknown word alike, so the unknown word has to be
  // stopped here.
  if (!decision.approve && decision.body.decision != "decline") {
    refuseField(c, "decision", "Approve or decline.");
    return std::nullopt;
  }
  if (const auto problem = reasonProblem(decision.body.reason)) {
    refuseField(c, "reason", *problem);
    return std::nullopt;
  }
  return decision;
}

}  // namespace tally::api
