#pragma once

#include "auth/sessions.hpp"
#include "store/database.hpp"
#include "web/router.hpp"

namespace tally::api {

// The schema version that brought the rewards and approvals tables.
inline constexpr int kRewardsSchemaVersion = 4;

// Adds the rewards and approvals routes: each behind the session step and
// gated on kRewardsSchemaVersion (503 with no body on an older file); the
// writes admit a body only with a session. `db` and `sessions` must outlive
// the router.
void addRewardRoutes(web::Router& router, store::Database& db, auth::Sessions& sessions);

}  // namespace tally::api
