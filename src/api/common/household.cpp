/*
 * Works out the household's calendar from its stored settings, or from default ones where the file
 * has none, with the machine's zone passed along. One function reads through the database, the
 * other inside a caller's transaction.
 */
#include "api/common/household.hpp"

#include "api/common/schema_gate.hpp"
#include "ledger/household.hpp"
#include "store/schema_versions.hpp"

namespace tally::api {
namespace {

const base::TimeZone& machineZone() {
  // Threads racing to the first call wait for one initialisation.
  static const base::TimeZone machine = base::machineTimeZone();
  return machine;
}

}  // namespace

base::HouseholdZone householdZoneOf(store::Database& db) {
  const ledger::HouseholdSettings stored =
      hasSchema(db, store::kHouseholdVersion) ? ledger::householdSettingsOf(db) : ledger::HouseholdSettings{};
  return ledger::householdZone(stored, machineZone());
}

base::HouseholdZone householdZoneIn(store::WriteTransaction& transaction, bool hasSettings) {
  const ledger::HouseholdSettings stored =
      hasSettings ? ledger::householdSettingsIn(transaction) : ledger::HouseholdSettings{};
  return ledger::householdZone(stored, machineZone());
}

}  // namespace tally::api
