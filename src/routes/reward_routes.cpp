/*
 * Nests the reward handlers in one shared wrapper and registers them; getRewards, getBalance and
 * getApprovalActivities also get a cache step innermost. The session step and the schema gate
 * therefore come before any kept reply is given. The cached reads differ in who may share a reply:
 * callers of one role for the rewards and the approval activities, a single person for the
 * balance.
 */
#include "routes/reward_routes.hpp"

#include "api/common/schema_gate.hpp"
#include "api/common/store_failure.hpp"
#include "api/rewards/claims.hpp"
#include "api/rewards/redemptions.hpp"
#include "api/rewards/rewards.hpp"
#include "auth/session_step.hpp"
#include "routes/cached_reads.hpp"
#include "store/schema_versions.hpp"

#include <utility>

namespace tally::routes {

void addRewardRoutes(web::Router& router, const Services& services, const RouteKinds& kinds) {
  using web::Context;
  store::Database& db = services.db;
  auth::Sessions* const sessions = &services.sessions;
  // Handlers capture this copy by value, since the local ends with this call.
  const base::WallClock now = services.now;
  // The cache step goes inside this wrapper, not around it: with no caller found by the session
  // step, callerKey gives "-" for everyone, and one person's balance could be given to another.
  const auto rewards = [sessions, &db](web::Handler handler) {
    return api::answeringStoreFailures(
        auth::behindSession(*sessions, api::needsSchema(db, store::kRewardsVersion, std::move(handler))));
  };
  // `read` is kinds.rareRead here, unlike in the ledger and management routes: these GETs go
  // straight to a worker, with no attempt on the I/O thread.
  const web::RouteOptions& read = kinds.rareRead;
  const web::RouteOptions& write = kinds.write;
  const CachedReads cached{services};
  using web::Audience;

  router.add("GET", "/getRewards", "api::getRewards",
             rewards(cached({.path = "/getRewards", .tables = {"rewards"}, .audience = Audience::byRole},
                            [&db](Context& c) { api::getRewards(c, db); })),
             read);
  // The person's own: what they earned (their rows, or the kept totals) and spent.
  router.add("GET", "/getBalance", "api::getBalance",
             rewards(cached({.path = "/getBalance",
                             .tables = {"history", "history_totals", "redemptions"},
                             .audience = Audience::byPerson},
                            [&db](Context& c) { api::getBalance(c, db); })),
             read);
  // Not cached, like getClaims below: each admitted request reads the store again.
  router.add("GET", "/getRedemptions", "api::getRedemptions",
             rewards([&db](Context& c) { api::getRedemptions(c, db); }), read);
  router.add("GET", "/getClaims", "api::getClaims", rewards([&db](Context& c) { api::getClaims(c, db); }),
             read);
  // Only activity_approvals counts towards the version. If the handler comes to read another
  // table, name it here too, or a change to that table would leave old replies in use.
  router.add(
      "GET", "/getApprovalActivities", "api::getApprovalActivities",
      rewards(cached(
          {.path = "/getApprovalActivities", .tables = {"activity_approvals"}, .audience = Audience::byRole},
          [&db](Context& c) { api::getApprovalActivities(c, db); })),
      read);
  router.add("POST", "/addReward", "api::addReward", rewards([&db](Context& c) { api::addReward(c, db); }),
             write);
  router.add("POST", "/updateReward", "api::updateReward",
             rewards([&db](Context& c) { api::updateReward(c, db); }), write);
  router.add("POST", "/redeemReward", "api::redeemReward",
             rewards([&db, now](Context& c) { api::redeemReward(c, db, now); }), write);
  router.add("POST", "/undoRedemption", "api::undoRedemption",
             rewards([&db, now](Context& c) { api::undoRedemption(c, db, now); }), write);
  router.add("POST", "/decideRedemption", "api::decideRedemption",
             rewards([&db, now](Context& c) { api::decideRedemption(c, db, now); }), write);
  router.add("POST", "/setActivityApproval", "api::setActivityApproval",
             rewards([&db](Context& c) { api::setActivityApproval(c, db); }), write);
  router.add("POST", "/claimTask", "api::claimTask",
             rewards([&db, now](Context& c) { api::claimTask(c, db, now); }), write);
  router.add("POST", "/decideClaim", "api::decideClaim",
             rewards([&db, now](Context& c) { api::decideClaim(c, db, now); }), write);
  router.add("POST", "/withdrawClaim", "api::withdrawClaim",
             rewards([&db, now](Context& c) { api::withdrawClaim(c, db, now); }), write);
}

}  // namespace tally::routes
