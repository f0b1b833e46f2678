#pragma once

#include "auth/session_step.hpp"
#include "support/api_call.hpp"

#include <utility>

namespace tally::testing {

// `handler` behind the session step of `sessions`, as the route table puts
// the handlers that look at the caller. `sessions` must outlive it.
inline ApiHandler throughSessionStep(auth::Sessions& sessions, ApiHandler handler) {
  return [&sessions, handler = std::move(handler)](web::Context& c, store::Database& db) {
    auth::behindSession(sessions, [&](web::Context& inner) { handler(inner, db); })(c);
  };
}

}  // namespace tally::testing
