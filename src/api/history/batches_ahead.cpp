/*
 * A reading thread fills a bounded queue of batches and the taker empties it. One mutex guards the
 * queue, the spare row buffers and the stop flag; one condition variable serves both the wait for
 * room and the wait for a batch.
 */
#include "api/history/batches_ahead.hpp"

#include <utility>

namespace tally::api {

BatchesAhead::BatchesAhead(store::Database& db, std::size_t batchRows, std::unique_ptr<HistoryWalk> walk)
    : db_(db), batchRows_(batchRows), walk_(std::move(walk)), thread_([this] { this->walk(); }) {}

BatchesAhead::~BatchesAhead() {
  {
    // Set under the mutex, so that the walk cannot miss the wake-up between testing its condition
    // and starting to wait.
    base::MutexLock lock(mutex_);
    stopping_ = true;
  }
  changed_.notifyAll();
  thread_.join();
}

bool BatchesAhead::awaitRoom(std::vector<ledger::Completion>& rows) {
  base::MutexLock lock(mutex_);
  while (!stopping_ && ready_.size() >= kBatchesAhead) changed_.wait(lock);
  if (stopping_) return false;
  if (!spare_.empty()) {
    rows = std::move(spare_.back());
    spare_.pop_back();
  }
  return true;
}

void BatchesAhead::walk() {
  for (;;) {
    Entry entry;
    if (!awaitRoom(entry.taken.rows)) return;
    try {
      entry.taken.batch = walk_->next(db_, batchRows_, entry.taken.rows);
    } catch (...) {
      // An exception leaving the thread's function would terminate the process, so it is queued
      // for take to rethrow.
      entry.failure = std::current_exception();
    }
    const HistoryBatch& batch = entry.taken.batch;
    entry.taken.last = batch.unreadable || batch.ended;
    // Worked out before the move below empties the entry.
    const bool last = entry.failure || entry.taken.last;
    {
      base::MutexLock lock(mutex_);
      ready_.push_back(std::move(entry));
    }
    changed_.notifyAll();
    if (last) return;
  }
}

BatchesAhead::Taken BatchesAhead::take() {
  Entry entry;
  {
    base::MutexLock lock(mutex_);
    while (ready_.empty()) changed_.wait(lock);
    entry = std::move(ready_.front());
    ready_.pop_front();
  }
  changed_.notifyAll();
  if (entry.failure) std::rethrow_exception(entry.failure);
  return std::move(entry.taken);
}

void BatchesAhead::giveBack(std::vector<ledger::Completion> rows) {
  base::MutexLock lock(mutex_);
  spare_.push_back(std::move(rows));
}

}  // namespace tally::api
