#include "api/common/household.hpp"

#include "api/common/schema_gate.hpp"
#include "ledger/household.hpp"
#include "store/schema_versions.hpp"

namespace tally::api {

base::HouseholdZone householdZoneOf(store::Database& db) {
  static const base::TimeZone machine = base::machineTimeZone();
  const ledger::HouseholdSettings stored =
      hasSchema(db, store::kHouseholdVersion) ? ledger::householdSettingsOf(db) : ledger::HouseholdSettings{};
  return ledger::householdZone(stored, machine);
}

}  // namespace tally::api
