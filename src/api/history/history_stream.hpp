#pragma once

#include "api/history/history.hpp"
#include "api/history/history_batches.hpp"
#include "http/body_stream.hpp"
#include "ledger/history_filter.hpp"
#include "store/database.hpp"
#include "web/context.hpp"

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace tally::api {

// Rows read per batch of a history reply made in batches: each batch is
// one query, with its own turn on the file, so a piece of the reply is made
// from it and the turn is let go before the piece waits for the socket.
inline constexpr std::size_t kHistoryBatchRows = 1000;

// Whether the query string asks for the whole history (no filter, no page):
// the replies whose number in flight TALLY_HISTORY_STREAMS bounds. Quick and
// store-free, for the I/O thread; false for a malformed query (which the
// handler refuses).
bool asksWholeHistory(std::string_view query);

// How a reply made in batches writes its rows: each row, and what follows
// the last one.
class RowsText {
 public:
  virtual ~RowsText() = default;
  virtual void row(std::string& out, const ledger::Completion& row) = 0;
  virtual void end(std::string& out) = 0;
};

// Answers with `head`, then the rows of `walk` written by `text`: the
// first batch is read here, and a walk that ends within it is answered
// whole (as does a HEAD request); a longer one goes on in
// c.response.stream, its later batches read ahead on a thread of the
// walk's own (store::ReadAhead) and written by `text`. A row that cannot
// be read there, or a batch that fails, cuts the reply after the rows
// before it, the reason in the exception's text; the stream's memory
// beside its batches counts the walk's (http::BodyStream::heldBytes).
// The status and headers are the caller's, set before. A first batch that
// cannot be read (a failing query, a table without a rowid, a row that
// cannot be read) is left to `atOnce`, which answers with the list read at
// once; a locked file throws its store::Error at once, its wait being over.
void answerRows(web::Context& c, store::Database& db, std::unique_ptr<HistoryWalk> walk, std::string head,
                std::unique_ptr<RowsText> text, std::size_t batchRows, const std::function<void()>& atOnce);

// GET /getHistory without parameters, the bytes of today's whole reply
// (renderJson of CompletionList) made batch by batch: rows by rowid, each
// batch "WHERE rowid > (the last one sent)". What a reader gets: every row
// committed before the reply began, once and whole, in rowid order; rows
// committed during the walk appear when their rowid lies beyond the batch
// being read, else not. (A VACUUM during the walk, which may renumber the
// rows, can make it skip or repeat some; the service never runs one.)
//
// The first batch is read here: a history that fits in it is answered
// whole, with its length; a row of it that cannot be read answers 404 with the
// bare list before it; a failing query or step throws store::Error
// (recovery answers 500). A longer history is answered 200 with the first
// batch's piece as the body and the rest as c.response.stream (see
// http::BodyStream), whose later failures (an unreadable row, a failing
// step) can only cut the reply, the reason in the exception's text.
void answerWholeHistory(web::Context& c, store::Database& db, std::size_t batchRows = kHistoryBatchRows);

// GET /getHistory with a filter (and no page), the bytes of today's reply
// made in batches as answerWholeHistory does, by walkFiltered: a reply of
// a few rows stays as cheap and one of millions holds a few batches at a
// time. Refuses and fails as answerWholeHistory does.
void answerChosenHistory(web::Context& c, store::Database& db, const ledger::HistoryFilter& filter,
                         std::size_t batchRows = kHistoryBatchRows,
                         std::size_t mostRowids = kMostChosenRowids);

}  // namespace tally::api
