#pragma once

#include "metrics/counter.hpp"
#include "metrics/histogram.hpp"

namespace tally::store {

// What the store counts, in the process's metrics registry: registered on
// first use, kept until the process ends. Thread-safe.
struct StoreMetrics {
  // A turn on the file that had to be waited for, by how long: their count
  // is the number of waits. A turn given at once is not observed.
  metrics::Histogram& readTurnWaits;
  metrics::Histogram& writeTurnWaits;
  metrics::Counter& busyRetries;      // SQLite found the file locked and tried again after a sleep
  metrics::Histogram& batchWrites;    // writes that one commit of the group took
  metrics::Histogram& commitSeconds;  // from holding the write turn to the commit's end
  // Every table's change count moved because another connection was seen to
  // commit, or the look could not be made (TableChanges::lookAtBatch).
  metrics::Counter& foreignWrites;
};

const StoreMetrics& storeMetrics();

}  // namespace tally::store
