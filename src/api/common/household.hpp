#pragma once

#include "base/household_zone.hpp"
#include "store/database.hpp"

namespace tally::api {

// The household's calendar: the settings of a file at schema version 8 or
// later (see ledger::householdZone), the machine's zone for an unset zone
// and Monday for an unset week. The machine's zone is read once, at the
// first call. Thread-safe. Throws store::Error.
base::HouseholdZone householdZoneOf(store::Database& db);

}  // namespace tally::api
