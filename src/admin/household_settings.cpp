/*
 * Reads, words and changes the household's time zone and first day of the week for the operator. A
 * file below store::kHouseholdVersion reads as having nothing set and refuses changes. A change is
 * validated first, then merged over the stored values in one write transaction together with its
 * audit line.
 */
#include "household_settings.hpp"

#include "invocation.hpp"
#include "store/schema_versions.hpp"
#include "store/write_transaction.hpp"

#include <stdexcept>

#include <fmt/format.h>

namespace tally::admin {

ledger::HouseholdSettings readHouseholdSettings(store::Database& db) {
  if (db.schemaVersion() < store::kHouseholdVersion) return {};
  return ledger::householdSettingsOf(db);
}

std::string settingsText(const ledger::HouseholdSettings& settings, const base::TimeZone& machine) {
  const base::HouseholdZone household = ledger::householdZone(settings, machine);
  // Compares the zone in use with the stored name: a stored name that householdZone passed over is
  // reported as not set.
  const bool zoneSet = household.zone.name == settings.timeZone;
  // A stored day that does not parse counts as unset, like an empty one.
  const bool weekSet = !settings.weekStart.empty() && base::parseWeekday(settings.weekStart).has_value();
  return fmt::format("time zone: {}{}\nweek starts on: {}{}\n", household.zone.name,
                     zoneSet ? "" : " (not set: the machine's)", base::weekdayName(household.weekStart),
                     weekSet ? "" : " (not set: the default)");
}

ledger::HouseholdSettings changeHouseholdSettings(store::Database& db, const SettingsChange& change) {
  // Both values are checked before the transaction opens, so a bad day cannot leave a good zone
  // stored by itself.
  if (change.timeZone) {
    if (const auto problem = ledger::timeZoneProblem(*change.timeZone)) throw std::runtime_error(*problem);
  }
  if (change.weekStart) {
    if (const auto problem = ledger::weekStartProblem(*change.weekStart)) throw std::runtime_error(*problem);
  }
  const int version = db.schemaVersion();
  if (version < store::kHouseholdVersion) {
    throw std::runtime_error(
        fmt::format("this database (schema version {}) has no household settings yet; run first: {} migrate",
                    version, command()));
  }
  store::WriteTransaction transaction(db);
  // Read inside the transaction, so a setting that was not given is written back as it is now, not
  // as it was before another writer's change.
  const ledger::HouseholdSettings before = ledger::householdSettingsIn(transaction);
  ledger::HouseholdSettings after = before;
  if (change.timeZone) after.timeZone = *change.timeZone;
  if (change.weekStart) after.weekStart = *change.weekStart;
  ledger::writeHouseholdSettings(transaction, after);
  ledger::auditHouseholdChange(transaction, before, after, 0);
  transaction.commit();
  return after;
}

}  // namespace tally::admin
