#pragma once

#include "base/clock.hpp"
#include "store/database.hpp"
#include "store/schema_versions.hpp"
#include "web/context.hpp"

#include <chrono>

namespace tally::api {

// The handlers here that answer 401 take the caller from the session step:
// their routes go behind it (see behindSession).

// How far from the server's clock, either way, a completion's time may be
// for the completion still to be undone.
inline constexpr std::chrono::minutes kUndoWindow{10};

// POST /undoCompletion with a Completion naming the completion to undo
// ("pointsGained" is ignored). Writes its reversal (see reversal.hpp): the
// same uid, tid and time text with the points negated, so that the pair
// nets to zero in any period. In this order, each without a body unless
// said: 401 when the request has no live session (the body is not read
// then); 400 with the record as decoded when the body does not decode or
// breaks a field limit; 403 {"reason": "not-yours", "message"} when the uid
// is not the session's user and the session's role is not "admin"; 422 when the time is not a date or is more
// than kUndoWindow from `now` (tests pass their own clock); 404 when no row has that uid, tid and time;
// 409 when every such row is reversed or a reversal; 403 {"reason":
// "admin-only", "message"} when the caller is not an admin and the row is not
// theirs to undo (below); 304 when the reversal's points would not fit 64
// bits; else 200 with the reversal. A failure of the store throws
// store::Error, which the route answers as web/router.hpp says. The rows are read and the reversal written in
// one write transaction, so that concurrent undos of one completion store one reversal.
//
// Who may undo: an admin, any row. Anyone else, only a completion they
// recorded themselves: never a bonus or penalty (tid 0); from schema
// store::kRecordersVersion on, never a row whose noted recorder is someone else (an
// admin's completion for them). A row with no note was recorded by its own
// person, or before that version (or by another program), so it may have
// been an admin's: it is theirs to undo when undoing it cannot give them
// points (0 points or more), or when its points are exactly its activity's,
// as a completion of their own of an activity worth less than nothing is.
// Every undo stores its undoer as the reversal's recorder (from that version)
// and an audit line "completion.undo" naming the user, activity, time and
// the points undone (from schema version 1).
void undoCompletion(web::Context& c, store::Database& db, const base::WallClock& now = base::systemNow);

}  // namespace tally::api
