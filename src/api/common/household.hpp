#pragma once

#include "base/household_zone.hpp"
#include "store/database.hpp"
#include "store/write_transaction.hpp"

namespace tally::api {

// The household's calendar: the settings of a file at schema version 8 or
// later (see ledger::householdZone), the machine's zone for an unset zone
// and Monday for an unset week. The machine's zone is read once, at the
// first call. Thread-safe. Throws store::Error.
base::HouseholdZone householdZoneOf(store::Database& db);

// The same, read in `transaction`, for a rule decided in it: the settings
// as the transaction sees them, where `hasSettings` says the file has them
// (hasSchema(db, store::kHouseholdVersion)). Throws store::Error.
base::HouseholdZone householdZoneIn(store::WriteTransaction& transaction, bool hasSettings);

}  // namespace tally::api
