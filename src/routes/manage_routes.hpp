// The routes of running the group from the page: people, activities,
// bonuses, suggestions, the household's calendar, one's own account and the
// audit log. Those that touch the tables of the management schema (of the
// household's settings, for their change) answer 503 on an older file.

#pragma once

#include "routes/route_kinds.hpp"
#include "routes/services.hpp"
#include "web/router.hpp"

namespace tally::routes {

// `services` must outlive the router.
void addManageRoutes(web::Router& router, const Services& services, const RouteKinds& kinds);

}  // namespace tally::routes
