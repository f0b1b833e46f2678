#pragma once

#include "ledger/records.hpp"
#include "store/database.hpp"
#include "web/context.hpp"

#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

namespace tally::api {

// The handlers here take the caller from the session step: their routes go
// behind it (see behindSession).

// GET /getUsers: every user, by uid. 401 with no body without a live
// session; 200 with a UserList (null for no users); 404 with the bare list
// read before a row that cannot be read (a NULL role, say). Throws
// store::Error (recovery answers 500) when the query cannot run or stepping
// through the rows fails.
void getUsers(web::Context& c, store::Database& db);

// GET /getSession: who the request's session belongs to, as a User of
// what the users row said at login, which counts as a use of the session.
// 401 with no body without a live session, and for a request that a
// browser says a page of another origin made. Reads no database.
void getSession(web::Context& c);

}  // namespace tally::api
