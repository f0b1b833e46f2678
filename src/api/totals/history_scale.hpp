#pragma once

#include "store/database.hpp"
#include "store/schema_versions.hpp"

namespace tally::api {

// Whether history_totals counts every row of the history exactly: no row
// has points it leaves to the reader (its "odd" column is 0 everywhere).
// The file must have store::kHistoryScaleVersion. Throws store::Error when the
// table cannot be read.
bool keptTotalsExact(store::Database& db);

}  // namespace tally::api
