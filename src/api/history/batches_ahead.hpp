#pragma once

#include "api/history/history.hpp"
#include "api/history/history_batches.hpp"
#include "base/mutex.hpp"
#include "store/database.hpp"

#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <memory>
#include <thread>
#include <vector>

namespace tally::api {

// A walk of the history by rowid, read ahead of its taker on a thread of
// its own, so that SQLite steps through one batch while the taker renders
// the one before. At most kBatchesAhead batches wait read and not taken: a
// client that stops reading stops the walk that far on. One thread per
// walk, started with it (threads started per batch cost more than they
// saved). The walk ends after a batch that it says left no row, with an
// unreadable row, or whose reading threw.
//
// Thread-safe between its thread and one taker. The destructor stops the
// walk and joins its thread, which first finishes the batch it is reading.
class BatchesAhead {
 public:
  static constexpr std::size_t kBatchesAhead = 2;

  // A batch read: rows[0, batch.rows) are its rows; `last` when it ended
  // the walk (no row left, or an unreadable row).
  struct Taken {
    std::vector<ledger::Completion> rows;
    HistoryBatch batch;
    bool last = false;
  };

  // Starts reading the batches of `batchRows` rows of `walk`. `db` must
  // outlive the walk.
  BatchesAhead(store::Database& db, std::size_t batchRows, std::unique_ptr<HistoryWalk> walk);
  ~BatchesAhead();
  BatchesAhead(const BatchesAhead&) = delete;
  BatchesAhead& operator=(const BatchesAhead&) = delete;

  // The next batch in rowid order, waiting for it; throws what reading it
  // threw (store::Error). Not to be called after the batch that ended the
  // walk.
  Taken take();

  // Hands a taken batch's rows back for a later batch to reuse.
  void giveBack(std::vector<ledger::Completion> rows);

 private:
  struct Entry {
    Taken taken;
    std::exception_ptr failure;
  };

  void walk();
  // Waits for room ahead; false when the walk is to stop. Hands out the rows
  // to read into.
  bool awaitRoom(std::vector<ledger::Completion>& rows);

  store::Database& db_;
  const std::size_t batchRows_;
  const std::unique_ptr<HistoryWalk> walk_;  // stepped on thread_ alone
  base::Mutex mutex_;
  base::ConditionVariable changed_;
  std::deque<Entry> ready_ TALLY_GUARDED_BY(mutex_);
  std::vector<std::vector<ledger::Completion>> spare_ TALLY_GUARDED_BY(mutex_);
  bool stopping_ TALLY_GUARDED_BY(mutex_) = false;
  std::thread thread_;  // last: started once the rest is made
};

}  // namespace tally::api
