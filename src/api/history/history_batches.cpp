#include "api/history/history_batches.hpp"

#include "api/history/sql.hpp"
#include "ledger/filter_conditions.hpp"
#include "store/query.hpp"

#include <algorithm>
#include <array>
#include <string>
#include <string_view>
#include <utility>

namespace tally::api {
namespace {

// The filter on the columns `uid` and `time` ("+uid", "+time" to keep an
// index of them from being chosen).
std::vector<ledger::Condition> filterConditions(const ledger::HistoryFilter& filter, std::string_view uid,
                                                std::string_view time) {
  std::vector<ledger::Condition> conditions = ledger::userConditions(filter, uid);
  for (ledger::Condition& bound : ledger::timeConditions(filter, time))
    conditions.push_back(std::move(bound));
  return conditions;
}

// Steps `rows` (rowid first, then the table's columns) into the slots.
HistoryBatch readRows(store::Rows& rows, std::int64_t after, std::vector<ledger::Completion>& slots) {
  HistoryBatch batch;
  batch.lastRowid = after;
  while (rows.next()) {
    if (batch.rows == slots.size()) slots.emplace_back();
    ledger::Completion& row = slots[batch.rows];
    std::int64_t rowid = 0;
    try {
      rows.scan(rowid, row.uid, row.tid, row.time, row.pointsGained);
    } catch (const store::Error& e) {
      rows.close();
      batch.unreadable = e;
      return batch;
    }
    batch.lastRowid = rowid;
    ++batch.rows;
  }
  if (const store::Error* failed = rows.error()) throw *failed;
  return batch;
}

class WalkAfter final : public HistoryWalk {
 public:
  explicit WalkAfter(std::optional<std::int64_t> after) : after_(after) {}

  HistoryBatch next(store::Database& db, std::size_t limit, std::vector<ledger::Completion>& slots) override {
    HistoryBatch batch = readHistoryBatch(db, after_, limit, slots);
    after_ = batch.lastRowid;
    return batch;
  }

 private:
  std::optional<std::int64_t> after_;
};

class WalkChosen final : public HistoryWalk {
 public:
  WalkChosen(std::vector<std::int64_t> rowids, const ledger::HistoryFilter& filter)
      : rowids_(std::move(rowids)), filter_(filter) {}

  HistoryBatch next(store::Database& db, std::size_t limit, std::vector<ledger::Completion>& slots) override {
    const std::size_t count = std::min(limit, rowids_.size() - next_);
    if (count == 0) {
      HistoryBatch none;
      none.ended = true;
      return none;
    }
    // Always `limit` of them, the last repeated, so that every batch is the
    // one statement that the connection keeps prepared, not one per count.
    std::string sql{history_sql::kBatchOfRowids};
    std::vector<store::Argument> arguments;
    arguments.reserve(limit + 3);
    for (std::size_t i = 0; i < limit; ++i) {
      sql += i == 0 ? "?" : ",?";
      arguments.emplace_back(rowids_[next_ + std::min(i, count - 1)]);
    }
    sql += ")";
    // The rows are found by rowid; an index of the filter's columns would
    // have the query step through every row of the user, or of the times,
    // for each batch. The conditions' arguments point into filter_.
    ledger::appendConditions(sql, arguments, " AND ", filterConditions(filter_, "+uid", "+time"));
    sql += " ORDER BY rowid";
    store::Rows rows = store::query(db, sql, arguments);
    HistoryBatch batch = readRows(rows, next_ == 0 ? 0 : rowids_[next_ - 1], slots);
    next_ += count;
    batch.ended = next_ == rowids_.size();
    return batch;
  }

  std::size_t heldBytes() const noexcept override { return rowids_.capacity() * sizeof(std::int64_t); }

 private:
  const std::vector<std::int64_t> rowids_;
  const ledger::HistoryFilter filter_;
  std::size_t next_ = 0;
};

// Every row by rowid, those that match the filter kept.
class WalkScanning final : public HistoryWalk {
 public:
  explicit WalkScanning(const ledger::HistoryFilter& filter) : filter_(filter) {}

  HistoryBatch next(store::Database& db, std::size_t limit, std::vector<ledger::Completion>& slots) override {
    std::string sql{history_sql::kRowsWithRowid};
    std::vector<store::Argument> arguments;
    std::vector<ledger::Condition> conditions = filterConditions(filter_, "+uid", "+time");
    if (after_) conditions.insert(conditions.begin(), ledger::Condition{"rowid > ?", *after_});
    ledger::appendConditions(sql, arguments, " WHERE ", conditions);
    sql += " ORDER BY rowid LIMIT ?";
    arguments.emplace_back(static_cast<std::int64_t>(limit));
    store::Rows rows = store::query(db, sql, arguments);
    HistoryBatch batch = readRows(rows, after_.value_or(0), slots);
    batch.ended = !batch.unreadable && batch.rows < limit;
    after_ = batch.lastRowid;
    return batch;
  }

 private:
  const ledger::HistoryFilter filter_;
  std::optional<std::int64_t> after_;
};

}  // namespace

HistoryBatch readHistoryBatch(store::Database& db, std::optional<std::int64_t> after, std::size_t limit,
                              std::vector<ledger::Completion>& slots) {
  const store::Argument count(static_cast<std::int64_t>(limit));
  store::Rows rows =
      after ? store::query(db, history_sql::kBatchAfter, std::array<store::Argument, 2>{*after, count})
            : store::query(db, history_sql::kFirstBatch, std::array<store::Argument, 1>{count});
  HistoryBatch batch = readRows(rows, after.value_or(0), slots);
  batch.ended = !batch.unreadable && batch.rows < limit;
  return batch;
}

std::unique_ptr<HistoryWalk> walkAfter(std::optional<std::int64_t> after) {
  return std::make_unique<WalkAfter>(after);
}

std::unique_ptr<HistoryWalk> walkFiltered(store::Database& db, const ledger::HistoryFilter& filter,
                                          std::size_t mostRowids) {
  std::string sql{history_sql::kRowids};
  std::vector<store::Argument> arguments;
  const std::vector<ledger::Condition> conditions = filterConditions(filter, "uid", "time");
  ledger::appendConditions(sql, arguments, " WHERE ", conditions);
  sql += " LIMIT ?";
  arguments.emplace_back(static_cast<std::int64_t>(mostRowids + 1));
  store::Rows rows = store::query(db, sql, arguments);
  std::vector<std::int64_t> rowids;
  while (rows.next()) {
    std::int64_t rowid = 0;
    rows.scan(rowid);
    rowids.push_back(rowid);
  }
  if (const store::Error* failed = rows.error()) throw *failed;
  if (rowids.size() > mostRowids) return std::make_unique<WalkScanning>(filter);
  // The index gives them in its own order; the list keeps the table's.
  std::sort(rowids.begin(), rowids.end());
  rowids.shrink_to_fit();
  return std::make_unique<WalkChosen>(std::move(rowids), filter);
}

}  // namespace tally::api
