#pragma once

#include "api/account/login.hpp"
#include "record/record.hpp"
#include "store/database.hpp"
#include "web/context.hpp"

#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

namespace tally::api {

// What everyone may do to their own account. Behind the session step (401
// with no body without a session, or for a page of another origin).

struct SessionEntry {
  std::string id;
  std::string device;
  std::string started;
  std::string lastUse;
  std::int64_t current = 0;

  static constexpr auto fields() {
    return std::tuple{record::field("id", &SessionEntry::id), record::field("device", &SessionEntry::device),
                      record::field("started", &SessionEntry::started),
                      record::field("lastUse", &SessionEntry::lastUse),
                      record::field("current", &SessionEntry::current)};
  }
};

using SessionList = record::ListOf<SessionEntry, "sessions">;

// POST /changePassword {"current", "password"}: 400 naming "current" when
// it is not the caller's password (after one full password check, as a
// login makes; an audit line "user.password-failed" notes it), naming
// "password" for one the rule refuses. The checks of a person's current
// password are limited as logins are (LoginLimiter::attemptAccount): while
// their account is held off, 429 with Retry-After and no body, without a
// check, and the session of the request ends (its cookie cleared, an audit
// line "user.password-refused"), so that a stolen session's run of guesses
// ends it. Then every
// session of the caller ends and this one starts afresh (a new cookie), so
// other browsers are signed out. 204. Gated on the management schema (the
// audit line); a failure of the database throws store::Error.
void changePassword(web::Context& c, store::Database& db, const Auth& auth, auth::PasswordCost cost);

// GET /getMySessions: the caller's live sessions, newest first, with the one
// of this request marked "current": 1. Reads no database.
void getMySessions(web::Context& c, auth::Sessions& sessions);

// POST /endSession {"id"}: ends one of the caller's sessions; 204, or 400
// naming "id" when the caller has no live session of that id.
void endSession(web::Context& c, auth::Sessions& sessions);

// POST /endAllSessions: ends every session of the caller, this one too, and
// clears its cookie; 204.
void endAllSessions(web::Context& c, auth::Sessions& sessions, auth::CookiePolicy cookies);

}  // namespace tally::api
