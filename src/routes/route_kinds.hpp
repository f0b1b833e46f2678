// How the routes of the table run: the few kinds of route options they share,
// written once.

#pragma once

#include "auth/sessions.hpp"
#include "web/router.hpp"

namespace tally::routes {

struct RouteKinds {
  // A read: tried on the I/O thread first, then on a worker; its handlers keep
  // to the rules of router.hpp for that (noting a session's use is the same
  // either time).
  web::RouteOptions read;
  // A read asked once per page load that may read several tables (a
  // balance): on a worker at once, where a second run would cost more than
  // the detour it saves.
  web::RouteOptions rareRead;
  // A write, on a worker; without a session it is answered 401 before its
  // body is read.
  web::RouteOptions write;
  // A write that hashes a new password (64 MiB, a tenth of a second): on the
  // lane of the password checks, which bounds how many run at once.
  web::RouteOptions hashing;
  // A password check without a session yet (a login, a sign-in link): on that
  // lane, with its body read.
  web::RouteOptions login;
  // For monitors: on a thread of its own, with no log line per call.
  web::RouteOptions health;
};

// `sessions` must outlive the options (their admission asks it).
RouteKinds routeKinds(auth::Sessions& sessions);

// Puts a handler behind the session step of `sessions`, which must outlive
// the handlers made.
struct WithSession {
  auth::Sessions& sessions;
  web::Handler operator()(web::Handler handler) const;
};

}  // namespace tally::routes
