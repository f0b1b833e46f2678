#include "api/history_page.hpp"

#include "api/filter_conditions.hpp"
#include "api/history.hpp"
#include "api/recorders.hpp"
#include "api/schema_gate.hpp"
#include "record/record.hpp"
#include "store/query.hpp"
#include "web/json_exchange.hpp"

#include <string>
#include <vector>

namespace tally::api {
namespace {

// A row of a page: a completion and who wrote it, when that was someone
// other than its own person (see recorders.hpp), else 0.
struct historyPageRow {
  std::int64_t UID = 0;
  std::int64_t TID = 0;
  std::string Time;
  std::int64_t PointsGained = 0;
  std::int64_t RecordedBy = 0;

  static constexpr auto fields() {
    return std::tuple{record::field("uid", &historyPageRow::UID), record::field("tid", &historyPageRow::TID),
                      record::field("time", &historyPageRow::Time),
                      record::field("pointsGained", &historyPageRow::PointsGained),
                      record::field("recordedBy", &historyPageRow::RecordedBy)};
  }
};

using historyPageArray = record::ListOf<historyPageRow, "history">;

// The recorder of each row, from the lines that still name it.
constexpr std::string_view kRecorderColumn =
    ", COALESCE((SELECT recorder FROM history_recorders WHERE history_rowid = history.rowid "
    "AND history_recorders.uid = history.uid AND history_recorders.taskid = history.taskid "
    "AND history_recorders.time = history.time), 0)";

// With "uid", history_by_user_time serves the order; without, history_by_time
// (on an older file, a sort of the rows the filter keeps).
store::Rows queryPage(store::Database& db, const HistoryFilter& filter, const HistoryPage& page) {
  std::string sql = "SELECT rowid, uid, taskid, time, pointsGained";
  sql += hasSchema(db, kRecordersVersion) ? kRecorderColumn : std::string_view(", 0");
  sql += " FROM history";
  std::vector<store::Argument> arguments;
  std::vector<Condition> conditions = userConditions(filter, "uid");
  for (Condition& bound : timeConditions(filter, "time")) conditions.push_back(std::move(bound));
  appendConditions(sql, arguments, " WHERE ", conditions);
  if (page.before) {
    sql += conditions.empty() ? " WHERE " : " AND ";
    // The first bound alone lets the index start at the cursor.
    sql += "time <= ? AND (time < ? OR rowid < ?)";
    arguments.insert(arguments.end(), {page.before->time, page.before->time, page.before->rowid});
  }
  sql += " ORDER BY time DESC, rowid DESC LIMIT ?";
  arguments.emplace_back(page.limit + 1);
  return store::Query(db, sql, arguments);
}

}  // namespace

void answerHistoryPage(web::Context& c, store::Database& db, const HistoryFilter& filter, const HistoryPage& page) {
  store::Rows rows = queryPage(db, filter, page);
  HistoryCursor last;
  answerPageRows<historyPageArray>(
      c, rows, page.limit,
      [&last](store::Rows& r, historyPageRow& row) {
        r.Scan(last.rowid, row.UID, row.TID, row.Time, row.PointsGained, row.RecordedBy);
        last.time = row.Time;
      },
      [&last] { return historyCursorText(last); });
}

}  // namespace tally::api
