/*
 * Builds one page of the history as a single query and hands its rows to answerPageRows. queryPage
 * joins SQL fragments and pushes one argument per placeholder as it goes, so the text and the
 * argument list must grow in the same order: filter, cursor, limit. The two callbacks in
 * answerHistoryPage share one HistoryCursor: reading a row overwrites it, and the cursor text is
 * made from whatever row was read last.
 */
#include "api/history/history_page.hpp"
#include "store/schema_versions.hpp"

#include "api/common/schema_gate.hpp"
#include "api/history/history.hpp"
#include "api/history/recorders.hpp"
#include "api/history/sql.hpp"
#include "ledger/filter_conditions.hpp"
#include "record/record.hpp"
#include "store/query.hpp"
#include "web/json_exchange.hpp"

#include <string>
#include <vector>

namespace tally::api {
namespace {

// A row of a page: a completion and who wrote it, when that was someone
// other than its own person (see recorders.hpp), else 0.
struct HistoryPageRow {
  std::int64_t uid = 0;
  std::int64_t tid = 0;
  std::string time;
  std::int64_t pointsGained = 0;
  std::int64_t recordedBy = 0;

  static constexpr auto fields() {
    return std::tuple{record::field("uid", &HistoryPageRow::uid), record::field("tid", &HistoryPageRow::tid),
                      record::field("time", &HistoryPageRow::time),
                      record::field("pointsGained", &HistoryPageRow::pointsGained),
                      record::field("recordedBy", &HistoryPageRow::recordedBy)};
  }
};

using HistoryPageList = record::ListOf<HistoryPageRow, "history">;

// With "uid", history_by_user_time serves the order; without, history_by_time
// (on an older file, a sort of the rows the filter keeps).
store::Rows queryPage(store::Database& db, const ledger::HistoryFilter& filter,
                      const ledger::HistoryPage& page) {
  std::string sql(history_sql::kPageColumns);
  // Either fragment fills the recordedBy column, so the scan in answerHistoryPage reads six values
  // whatever the file's schema.
  sql += hasSchema(db, store::kRecordersVersion) ? history_sql::kPageRecorderColumn
                                                 : history_sql::kPageNoRecorderColumn;
  sql += history_sql::kPageFrom;
  std::vector<store::Argument> arguments;
  std::vector<ledger::Condition> conditions = ledger::userConditions(filter, "uid");
  for (ledger::Condition& bound : ledger::timeConditions(filter, "time"))
    conditions.push_back(std::move(bound));
  ledger::appendConditions(sql, arguments, " WHERE ", conditions);
  if (page.before) {
    // The filter may have added no condition, and then the cursor's bound has to open the WHERE
    // clause itself.
    sql += conditions.empty() ? " WHERE " : " AND ";
    sql += history_sql::kPageBefore;
    // The time is bound twice and the rowid once, matching the placeholders of kPageBefore.
    arguments.insert(arguments.end(), {page.before->time, page.before->time, page.before->rowid});
  }
  sql += history_sql::kPageOrder;
  // One row beyond the page shows whether more follow: a limit of 50 asks for 51.
  arguments.emplace_back(page.limit + 1);
  return store::query(db, sql, arguments);
}

}  // namespace

void answerHistoryPage(web::Context& c, store::Database& db, const ledger::HistoryFilter& filter,
                       const ledger::HistoryPage& page) {
  store::Rows rows = queryPage(db, filter, page);
  ledger::HistoryCursor last;
  answerPageRows<HistoryPageList>(
      c, rows, page.limit,
      [&last](store::Rows& r, HistoryPageRow& row) {
        // The rowid goes to the cursor alone, as HistoryPageRow has no field for it and the reply
        // does not show it.
        r.scan(last.rowid, row.uid, row.tid, row.time, row.pointsGained, row.recordedBy);
        last.time = row.time;
      },
      [&last] { return ledger::historyCursorText(last); });
}

}  // namespace tally::api
