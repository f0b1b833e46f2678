#include "api/history_stream.hpp"

#include "api/history.hpp"
#include "api/history_filter.hpp"
#include "api/steps.hpp"
#include "json/render.hpp"
#include "store/query.hpp"
#include "web/json_exchange.hpp"

#include <fmt/format.h>

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace tally::api {
namespace {

// The first batch has no bound on rowid, so that a view (whose rowid is
// NULL) shows itself by an unreadable first row rather than by no rows.
constexpr std::string_view kFirstBatchSql = "SELECT rowid, * FROM history ORDER BY rowid LIMIT ?";
constexpr std::string_view kBatchSql = "SELECT rowid, * FROM history WHERE rowid > ? ORDER BY rowid LIMIT ?";

// What one batch came to.
struct Batch {
  std::size_t rows = 0;          // rows read whole
  std::int64_t lastRowid = 0;    // of the last row read whole; `after` when none
  std::optional<store::Error> unreadable;  // the row after those, which cannot be read
};

// Reads up to `limit` rows after rowid `after` (from the first when it is
// none) into slots[0, rows), growing `slots` as needed. The slots past
// those are left as they were: a walk reuses one set of rows, and so their
// texts' memory, from batch to batch. Stepping that fails throws
// store::Error; a row that cannot be read ends the batch with its error. The
// cursor and its turn end before it returns.
Batch readBatch(store::Database& db, std::optional<std::int64_t> after, std::size_t limit,
                std::vector<historyData>& slots) {
  const store::Argument count(static_cast<std::int64_t>(limit));
  store::Rows rows = after ? store::Query(db, kBatchSql, std::array<store::Argument, 2>{*after, count})
                           : store::Query(db, kFirstBatchSql, std::array<store::Argument, 1>{count});
  Batch batch;
  batch.lastRowid = after.value_or(0);
  while (rows.Next()) {
    if (batch.rows == slots.size()) slots.emplace_back();
    historyData& row = slots[batch.rows];
    std::int64_t rowid = 0;
    try {
      rows.Scan(rowid, row.UID, row.TID, row.Time, row.PointsGained);
    } catch (const store::Error& e) {
      rows.Close();
      batch.unreadable = e;
      return batch;
    }
    batch.lastRowid = rowid;
    ++batch.rows;
  }
  if (const store::Error* failed = rows.Err()) throw *failed;
  return batch;
}

// The rest of a reply whose first batch has been sent, read one batch at a
// time as the client takes the pieces, so a client that does not read holds
// the walk where it is. Each batch is read on the calling thread: reading the
// next one ahead on a thread of its own, started per batch, cost more in
// thread starts (and the address-space changes they bring to every core)
// than it saved, with one client as with 64.
class HistoryStream final : public http::BodyStream {
 public:
  // `sent` rows, up to rowid `after`, are in the first piece already.
  HistoryStream(store::Database& db, std::size_t batchRows, std::int64_t after, std::size_t sent,
                json::JsonListPieces pieces)
      : db_(db), batchRows_(batchRows), after_(after), pieces_(pieces), sent_(sent) {}

  bool next(std::string& piece) override {
    piece.clear();
    if (unreadable_) {
      const std::string reason = std::move(*unreadable_);
      unreadable_.reset();
      throw std::runtime_error(reason);
    }
    if (finished_) return false;
    const Batch batch = readBatch(db_, after_, batchRows_, rows_);
    for (std::size_t i = 0; i < batch.rows; ++i) pieces_.element(piece, rows_[i]);
    sent_ += batch.rows;
    if (batch.unreadable) {
      // The rows before it go out first; the next call cuts the reply.
      finished_ = true;
      unreadable_ = fmt::format("row {} of the history cannot be read: {}", sent_ + 1, batch.unreadable->what());
      return true;
    }
    after_ = batch.lastRowid;
    if (batch.rows < batchRows_) {
      pieces_.end(piece);
      finished_ = true;
    }
    return true;
  }

 private:
  store::Database& db_;
  const std::size_t batchRows_;
  std::int64_t after_;
  json::JsonListPieces pieces_;
  std::size_t sent_;
  std::vector<historyData> rows_;  // the batch's rows; see readBatch
  bool finished_ = false;
  std::optional<std::string> unreadable_;  // why the reply is to be cut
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
  Batch batch;
  try {
    batch = readBatch(db, std::nullopt, batchRows, first.History);
  } catch (const store::Error&) {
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
