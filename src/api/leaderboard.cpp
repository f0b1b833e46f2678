#include "api/leaderboard.hpp"

#include "api/history_filter.hpp"
#include "api/steps.hpp"
#include "store/query.hpp"
#include "web/json_exchange.hpp"

#include <string>
#include <vector>

namespace tally::api {

void getLeaderboard(web::Context& c, store::Database& db, Sessions& sessions) {
  if (!requireUser(c, sessions)) return;
  const std::optional<HistoryFilter> filter = parseHistoryFilter(c.request.query);
  if (!filter) {
    answerWithoutBody(c, 400);
    return;
  }
  // The period goes into the join, not the WHERE clause, so that a user with
  // nothing in it still gets a row.
  std::string sql =
      "SELECT users.uid, users.name, COALESCE(SUM(history.pointsGained), 0) AS total FROM users "
      "LEFT JOIN history ON history.uid = users.uid";
  std::vector<store::Argument> arguments;
  appendConditions(sql, arguments, " AND ", timeConditions(*filter, "history.time"));
  appendConditions(sql, arguments, " WHERE ", userConditions(*filter, "users.uid"));
  sql += " GROUP BY users.uid ORDER BY total DESC, users.uid";

  store::Rows rows = store::Query(db, sql, arguments);
  auto totals = readAll<leaderboardEntry>(c, rows);
  if (!totals) return;
  web::Reply(c, 200, leaderboardArray{std::move(*totals)});
}

}  // namespace tally::api
