// The household's settings (schema store::kHouseholdVersion): its time zone
// and the first day of its week, for the service's routes and tally-admin
// alike.

#pragma once

#include "base/household_zone.hpp"
#include "store/database.hpp"
#include "store/write_transaction.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tally::ledger {

// The settings as stored: a zone's IANA name and a day "monday" to
// "sunday", each empty while no admin has set it.
struct HouseholdSettings {
  std::string timeZone;
  std::string weekStart;
};

// Why `name` cannot be the household's zone ("Europe/Berln is not a time
// zone"), or nothing when the zone files hold it.
std::optional<std::string> timeZoneProblem(std::string_view name);
// Why `day` cannot start the household's week, or nothing for "monday" to
// "sunday".
std::optional<std::string> weekStartProblem(std::string_view day);

// The settings of a file at schema version 8 or later; every one unset when
// no admin has set any. Throws store::Error.
HouseholdSettings householdSettingsOf(store::Database& db);
HouseholdSettings householdSettingsIn(store::WriteTransaction& transaction);

// The calendar that `settings` make: the zone they name, else `machine`;
// the week from the day they name, else Monday. A stored zone that the zone
// files no longer hold (a name a tzdata release dropped) counts as unset.
base::HouseholdZone householdZone(const HouseholdSettings& settings, const base::TimeZone& machine);

// Stores `settings`, each value checked by the problems above. Throws
// store::Error.
void writeHouseholdSettings(store::WriteTransaction& transaction, const HouseholdSettings& settings);

// The audit line of a change from `before` to `after` by `actor` (0 for the
// operator's tool): "household.update", with both values of each setting.
// The file must have the audit log; throws store::Error.
void auditHouseholdChange(store::WriteTransaction& transaction, const HouseholdSettings& before,
                          const HouseholdSettings& after, std::int64_t actor);

}  // namespace tally::ledger
