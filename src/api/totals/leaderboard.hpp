#pragma once

#include "record/record.hpp"
#include "store/database.hpp"
#include "web/context.hpp"

#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

namespace tally::api {

// The handlers here that answer 401 take the caller from the session step:
// their routes go behind it (see behindSession).

// One user's total of the points gained in a period.
struct LeaderboardEntry {
  std::int64_t uid = 0;
  std::string name;
  std::int64_t points = 0;

  static constexpr auto fields() {
    return std::tuple{record::field("uid", &LeaderboardEntry::uid),
                      record::field("name", &LeaderboardEntry::name),
                      record::field("points", &LeaderboardEntry::points)};
  }
};

struct LeaderboardList {
  std::vector<LeaderboardEntry> leaderboard;

  static constexpr auto fields() {
    return std::tuple{record::field("leaderboard", &LeaderboardList::leaderboard)};
  }
};

// GET /getLeaderboard[?uid=&from=&to=]: every user's total of points, the
// highest first and, among equals, by uid; a user with no completion in the
// period counts 0, and completions by a uid that no user has are left out.
// Totals are exact whatever the rows hold; one beyond 64 bits is shown as the
// nearest bound, INT64_MAX or INT64_MIN, and ranked as shown. The query
// parameters are those of parseHistoryFilter ("uid" keeps one user), and
// "people=active", which leaves out the people an admin deactivated. 401
// with no body without a live session; 400 with no body for a malformed
// query; 200 with a LeaderboardList; 404 with the bare list, ranked, of the
// users totalled before a row that cannot be read (a name or points that
// /getHistory could not show either). All time reads history_totals, a
// period the kept hour and day totals, where they serve; the answer is the
// same as from the rows. Throws store::Error (recovery answers
// 500) when the query cannot run or stepping through the rows fails.
void getLeaderboard(web::Context& c, store::Database& db);

}  // namespace tally::api
