/*
 * Turns a request's cookies into a signed-in user and hands that user to route handlers. Admission
 * looks at the request alone and may let a doubtful session through; the session step then settles
 * it and keeps the result on the Context, where the require functions read it back. The reading
 * side therefore works only after the step has run on the same Context.
 */
#include "auth/session_step.hpp"

#include "auth/cookies.hpp"
#include "auth/origin.hpp"
#include "web/empty_reply.hpp"

#include <stdexcept>
#include <utility>

namespace tally::auth {

namespace {

// What the step keeps on the Context; a type of its own, so that no other
// step's optional user can stand in for it.
struct Caller {
  std::optional<SessionUser> user;
};

}  // namespace

std::optional<SessionUser> currentUser(const http::Request& request, Sessions& sessions) {
  if (madeByAnotherOrigin(request)) return std::nullopt;
  for (std::string_view token : sessionTokens(request)) {
    if (auto user = sessions.use(token)) return user;
  }
  return std::nullopt;
}

web::Handler behindSession(Sessions& sessions, web::Handler handler) {
  return [&sessions, handler = std::move(handler)](web::Context& c) {
    // Refusing before the lookup means that such a request does not count as a use of the session.
    if (changesState(c.request.method) && madeBy(c.request) == MadeBy::anotherByOrigin) {
      web::answerWithoutBody(c, 403);
      return;
    }
    // Kept even when nobody is signed in: an empty user leads to 401, while a missing Caller means
    // the route was wired without the step.
    c.keep(Caller{currentUser(c.request, sessions)});
    handler(c);
  };
}

web::Admission admitSignedIn(Sessions& sessions) {
  return [&sessions](const http::Request& request) {
    if (madeByAnotherOrigin(request)) return false;
    for (std::string_view token : sessionTokens(request)) {
      if (sessions.mayBeLive(token)) return true;
    }
    return false;
  };
}

const std::optional<SessionUser>& callerOf(const web::Context& c) {
  const Caller* caller = c.kept<Caller>();
  if (caller == nullptr) {
    throw std::logic_error("the route's handler asks for the caller but is not behind the session step");
  }
  return caller->user;
}

const SessionUser* requireUser(web::Context& c) {
  const std::optional<SessionUser>& user = callerOf(c);
  if (!user) {
    web::answerWithoutBody(c, 401);
    return nullptr;
  }
  return &*user;
}

const SessionUser* requireAdmin(web::Context& c) {
  const SessionUser* user = requireUser(c);
  if (user == nullptr) return nullptr;
  if (user->role != kAdminRole) {
    web::answerWithoutBody(c, 403);
    return nullptr;
  }
  return user;
}

}  // namespace tally::auth
