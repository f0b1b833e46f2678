#pragma once

#include "base/household_zone.hpp"
#include "ledger/household.hpp"
#include "store/database.hpp"

#include <optional>
#include <string>

namespace tally::admin {

// What `tally-admin settings` changes: each setting given, the others kept.
struct SettingsChange {
  std::optional<std::string> timeZone;
  std::optional<std::string> weekStart;
};

// The household's settings as stored; every one unset on a file below
// schema version 8, which has none. Throws store::Error.
ledger::HouseholdSettings readHouseholdSettings(store::Database& db);

// One line a setting, saying where an unset one's value comes from
// (`machine`, the machine's zone, for the zone).
std::string settingsText(const ledger::HouseholdSettings& settings, const base::TimeZone& machine);

// Stores what `change` gives, in one transaction with its audit line, and
// gives the settings as they are then. Throws std::runtime_error with the
// problem for an unknown zone or day, and for a file below schema version 8
// (with what to run), before anything is written; store::Error for a failure
// of the database.
ledger::HouseholdSettings changeHouseholdSettings(store::Database& db, const SettingsChange& change);

}  // namespace tally::admin
