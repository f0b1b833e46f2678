#pragma once

#include "base/clock.hpp"
#include "ledger/records.hpp"
#include "store/database.hpp"
#include "store/schema_versions.hpp"
#include "web/context.hpp"

#include <chrono>
#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

namespace tally::api {

// The handlers here that answer 401 take the caller from the session step:
// their routes go behind it (see behindSession).

// GET /getHistory[?uid=&from=&to=]: 200 with every completion, in the
// table's order (made and sent in batches, see answerWholeHistory and
// answerChosenHistory); 404 with the bare list read before a row that cannot be
// read. Throws store::Error (recovery answers 500) when the query cannot run
// or stepping through the rows fails. The query parameters of
// parseHistoryFilter keep one user's completions and those whose time, as
// text, is at or after "from" and before "to"; 400 with no body when they are
// malformed.
void getHistory(web::Context& c, store::Database& db);

// How far a completion's time may run ahead of the server's clock, and, for
// a person's own completion, lag behind it: a browser's clock is a little off.
inline constexpr std::chrono::minutes kCompletionClockSkew{5};

// POST /completeTask: stores the posted completion. In this order:
// 401 with no body when the request has no live session (the body is not
// read then); 400 with the record as decoded when the body does not decode
// (a "time" of more than 64 bytes included); 403 with no body when its "uid"
// is not the session's user and the session's role is not "admin"; for an
// admin's session, 400 with the record when "pointsGained" lies outside
// -kMostPoints..kMostPoints; 400 {"field": "time", "message"} when "time" is
// neither empty nor an ISO date or time (parseInstant), for anyone; for an
// admin, when it lies more than kCompletionClockSkew ahead of `now` (an
// admin may back-date); for anyone else, when it lies more than that from
// `now` either way. An empty time is stored empty, as sent.
// For anyone else's session, 403 with no body when "pointsGained" is not the
// points of the activity whose id is "tid", or there is no such activity;
// 409 {"reason": "retired", "message"} when the activity is retired; 403 with
// no body when the activity is marked as needing approval (see claims.hpp:
// such completions are claims); 304 when the activity cannot be read.
// For an admin recording for someone else, 400 {"field": "uid", "message"}
// when no user has that uid, checked in the insert's transaction; from
// schema store::kRecordersVersion on, the admin is noted as its recorder there too
// (see recorders.hpp). 304 when the insert cannot be prepared or run; else
// 200 with the record as received.
void completeTask(web::Context& c, store::Database& db, const base::WallClock& now = base::systemNow);

}  // namespace tally::api
