/*
 * Pages through the history by a cursor rather than an offset. The query joins the filter's
 * conditions, the cursor's and a limit one above the page's, and the loop takes that extra row
 * only as the sign that more follow. The place of the last row listed then goes out as a header,
 * set before the reply is written.
 */
#include "api/history_page.hpp"

#include "api/filter_conditions.hpp"
#include "api/history.hpp"
#include "store/query.hpp"
#include "web/json_exchange.hpp"

#include <string>
#include <vector>

namespace tally::api {
namespace {

// With "uid", history_by_user_time serves the order; without, history_by_time
// (on an older file, a sort of the rows the filter keeps).
store::Rows queryPage(store::Database& db, const HistoryFilter& filter, const HistoryPage& page) {
  std::string sql = "SELECT rowid, uid, taskid, time, pointsGained FROM history";
  std::vector<store::Argument> arguments;
  std::vector<Condition> conditions = userConditions(filter, "uid");
  for (Condition& bound : timeConditions(filter, "time")) conditions.push_back(std::move(bound));
  appendConditions(sql, arguments, " WHERE ", conditions);
  if (page.before) {
    sql += conditions.empty() ? " WHERE " : " AND ";
    // The first bound alone lets the index start at the cursor.
    sql += "time <= ? AND (time < ? OR rowid < ?)";
    // Arguments go in the order of the placeholders: filter, cursor, then limit. After a cursor at
    // time T and rowid 7, a row at T with rowid 5 follows, one with rowid 9 does not.
    arguments.insert(arguments.end(), {page.before->time, page.before->time, page.before->rowid});
  }
  sql += " ORDER BY time DESC, rowid DESC LIMIT ?";
  arguments.emplace_back(page.limit + 1);
  return store::Query(db, sql, arguments);
}

}  // namespace

void answerHistoryPage(web::Context& c, store::Database& db, const HistoryFilter& filter, const HistoryPage& page) {
  store::Rows rows = queryPage(db, filter, page);
  historyArray reply;
  HistoryCursor last;
  bool more = false;
  while (rows.Next()) {
    // Tested before the scan, so an unreadable extra row cannot fail this page.
    if (static_cast<std::int64_t>(reply.History.size()) == page.limit) {
      more = true;
      rows.Close();
      break;
    }
    historyData row;
    try {
      rows.Scan(last.rowid, row.UID, row.TID, row.Time, row.PointsGained);
    } catch (const store::Error& e) {
      rows.Close();
      c.recordError({e.what(), {}, true});
      web::Reply(c, 404, reply.History);
      return;
    }
    last.time = row.Time;
    reply.History.push_back(std::move(row));
  }
  // A failed step also ends the loop, so it is told from the end of the rows here.
  if (const store::Error* failed = rows.Err()) throw *failed;
  if (more) c.response.setHeader(kHistoryCursorHeader, historyCursorText(last));
  web::Reply(c, 200, reply);
}

}  // namespace tally::api
