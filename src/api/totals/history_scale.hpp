#pragma once

#include "store/database.hpp"

namespace tally::api {

// The schema version that brings the history's indexes and the kept
// all-time totals (database/migrations/0005-history-scale.sql). Below it
// every route still answers, by reading the history itself.
inline constexpr int kHistoryScaleSchema = 5;

// The schema version that brings the totals kept per hour and per day
// (database/migrations/0006-history-buckets.sql). Below it a period's sums
// and a chart read the period's rows.
inline constexpr int kHistoryBucketsSchema = 6;

// Whether history_totals counts every row of the history exactly: no row
// has points it leaves to the reader (its "odd" column is 0 everywhere).
// The file must have kHistoryScaleSchema. Throws store::Error when the
// table cannot be read.
bool keptTotalsExact(store::Database& db);

}  // namespace tally::api
