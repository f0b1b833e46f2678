#pragma once

#include "store/database.hpp"

#include <string>

namespace tally::testing {

// How history_totals differs from totals made afresh from every row of
// history by the same rules, one "uid points times odd" line per row that
// is in one and not the other (the kept side first, "kept"/"rows"); empty
// when they agree. Users whose rows have all gone may keep a line of zeros.
// On a file with the hour and day totals (schema 6) the same for them too,
// "day D uid points times" and "hour H uid points times" lines, made afresh
// from the plain rows (api/totals/plain_rows.hpp); empty buckets are skipped.
std::string historyTotalsMismatch(store::Database& db);

// The same for redemption_totals (schema 9) against every counted line of
// redemptions, one "uid held spent odd" line per difference; users whose
// counted lines have all gone may keep a line of zeros.
std::string redemptionTotalsMismatch(store::Database& db);

}  // namespace tally::testing
