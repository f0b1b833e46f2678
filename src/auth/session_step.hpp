#pragma once

#include "auth/sessions.hpp"
#include "web/context.hpp"
#include "web/router.hpp"

#include <optional>

namespace tally::auth {

// Who is calling, by the one rule every route that looks at sessions uses:
// the user of the first live session that the request's cookies name (which
// counts as a use of it), or nothing; nothing, too, for a request that a
// browser shows a page of another origin made (see madeByAnotherOrigin).
std::optional<SessionUser> currentUser(const http::Request& request, Sessions& sessions);

// `handler` behind the session step, as one handler of a route's chain: the
// step applies the rule once and keeps the user (or nothing) on the Context
// for `handler`, which reads it with callerOf or requireUser. Reads and
// writes go behind it alike, so that every request that brings a live
// session counts as a use of it. A chain that runs again (an in-place read
// retried on a worker) applies the rule again, which only notes the use
// again. A request that may change something and whose Origin alone shows
// a page of another origin (MadeBy::anotherByOrigin) is answered 403 with no
// body before the step, whatever its cookies: an older browser's forms carry
// the cookie to another port of this host. `sessions` must outlive the
// handler.
web::Handler behindSession(Sessions& sessions, web::Handler handler);

// The admission check of a route that needs a caller: the same rule, on the
// request's head, so that a body without a session is never read. It never
// waits for the database (see Sessions::mayBeLive): a session that only the
// table could refuse is admitted, and the handler's step refuses it.
web::Admission admitSignedIn(Sessions& sessions);

// What the session step found for this request. Throws std::logic_error
// when the handler's route is not behind the step, so that a route wired
// without it fails loudly (500) instead of running as no one.
const std::optional<SessionUser>& callerOf(const web::Context& c);

// For the endpoints that need a caller: the user the session step found;
// without one, answers 401 with no body and gives null. The user lives as
// long as the Context. Throws as callerOf does.
const SessionUser* requireUser(web::Context& c);

// For the endpoints that change other people or the activities: the caller
// when their role is "admin"; without a session 401, for any other role 403,
// both with no body, and null then. Throws as callerOf does.
const SessionUser* requireAdmin(web::Context& c);

}  // namespace tally::auth
