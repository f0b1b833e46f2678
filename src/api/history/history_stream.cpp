#include "api/history/history_stream.hpp"

#include "api/history/sql.hpp"

#include "api/common/steps.hpp"
#include "json/render.hpp"
#include "ledger/filter_conditions.hpp"
#include "store/query.hpp"
#include "store/read_ahead.hpp"
#include "web/json_exchange.hpp"

#include <fmt/format.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace tally::api {
namespace {

// One batch of a walk of the history: rows[0, batch.rows) are its rows.
struct ReadRows {
  std::vector<ledger::Completion> rows;
  HistoryBatch batch;
};

// The rest of a reply whose first batch has been sent: the batches are read
// ahead on a thread of the walk's own (store::ReadAhead) while this renders
// the one before on the worker that asks, so a client that does not read
// holds the walk two batches on.
class HistoryStream final : public http::BodyStream {
 public:
  // `sent` rows are in the first piece already.
  HistoryStream(store::Database& db, std::size_t batchRows, std::unique_ptr<HistoryWalk> walk,
                std::size_t sent, std::unique_ptr<RowsText> text)
      : text_(std::move(text)),
        sent_(sent),
        walkBytes_(walk->heldBytes()),
        walk_(std::move(walk)),
        ahead_([this, db = &db, batchRows](ReadRows& read) {
          read.batch = walk_->next(*db, batchRows, read.rows);
          return read.batch.unreadable || read.batch.ended;
        }) {}

  bool next(std::string& piece) override {
    piece.clear();
    if (unreadable_) {
      const std::string reason = std::move(*unreadable_);
      unreadable_.reset();
      throw std::runtime_error(reason);
    }
    if (finished_) return false;
    store::ReadAhead<ReadRows>::Taken taken = ahead_.take();
    const HistoryBatch& batch = taken.batch.batch;
    for (std::size_t i = 0; i < batch.rows; ++i) text_->row(piece, taken.batch.rows[i]);
    sent_ += batch.rows;
    if (batch.unreadable) {
      // The rows before it go out first; the next call cuts the reply.
      finished_ = true;
      unreadable_ =
          fmt::format("row {} of the history cannot be read: {}", sent_ + 1, batch.unreadable->what());
      return true;
    }
    if (taken.last) {
      text_->end(piece);
      finished_ = true;
      // The rows' memory goes here, on the worker, not with the stream on
      // the connection's thread once the reply is sent.
      ahead_.dropSpares();
      return true;
    }
    ahead_.giveBack(std::move(taken.batch));
    return true;
  }

  // Rows read before the stream began (the first batch's), for a later
  // batch to read into.
  void reuse(std::vector<ledger::Completion> rows) { ahead_.giveBack(ReadRows{std::move(rows), {}}); }

  std::size_t heldBytes() const noexcept override { return walkBytes_; }

 private:
  std::unique_ptr<RowsText> text_;
  std::size_t sent_;
  const std::size_t walkBytes_;
  bool finished_ = false;
  std::optional<std::string> unreadable_;    // why the reply is to be cut
  const std::unique_ptr<HistoryWalk> walk_;  // stepped on the walk's thread alone
  store::ReadAhead<ReadRows> ahead_;         // last: its thread starts once the rest is made
};

class JsonRows final : public RowsText {
 public:
  explicit JsonRows(json::JsonListPieces pieces) : pieces_(pieces) {}
  void row(std::string& out, const ledger::Completion& row) override { pieces_.element(out, row); }
  void end(std::string& out) override { pieces_.end(out); }

 private:
  json::JsonListPieces pieces_;
};

// The list read at once: for a table the batches cannot walk (a view, a
// key column of its own), and to answer a first batch's unreadable row as
// the list does (404 with the rows before it, and its report).
void answerAtOnce(web::Context& c, store::Database& db, const ledger::HistoryFilter& filter) {
  std::string sql{history_sql::kRows};
  std::vector<store::Argument> arguments;
  std::vector<ledger::Condition> conditions = ledger::userConditions(filter, "uid");
  for (ledger::Condition& bound : ledger::timeConditions(filter, "time"))
    conditions.push_back(std::move(bound));
  ledger::appendConditions(sql, arguments, " WHERE ", conditions);
  // An index serves the filter ("+" keeps the order from choosing a scan of
  // every row), and the list keeps the table's order all the same.
  if (!conditions.empty()) sql += " ORDER BY +rowid";
  store::Rows rows = store::query(db, sql, arguments);
  auto history = readAll<ledger::Completion>(c, rows);
  if (!history) return;
  web::Reply(c, 200, ledger::CompletionList{std::move(*history)});
}

// Answers as answerRows does, a first batch that cannot be read with the
// list at once.
void answerWalk(web::Context& c, store::Database& db, std::unique_ptr<HistoryWalk> walk,
                std::size_t batchRows, const ledger::HistoryFilter& filter) {
  json::JsonListPieces pieces("history");
  std::string head;
  pieces.begin(head);
  web::StartReply(c, 200);
  answerRows(c, db, std::move(walk), std::move(head), std::make_unique<JsonRows>(pieces), batchRows,
             [&] { answerAtOnce(c, db, filter); });
}

}  // namespace

bool asksWholeHistory(std::string_view query) {
  const std::optional<ledger::HistoryFilter> filter = ledger::parseHistoryFilter(query);
  const ledger::ParsedHistoryPage paged = ledger::parseHistoryPage(query);
  return filter && filter->empty() && paged.ok && !paged.page;
}

void answerRows(web::Context& c, store::Database& db, std::unique_ptr<HistoryWalk> walk, std::string head,
                std::unique_ptr<RowsText> text, std::size_t batchRows, const std::function<void()>& atOnce) {
  std::vector<ledger::Completion> first;
  HistoryBatch batch;
  try {
    batch = walk->next(db, batchRows, first);
  } catch (const store::Error& e) {
    // A locked file has had its wait; the list at once would wait again.
    if (e.busy()) throw;
    atOnce();
    return;
  }
  if (batch.unreadable) {
    atOnce();
    return;
  }
  std::string body = std::move(head);
  body.reserve(body.size() + batch.rows * 160);
  if (batch.ended || !c.bodyAllowed()) {
    for (std::size_t i = 0; i < batch.rows; ++i) text->row(body, first[i]);
    text->end(body);
    c.write(std::move(body));
    return;
  }
  // The walk reads its second batch while this one is written here; the
  // rows' text goes on with the stream, which writes nothing until asked.
  RowsText& rows = *text;
  auto stream = std::make_shared<HistoryStream>(db, batchRows, std::move(walk), batch.rows, std::move(text));
  for (std::size_t i = 0; i < batch.rows; ++i) rows.row(body, first[i]);
  stream->reuse(std::move(first));
  c.write(std::move(body));
  c.response.stream = std::move(stream);
}

void answerWholeHistory(web::Context& c, store::Database& db, std::size_t batchRows) {
  answerWalk(c, db, walkAfter(std::nullopt), batchRows == 0 ? 1 : batchRows, ledger::HistoryFilter{});
}

void answerChosenHistory(web::Context& c, store::Database& db, const ledger::HistoryFilter& filter,
                         std::size_t batchRows, std::size_t mostRowids) {
  std::unique_ptr<HistoryWalk> walk;
  try {
    walk = walkFiltered(db, filter, mostRowids);
  } catch (const store::Error& e) {
    if (e.busy()) throw;
    answerAtOnce(c, db, filter);
    return;
  }
  answerWalk(c, db, std::move(walk), batchRows == 0 ? 1 : batchRows, filter);
}

}  // namespace tally::api
