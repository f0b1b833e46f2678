#include "api/totals/leaderboard.hpp"
#include "store/schema_versions.hpp"

#include "api/common/refusals.hpp"
#include "api/common/schema_gate.hpp"
#include "api/totals/bucket_reads.hpp"
#include "api/totals/history_scale.hpp"
#include "api/totals/sql.hpp"
#include "api/totals/sum.hpp"
#include "auth/session_step.hpp"
#include "http/query.hpp"
#include "ledger/filter_conditions.hpp"
#include "ledger/history_filter.hpp"
#include "store/query.hpp"
#include "web/json_exchange.hpp"

#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tally::api {
namespace {

// One user's completions of one amount, as the query groups them.
struct AmountGroup {
  std::int64_t uid = 0;
  std::string name;
  std::int64_t points = 0;
  std::int64_t count = 0;
};

// SQLite's SUM() fails the whole query on an overflow, and TOTAL() rounds;
// so the query only counts the completions of each amount, in one pass over
// the history, and the totals are added up here, exactly. The counts are
// joined to the users, so that a user with nothing in the period still gets
// a row (one group of no completions).
store::Rows queryGroups(store::Database& db, const ledger::HistoryFilter& filter,
                        std::vector<store::Argument>& arguments) {
  std::string sql(totals_sql::kAmountGroupsHead);
  std::vector<ledger::Condition> within = ledger::timeConditions(filter, "time");
  for (ledger::Condition& user : ledger::userConditions(filter, "uid")) within.push_back(std::move(user));
  ledger::appendConditions(sql, arguments, " WHERE ", within);
  sql += totals_sql::kAmountGroupsTail;
  ledger::appendConditions(sql, arguments, " WHERE ", ledger::userConditions(filter, "users.uid"));
  sql += totals_sql::kByUsersUid;
  return store::query(db, sql, arguments);
}

// The users alone, each as a group of no completion, for totals that come
// from elsewhere (sumPieces).
store::Rows queryUsers(store::Database& db, const ledger::HistoryFilter& filter,
                       std::vector<store::Argument>& arguments) {
  std::string sql(totals_sql::kUsersAsGroups);
  ledger::appendConditions(sql, arguments, " WHERE ", ledger::userConditions(filter, "uid"));
  sql += totals_sql::kByUid;
  return store::query(db, sql, arguments);
}

// The all-time totals from history_totals, as groups of one "completion"
// of each user's whole total, so that they are added up exactly as the
// groups of queryGroups are.
store::Rows queryKeptTotals(store::Database& db, const ledger::HistoryFilter& filter,
                            std::vector<store::Argument>& arguments) {
  std::string sql(totals_sql::kKeptTotalsAsGroups);
  ledger::appendConditions(sql, arguments, " WHERE ", ledger::userConditions(filter, "users.uid"));
  sql += totals_sql::kByUsersUid;
  return store::query(db, sql, arguments);
}

// Whether the kept totals answer this query: all time, on a file that has
// them, with no row they cannot count (see 0005-history-scale.sql).
bool keptTotalsServe(store::Database& db, const ledger::HistoryFilter& filter) {
  if (filter.from || filter.to) return false;
  if (!hasSchema(db, store::kHistoryScaleVersion)) return false;
  return keptTotalsExact(db);
}

// Highest total first and, among equal totals as shown, by uid.
void rank(std::vector<LeaderboardEntry>& entries) {
  std::sort(entries.begin(), entries.end(), [](const LeaderboardEntry& a, const LeaderboardEntry& b) {
    return a.points != b.points ? a.points > b.points : a.uid < b.uid;
  });
}

// Whether the query asks to leave out the people who may not sign in
// ("people=active"). Any other value is ignored, as unknown parameters
// always were.
bool onlyActive(std::string_view query) {
  const auto parameters = http::parseQuery(query);
  bool only = false;
  if (!parameters) return only;  // parseHistoryFilter answers for a malformed query
  for (const http::QueryParameter& p : *parameters) {
    if (p.name == "people") only = p.value == "active";
  }
  return only;
}

// The uids of the deactivated people; none on a file without their table.
std::vector<std::int64_t> deactivatedPeople(store::Database& db) {
  std::vector<std::int64_t> uids;
  if (!hasSchema(db, store::kManagementVersion)) return uids;
  store::Rows rows = db.query(totals_sql::kDeactivatedPeople);
  while (rows.next()) {
    std::int64_t uid = 0;
    rows.scan(uid);
    uids.push_back(uid);
  }
  if (const store::Error* failed = rows.error()) throw *failed;
  return uids;
}

void leaveOut(std::vector<LeaderboardEntry>& entries, const std::vector<std::int64_t>& uids) {
  std::erase_if(entries, [&uids](const LeaderboardEntry& e) {
    return std::find(uids.begin(), uids.end(), e.uid) != uids.end();
  });
}

}  // namespace

void getLeaderboard(web::Context& c, store::Database& db) {
  if (!auth::requireUser(c)) return;
  const std::optional<ledger::HistoryFilter> filter = ledger::parseHistoryFilter(c.request.query);
  if (!filter) {
    web::answerWithoutBody(c, 400);
    return;
  }
  const std::vector<std::int64_t> hidden =
      onlyActive(c.request.query) ? deactivatedPeople(db) : std::vector<std::int64_t>{};
  std::vector<store::Argument> arguments;
  // A period's totals from the kept hour and day totals where they serve,
  // added to each user's row of no completion as it is read.
  std::optional<std::map<std::int64_t, std::int64_t>> bucketSums;
  if ((filter->from || filter->to) && bucketsServe(db, *filter)) {
    bucketSums = sumPieces(db, *filter, periodPieces(filter->from, filter->to, true));
  }
  store::Rows rows = keptTotalsServe(db, *filter) ? queryKeptTotals(db, *filter, arguments)
                     : bucketSums                 ? queryUsers(db, *filter, arguments)
                                                  : queryGroups(db, *filter, arguments);

  std::vector<LeaderboardEntry> entries;
  ExactSum total;
  const auto finishUser = [&] {
    if (!entries.empty()) entries.back().points = total.saturated();
  };
  while (rows.next()) {
    AmountGroup group;
    // The uid is read first; one that cannot be read leaves this value,
    // which differs from that of the user being totalled.
    if (!entries.empty()) group.uid = entries.back().uid == 0 ? 1 : 0;
    try {
      rows.scan(group.uid, group.name, group.points, group.count);
    } catch (const store::Error& e) {
      rows.close();
      c.recordError({e.what(), {}, true});
      // The user of the unreadable row is left out, even with some of it totalled.
      if (!entries.empty() && entries.back().uid == group.uid) {
        entries.pop_back();
      } else {
        finishUser();
      }
      rank(entries);
      web::Reply(c, 404, entries);
      return;
    }
    if (entries.empty() || entries.back().uid != group.uid) {
      finishUser();
      entries.push_back({group.uid, std::move(group.name), 0});
      total = ExactSum();
      if (bucketSums) {
        if (const auto found = bucketSums->find(group.uid); found != bucketSums->end())
          total.add(found->second, 1);
      }
    }
    total.add(group.points, group.count);
  }
  if (const store::Error* failed = rows.error()) throw *failed;
  finishUser();
  leaveOut(entries, hidden);
  rank(entries);
  web::Reply(c, 200, LeaderboardList{std::move(entries)});
}

}  // namespace tally::api
