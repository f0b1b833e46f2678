#pragma once

#include "base/mutex.hpp"

#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <thread>
#include <utility>
#include <vector>

namespace tally::store {

// A walk over a query's rows in batches, each batch read ahead of its taker
// on a thread of the walk's own, so that SQLite steps through one batch
// while the taker uses the one before. `read` reads the next batch into the
// Batch it is given (made fresh, or one given back, whose memory it may
// reuse) and says whether the walk ends with it; it runs on the walk's
// thread alone, one batch after the other, and what it throws is thrown by
// the take() of that batch, which ends the walk.
//
// At most kBatchesAhead batches wait read and not taken: a taker that stops
// taking stops the walk that far on. One thread per walk, started with it
// (threads started per batch cost more than they saved).
//
// Thread-safe between its thread and one taker. The destructor stops the
// walk and joins its thread, which first finishes the batch it is reading;
// whatever `read` uses must outlive the walk.
template <typename Batch>
class ReadAhead {
 public:
  static constexpr std::size_t kBatchesAhead = 2;

  using Read = std::function<bool(Batch&)>;

  // A batch read; `last` when the walk ended with it.
  struct Taken {
    Batch batch{};
    bool last = false;
  };

  explicit ReadAhead(Read read) : read_(std::move(read)), thread_([this] { walk(); }) {}

  ~ReadAhead() {
    {
      base::MutexLock lock(mutex_);
      stopping_ = true;
    }
    changed_.notifyAll();
    thread_.join();
  }

  ReadAhead(const ReadAhead&) = delete;
  ReadAhead& operator=(const ReadAhead&) = delete;

  // The next batch, waiting for it; throws what reading it threw. Not to be
  // called after the batch that ended the walk, or threw.
  Taken take() {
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

  // Hands a batch back (a taken one, or one made alike) for a later one to
  // read into.
  void giveBack(Batch batch) {
    base::MutexLock lock(mutex_);
    spare_.push_back(std::move(batch));
  }

  // Lets go of the batches given back and not reused yet, on the caller's
  // thread: for a taker done with the walk, whose spare memory would
  // otherwise go only with the walk.
  void dropSpares() {
    std::vector<Batch> dropped;
    {
      base::MutexLock lock(mutex_);
      dropped.swap(spare_);
    }
  }

 private:
  struct Entry {
    Taken taken;
    std::exception_ptr failure;
  };

  void walk() {
    for (;;) {
      Entry entry;
      if (!awaitRoom(entry.taken.batch)) return;
      try {
        entry.taken.last = read_(entry.taken.batch);
      } catch (...) {
        entry.failure = std::current_exception();
      }
      const bool last = entry.failure || entry.taken.last;
      {
        base::MutexLock lock(mutex_);
        ready_.push_back(std::move(entry));
      }
      changed_.notifyAll();
      if (last) return;
    }
  }

  // Waits for room ahead; false when the walk is to stop. Hands out a batch
  // given back to read into, when there is one.
  bool awaitRoom(Batch& batch) {
    base::MutexLock lock(mutex_);
    while (!stopping_ && ready_.size() >= kBatchesAhead) changed_.wait(lock);
    if (stopping_) return false;
    if (!spare_.empty()) {
      batch = std::move(spare_.back());
      spare_.pop_back();
    }
    return true;
  }

  const Read read_;  // called on thread_ alone
  base::Mutex mutex_;
  base::ConditionVariable changed_;
  std::deque<Entry> ready_ TALLY_GUARDED_BY(mutex_);
  std::vector<Batch> spare_ TALLY_GUARDED_BY(mutex_);
  bool stopping_ TALLY_GUARDED_BY(mutex_) = false;
  std::thread thread_;  // last: started once the rest is made
};

}  // namespace tally::store
