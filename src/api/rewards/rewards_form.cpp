#include "api/rewards/rewards_form.hpp"

#include "api/common/refusals.hpp"
#include "api/rewards/reward_rules.hpp"
#include "auth/session_step.hpp"

#include <fmt/format.h>

namespace tally::api {

RefusalAnswer refusing(std::optional<StateChangeRefusal> refusal) {
  if (!refusal) return {};
  return [refusal = std::move(*refusal)](web::Context& c) {
    refuseState(c, refusal.status, refusal.reason, refusal.message);
  };
}

std::string periodStart(std::string_view period, std::chrono::system_clock::time_point now) {
  using namespace std::chrono;
  const sys_days today = floor<days>(now);
  if (period == "month") {
    const year_month_day date{today};
    return base::isoText(base::Instant{sys_days{date.year() / date.month() / 1}});
  }
  // weekday: Sunday 0 ... Saturday 6; back to this week's Monday.
  const unsigned sinceMonday = (weekday{today}.c_encoding() + 6) % 7;
  return base::isoText(base::Instant{today - days{sinceMonday}});
}

std::optional<AdminDecision> readAdminDecision(web::Context& c) {
  AdminDecision decision;
  decision.caller = auth::requireAdmin(c);
  if (decision.caller == nullptr) return std::nullopt;
  if (!decodeForm(c, decision.body, {"id", "decision"})) return std::nullopt;
  decision.approve = decision.body.decision == "approve";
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
