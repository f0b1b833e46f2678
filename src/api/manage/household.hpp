#pragma once

#include "record/record.hpp"
#include "store/database.hpp"
#include "web/context.hpp"

#include <string>
#include <tuple>

namespace tally::api {

// The household's settings as the routes read and change them: the IANA
// name of its time zone and the first day of its week ("monday" to
// "sunday"). Every day, week and month the service counts in is the
// household's (see GET /getPeriods).
struct Household {
  std::string timeZone;
  std::string weekStart;

  static constexpr auto fields() {
    return std::tuple{record::field("timeZone", &Household::timeZone, record::maxBytes(64)),
                      record::field("weekStart", &Household::weekStart, record::maxBytes(16))};
  }
};

// GET /getHousehold: anyone signed in (401 otherwise). 200 with the zone and
// week in force: those an admin set, else the machine's zone and Monday, on
// a file of any schema version.
void getHousehold(web::Context& c, store::Database& db);

// POST /updateHousehold {"timeZone", "weekStart"}: an active admin's (401,
// 403 with no body). A zone the system's zone files lack or a day other
// than "monday" to "sunday" is refused with 400 {"field", "message"}
// ("Europe/Berln is not a time zone."), nothing changed. Audited as
// "household.update" with each value before and after. 200 with the
// settings as stored. Behind the household schema's gate (503 below
// version 8).
void updateHousehold(web::Context& c, store::Database& db);

}  // namespace tally::api
