// The routes of the ledger and of signing in: login and logout, the
// activities, completions and their undo, the history, leaderboard and
// series, the export, and the monitors' health and metrics.

#pragma once

#include "routes/route_kinds.hpp"
#include "routes/services.hpp"
#include "web/router.hpp"

namespace tally::routes {

// `services` must outlive the router.
void addLedgerRoutes(web::Router& router, const Services& services, const RouteKinds& kinds);

}  // namespace tally::routes
