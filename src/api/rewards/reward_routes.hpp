#pragma once

#include "auth/sessions.hpp"
#include "store/schema_versions.hpp"
#include "store/database.hpp"
#include "web/router.hpp"

namespace tally::api {

// Adds the rewards and approvals routes: each behind the session step and
// gated on store::kRewardsVersion (503 with no body on an older file); the
// writes admit a body only with a session. `db` and `sessions` must outlive
// the router.
void addRewardRoutes(web::Router& router, store::Database& db, auth::Sessions& sessions);

}  // namespace tally::api
