/*
 * Puts the routes for rewards, redemptions, claims and approval marks on the router. Handlers
 * share one shape, a context and a database, and `wrap` turns each into what the router calls:
 * first the session step, then the schema gate, then the handler. `get` and `post` add them with
 * different options, since only writes are given an admission check.
 */
#include "api/rewards/reward_routes.hpp"
#include "store/schema_versions.hpp"

#include "api/rewards/claims.hpp"
#include "api/rewards/redemptions.hpp"
#include "api/rewards/rewards.hpp"
#include "api/common/schema_gate.hpp"
#include "auth/session_step.hpp"

#include <string>
#include <utility>

namespace tally::api {

void addRewardRoutes(web::Router& router, store::Database& db, auth::Sessions& sessions) {
  using Endpoint = void (*)(web::Context&, store::Database&);
  // The endpoint is captured by value because the router keeps the handler after this function has
  // returned, when a reference to the parameter would dangle; `db` and `sessions` are references
  // to objects that live on.
  const auto wrap = [&db, &sessions](Endpoint endpoint) {
    // The session step is the outer one, so a caller without a session is refused before the
    // schema is looked at.
    return auth::behindSession(sessions, needsSchema(db, store::kRewardsVersion,
                                               [&db, endpoint](web::Context& c) { endpoint(c, db); }));
  };
  // These reads are few (one of each per page load) and go to the workers
  // plainly: a balance is never worth a second run.
  web::RouteOptions read;
  read.work = web::Work::blocking;
  web::RouteOptions write;
  write.work = web::Work::blocking;
  write.admit = auth::admitSignedIn(sessions);

  const auto get = [&](const char* path, const char* name, Endpoint endpoint) {
    router.add("GET", path, name, wrap(endpoint), read);
  };
  // A route that takes a body belongs here and not in `get`, whose options leave `admit` unset.
  const auto post = [&](const char* path, const char* name, Endpoint endpoint) {
    router.add("POST", path, name, wrap(endpoint), write);
  };
  get("/getRewards", "api::getRewards", getRewards);
  get("/getBalance", "api::getBalance", getBalance);
  get("/getRedemptions", "api::getRedemptions", getRedemptions);
  get("/getClaims", "api::getClaims", getClaims);
  get("/getApprovalActivities", "api::getApprovalActivities", getApprovalActivities);
  post("/addReward", "api::addReward", addReward);
  post("/updateReward", "api::updateReward", updateReward);
  post("/redeemReward", "api::redeemReward", [](web::Context& c, store::Database& d) { redeemReward(c, d); });
  post("/undoRedemption", "api::undoRedemption", [](web::Context& c, store::Database& d) { undoRedemption(c, d); });
  post("/decideRedemption", "api::decideRedemption",
       [](web::Context& c, store::Database& d) { decideRedemption(c, d); });
  post("/setActivityApproval", "api::setActivityApproval", setActivityApproval);
  post("/claimTask", "api::claimTask", [](web::Context& c, store::Database& d) { claimTask(c, d); });
  post("/decideClaim", "api::decideClaim", [](web::Context& c, store::Database& d) { decideClaim(c, d); });
  post("/withdrawClaim", "api::withdrawClaim",
       [](web::Context& c, store::Database& d) { withdrawClaim(c, d); });
}

}  // namespace tally::api
