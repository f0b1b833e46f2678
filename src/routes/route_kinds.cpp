/*
 * Fills in the shared route options and wraps handlers in the session step; fields not set here
 * keep the defaults of web::RouteOptions.
 */
#include "routes/route_kinds.hpp"

#include "auth/session_step.hpp"
#include "routes/services.hpp"

#include <utility>

namespace tally::routes {

RouteKinds routeKinds(auth::Sessions& sessions) {
  using web::Work;
  RouteKinds kinds;
  kinds.read.work = Work::blocking;
  kinds.read.inPlace = true;
  // Differs from `read` only in leaving inPlace at its default.
  kinds.rareRead.work = Work::blocking;
  kinds.write.work = Work::blocking;
  kinds.write.admit = auth::admitSignedIn(sessions);
  kinds.hashing.work = Work::blocking;
  kinds.hashing.lane = kLoginLane;
  kinds.hashing.admit = auth::admitSignedIn(sessions);
  // Sets no `admit`, since callers of these routes have no session yet.
  kinds.login.work = Work::blocking;
  kinds.login.lane = kLoginLane;
  kinds.health.work = Work::blocking;
  kinds.health.lane = kHealthLane;
  kinds.health.quiet = true;
  return kinds;
}

web::Handler WithSession::operator()(web::Handler handler) const {
  return auth::behindSession(sessions, std::move(handler));
}

}  // namespace tally::routes
