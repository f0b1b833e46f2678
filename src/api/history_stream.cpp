#include "api/history_stream.hpp"

#include "api/batches_ahead.hpp"
#include "api/history_batches.hpp"
#include "api/history.hpp"
#include "api/history_filter.hpp"
#include "api/steps.hpp"
#include "json/render.hpp"
#include "web/json_exchange.hpp"

#include <fmt/format.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace tally::api {
namespace {

// The rest of a reply whose first batch has been sent: the batches are read
// ahead on a thread of the walk's own (BatchesAhead) while this renders the
// one before on the worker that asks, so a client that does not read holds
// the walk two batches on.
class HistoryStream final : public http::BodyStream {
 public:
  // `sent` rows, up to rowid `after`, are in the first piece already.
  HistoryStream(store::Database& db, std::size_t batchRows, std::int64_t after, std::size_t sent,
                json::JsonListPieces pieces)
      : pieces_(pieces), sent_(sent), ahead_(db, batchRows, after) {}

  bool next(std::string& piece) override {
    piece.clear();
    if (unreadable_) {
      const std::string reason = std::move(*unreadable_);
      unreadable_.reset();
      throw std::runtime_error(reason);
    }
    if (finished_) return false;
    BatchesAhead::Taken taken = ahead_.take();
    const HistoryBatch& batch = taken.batch;
    for (std::size_t i = 0; i < batch.rows; ++i) pieces_.element(piece, taken.rows[i]);
    sent_ += batch.rows;
    if (batch.unreadable) {
      // The rows before it go out first; the next call cuts the reply.
      finished_ = true;
      unreadable_ = fmt::format("row {} of the history cannot be read: {}", sent_ + 1, batch.unreadable->what());
      return true;
    }
    if (taken.last) {
      pieces_.end(piece);
      finished_ = true;
    }
    ahead_.giveBack(std::move(taken.rows));
    return true;
  }

 private:
  json::JsonListPieces pieces_;
  std::size_t sent_;
  bool finished_ = false;
  std::optional<std::string> unreadable_;  // why the reply is to be cut
  BatchesAhead ahead_;                     // last: its thread starts once the rest is made
};

// The whole list read at once, as it was before batches: for a table the
// batches cannot walk (a view, a key column of its own), and to answer a
// first batch's unreadable row with the very reply and report of old.
void answerAtOnce(web::Context& c, store::Database& db) {
  store::Rows rows = db.Query("SELECT * FROM history");
  auto history = readAll<historyData>(c, rows);
  if (!history) return;
  web::Reply(c, 200, historyArray{std::move(*history)});
}

}  // namespace

bool asksWholeHistory(std::string_view query) {
  const std::optional<HistoryFilter> filter = parseHistoryFilter(query);
  const ParsedHistoryPage paged = parseHistoryPage(query);
  return filter && filter->empty() && paged.ok && !paged.page;
}

void answerWholeHistory(web::Context& c, store::Database& db, std::size_t batchRows) {
  if (batchRows == 0) batchRows = 1;
  historyArray first;
  HistoryBatch batch;
  try {
    batch = readHistoryBatch(db, std::nullopt, batchRows, first.History);
  } catch (const store::Error& e) {
    // A locked file has had its wait; the list at once would wait again.
    if (e.busy()) throw;
    answerAtOnce(c, db);
    return;
  }
  if (batch.unreadable) {
    answerAtOnce(c, db);
    return;
  }
  first.History.resize(batch.rows);
  if (batch.rows < batchRows || !c.bodyAllowed()) {
    web::Reply(c, 200, first);
    return;
  }
  json::JsonListPieces pieces("history");
  std::string body;
  body.reserve(first.History.size() * 160);
  pieces.begin(body);
  for (const historyData& row : first.History) pieces.element(body, row);
  web::StartReply(c, 200);
  c.write(std::move(body));
  c.response.stream = std::make_shared<HistoryStream>(db, batchRows, batch.lastRowid, batch.rows, pieces);
}

}  // namespace tally::api
