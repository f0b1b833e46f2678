#pragma once

#include "store/database.hpp"
#include "web/context.hpp"

#include <cstddef>
#include <string_view>

namespace tally::api {

// Rows read per batch of a whole-history reply: each batch is one query,
// with its own turn on the file, so a piece of the reply is made from it and
// the turn is let go before the piece waits for the socket.
inline constexpr std::size_t kHistoryBatchRows = 1000;

// Whether the query string asks for the whole history (no filter, no page):
// the replies whose number in flight TALLY_HISTORY_STREAMS bounds. Quick and
// store-free, for the I/O thread; false for a malformed query (which the
// handler refuses).
bool asksWholeHistory(std::string_view query);

// GET /getHistory without parameters, the bytes of today's whole reply
// (renderJson of historyArray) made batch by batch: rows by rowid, each
// batch "WHERE rowid > (the last one sent)". What a reader gets: every row
// committed before the reply began, once and whole, in rowid order; rows
// committed during the walk appear when their rowid lies beyond the batch
// being read, else not. (A VACUUM during the walk, which may renumber the
// rows, can make it skip or repeat some; the service never runs one.)
//
// The first batch is read here: a history that fits in it is answered
// whole, as before; a row of it that cannot be read answers 404 with the
// bare list before it; a failing query or step throws store::Error
// (recovery answers 500). A longer history is answered 200 with the first
// batch's piece as the body and the rest as c.response.stream (see
// http::BodyStream), whose later failures (an unreadable row, a failing
// step) can only cut the reply, the reason in the exception's text.
void answerWholeHistory(web::Context& c, store::Database& db, std::size_t batchRows = kHistoryBatchRows);

}  // namespace tally::api
