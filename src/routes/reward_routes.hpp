// The routes of rewards and approvals: the catalogue, the balance,
// redemptions and claims. Each goes behind the session step and is gated on
// store::kRewardsVersion (503 with no body on an older file).

#pragma once

#include "routes/route_kinds.hpp"
#include "routes/services.hpp"
#include "web/router.hpp"

namespace tally::routes {

// `services` must outlive the router.
void addRewardRoutes(web::Router& router, const Services& services, const RouteKinds& kinds);

}  // namespace tally::routes
