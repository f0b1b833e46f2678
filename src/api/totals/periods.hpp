#pragma once

#include "base/clock.hpp"
#include "record/record.hpp"
#include "store/database.hpp"
#include "web/context.hpp"

#include <string>
#include <tuple>

namespace tally::api {

// The household's day, week and month that hold an instant, each from its
// first instant ("From", included) to the next period's ("To", excluded),
// as the service writes times: the bounds that getLeaderboard's and
// getSeries's `from` and `to` take, so that a client counts the periods the
// service counts (a reward's limit included).
struct Periods {
  std::string at;
  std::string timeZone;
  std::string weekStart;
  std::string dayFrom;
  std::string dayTo;
  std::string weekFrom;
  std::string weekTo;
  std::string monthFrom;
  std::string monthTo;

  static constexpr auto fields() {
    return std::tuple{record::field("at", &Periods::at),
                      record::field("timeZone", &Periods::timeZone),
                      record::field("weekStart", &Periods::weekStart),
                      record::field("dayFrom", &Periods::dayFrom),
                      record::field("dayTo", &Periods::dayTo),
                      record::field("weekFrom", &Periods::weekFrom),
                      record::field("weekTo", &Periods::weekTo),
                      record::field("monthFrom", &Periods::monthFrom),
                      record::field("monthTo", &Periods::monthTo)};
  }
};

// GET /getPeriods[?at=ISO]: anyone signed in (401 otherwise). The periods in
// the household's zone and week (see GET /getHousehold) that hold `at` (an
// instant as canonicalTime reads it: 2027-01-03T23:00+13:00, ...Z; a date
// is its UTC midnight), or the server's now. A malformed or repeated `at`
// is 400 {"field": "at", "message"}.
void getPeriods(web::Context& c, store::Database& db, const base::WallClock& now);

}  // namespace tally::api
