/*
 * Tells a signed-in user where the day, week and month around one instant start and end, in the
 * household's time zone and with its first weekday. The instant comes from the query or else from
 * the clock passed in, and that single value feeds all three spans and the reply.
 */
#include "api/totals/periods.hpp"

#include "api/common/household.hpp"
#include "api/common/refusals.hpp"
#include "auth/session_step.hpp"
#include "base/household_zone.hpp"
#include "base/iso_time.hpp"
#include "http/query.hpp"
#include "web/json_exchange.hpp"

#include <chrono>
#include <optional>
#include <string_view>
#include <vector>

namespace tally::api {

namespace {

// Both examples name the same instant: 23:00 at 13 hours ahead of UTC is 10:00Z.
constexpr std::string_view kAtProblem =
    "Give an instant, such as 2027-01-03T23:00+13:00 or 2027-01-03T10:00Z.";

// The instant `at` names, the server's now when the query has none; nothing
// for a malformed or repeated one, and for one of the years 0000 and 9999,
// whose periods could reach outside the years that times are written in.
std::optional<base::Instant> instantAsked(std::string_view query, const base::WallClock& now) {
  static constexpr std::string_view kNames[] = {"at"};
  const std::vector<http::NamedParameter> asked = http::namedParameters(query, kNames);
  if (asked.empty()) return std::chrono::floor<std::chrono::milliseconds>(now());
  // A repeated parameter is refused rather than settled by picking one of its values.
  if (asked.size() > 1 || !asked.front().value) return std::nullopt;
  const std::optional<base::Instant> at = base::parseInstant(*asked.front().value);
  if (!at) return std::nullopt;
  // The year is that of the instant in UTC, not the one written: 0001-01-01T00:00+13:00 falls in
  // year 0000 and is refused.
  const std::chrono::year year =
      std::chrono::year_month_day{std::chrono::floor<std::chrono::days>(*at)}.year();
  if (year < std::chrono::year{1} || year > std::chrono::year{9998}) return std::nullopt;
  return at;
}

}  // namespace

void getPeriods(web::Context& c, store::Database& db, const base::WallClock& now) {
  if (!auth::requireUser(c)) return;
  const std::optional<base::Instant> at = instantAsked(c.request.query, now);
  if (!at) return refuseField(c, "at", kAtProblem);
  const base::HouseholdZone household = householdZoneOf(db);
  // Each span is worked out from the instant itself, as weeks cross month ends: with weeks from
  // Monday, the week of Friday 2027-01-01 starts in December.
  const base::PeriodSpan day = base::periodHolding(household, base::Period::day, *at);
  const base::PeriodSpan week = base::periodHolding(household, base::Period::week, *at);
  const base::PeriodSpan month = base::periodHolding(household, base::Period::month, *at);
  web::Reply(c, 200,
             Periods{.at = base::isoText(*at),
                     .timeZone = household.zone.name,
                     .weekStart = std::string(base::weekdayName(household.weekStart)),
                     .dayFrom = base::isoText(day.start),
                     .dayTo = base::isoText(day.end),
                     .weekFrom = base::isoText(week.start),
                     .weekTo = base::isoText(week.end),
                     .monthFrom = base::isoText(month.start),
                     .monthTo = base::isoText(month.end)});
}

}  // namespace tally::api
