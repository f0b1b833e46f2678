#pragma once

#include "ledger/records.hpp"
#include "store/database.hpp"
#include "web/context.hpp"

#include <string>
#include <tuple>
#include <vector>

namespace tally::api {

// The handlers here that answer 401 take the caller from the session step:
// their routes go behind it (see behindSession).

// GET /getTasks: 200 with every activity; 404 with the bare list read before
// a row that cannot be read. Throws store::Error (recovery answers 500) when
// the query cannot run or stepping through the rows fails.
void getTasks(web::Context& c, store::Database& db);

// POST /addTask: stores the posted task's name and points. 401 with no body
// when the request has no live session (the body is not read then), 403
// with no body when the session's role is not "admin"; 400 with
// the task as decoded when the body does not decode (a name of more than 64
// characters included) or its points lie outside -kMostPoints..kMostPoints;
// 304 when the insert cannot be prepared or run; else 200 with the task as
// received (its "tid" is the client's, not the new key).
void addTask(web::Context& c, store::Database& db);

}  // namespace tally::api
