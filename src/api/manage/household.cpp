/*
 * Shows the household's time zone and first day of the week to signed-in users and lets an admin
 * replace both. An update is checked field by field before the database is touched, then goes
 * through changeState, which loads the old settings, applies the new ones and records the change.
 * Both settings are written together, so a form always carries the two.
 */
#include "api/manage/household.hpp"

#include "api/common/form.hpp"
#include "api/common/household.hpp"
#include "api/common/refusals.hpp"
#include "api/common/state_change.hpp"
#include "auth/session_step.hpp"
#include "ledger/household.hpp"
#include "web/json_exchange.hpp"

namespace tally::api {

namespace {

// Turns the zone in use into the page's form, with the weekday as its name, the way
// updateHousehold takes it.
Household householdOf(const base::HouseholdZone& household) {
  return {.timeZone = household.zone.name, .weekStart = std::string(base::weekdayName(household.weekStart))};
}

// The first refusal of `form`'s values, each by the rules tally-admin keeps.
Refusal formRefusal(const Household& form) {
  // The time zone is checked first, so when both values are wrong only "timeZone" is named.
  if (const auto problem = ledger::timeZoneProblem(form.timeZone)) {
    return Refusal::ofField("timeZone", *problem);
  }
  if (const auto problem = ledger::weekStartProblem(form.weekStart)) {
    return Refusal::ofField("weekStart", *problem);
  }
  return {};
}

}  // namespace

void getHousehold(web::Context& c, store::Database& db) {
  if (!auth::requireUser(c)) return;
  web::Reply(c, 200, householdOf(householdZoneOf(db)));
}

void updateHousehold(web::Context& c, store::Database& db) {
  const auth::SessionUser* caller = auth::requireAdmin(c);
  if (!caller) return;
  Household form;
  if (!decodeForm(c, form, {"timeZone", "weekStart"})) return;
  if (const Refusal refusal = formRefusal(form)) return answerRefusal(c, refusal);
  const ledger::HouseholdSettings wanted{.timeZone = form.timeZone, .weekStart = form.weekStart};
  // Filled by apply and read by audit, which needs the old settings beside the new ones.
  ledger::HouseholdSettings before;
  const std::optional<ledger::HouseholdSettings> stored = changeState<ledger::HouseholdSettings>(
      c, db,
      {.admit = activeAdminsOnly(caller->uid),
       .load = [](store::WriteTransaction& t) { return ledger::householdSettingsIn(t); },
       .apply =
           [&](store::WriteTransaction& t, ledger::HouseholdSettings& settings) {
             // The old settings must be saved before `settings` is overwritten. No comparison is
             // made here, so the same values are simply written again.
             before = settings;
             ledger::writeHouseholdSettings(t, wanted);
             settings = wanted;
           },
       .audit =
           [&](store::WriteTransaction& t, const ledger::HouseholdSettings& settings) {
             ledger::auditHouseholdChange(t, before, settings, caller->uid);
           }});
  // Without a stored result there is nothing to reply with here; otherwise the client gets the
  // settings as the change left them.
  if (stored) web::Reply(c, 200, Household{.timeZone = stored->timeZone, .weekStart = stored->weekStart});
}

}  // namespace tally::api
