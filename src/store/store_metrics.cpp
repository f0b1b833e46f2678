/*
 * Registers the store's counters and histograms in the process-wide registry and hands out one
 * shared set of references, so that code such as TableChanges adds to a metric without looking it
 * up by name.
 */
#include "store/store_metrics.hpp"

#include "metrics/registry.hpp"

namespace tally::store {

const StoreMetrics& storeMetrics() {
  // The lambda runs at the first call only: threads that arrive meanwhile wait for it, and if it
  // throws, the next call tries again.
  static const StoreMetrics made = [] {
    metrics::Registry& r = metrics::Registry::global();
    const char* turnHelp = "Waits for a turn on the database file, by how long they took in seconds.";
    // The fields are references, so each must be bound here, in the order the struct declares
    // them. The two turn histograms share one name and differ only in their "kind" label.
    return StoreMetrics{
        .readTurnWaits =
            r.histogram("tally_db_turn_wait_seconds", turnHelp, metrics::latencyBounds(), {{"kind", "read"}}),
        .writeTurnWaits = r.histogram("tally_db_turn_wait_seconds", turnHelp, metrics::latencyBounds(),
                                      {{"kind", "write"}}),
        .busyRetries =
            r.counter("tally_db_busy_retries_total",
                      "Times SQLite found the database file locked by another connection and tried again."),
        .batchWrites =
            r.histogram("tally_group_commit_writes", "Writes committed together in one transaction.",
                        {1, 2, 4, 8, 16, 32, 64, 128, 256, 512, 1024}),
        .commitSeconds = r.histogram("tally_group_commit_seconds",
                                     "Time from holding the write turn to the end of the commit, in seconds.",
                                     metrics::latencyBounds()),
        .foreignWrites =
            r.counter("tally_store_foreign_writes_total",
                      "Times every table counted as changed: another connection committed (maybe "
                      "of this process), or the look for it could not be made.")};
  }();
  return made;
}

}  // namespace tally::store
