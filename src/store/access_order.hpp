#pragma once

#include "base/mutex.hpp"

#include <atomic>
#include <chrono>
#include <cstddef>

namespace tally::store {

// How the file's journal makes readers and writers meet.
enum class Journal {
  rollback,  // a writer's commit needs the file to itself: readers and writer exclude each other
  wal,       // readers never wait for the writer, nor it for them
};

// The turns that this process's own operations on one database file take, so
// that none of them sleeps in SQLite's busy handler behind another: writers go
// one at a time, and on a rollback-journal file readers share the file with
// one another but not with a writer. A writer that has waited
// kWriterPatience goes before readers that come after it, so that a stream of
// reads cannot starve it. SQLite's busy timeout then only matters against
// other processes.
//
// A thread that already holds a turn on this order gets an empty turn for any
// operation it nests inside: waiting for itself would never end, and SQLite's
// own locking still keeps the file consistent. A thread that must not wait
// (NoWaiting) gets WouldWait instead of waiting. Thread-safe.
class AccessOrder {
 public:
  enum class Kind { none, shared, exclusive };

  // A turn; given back when it ends. Move-only.
  class Turn {
   public:
    Turn() = default;
    Turn(Turn&& other) noexcept;
    Turn& operator=(Turn&& other) noexcept;
    ~Turn();
    void release() noexcept;
    Kind kind() const noexcept { return kind_; }

   private:
    friend class AccessOrder;
    Turn(AccessOrder* order, Kind kind) noexcept : order_(order), kind_(kind) {}
    AccessOrder* order_ = nullptr;
    Kind kind_ = Kind::none;
  };

  // Long enough for the reads under way to end and for many writes to join
  // the transaction; short enough that a write never waits long.
  static constexpr std::chrono::milliseconds kWriterPatience{20};

  AccessOrder() = default;
  AccessOrder(const AccessOrder&) = delete;
  AccessOrder& operator=(const AccessOrder&) = delete;

  // A turn to read a file with that journal: shared on a rollback journal,
  // none on WAL.
  Turn read(Journal journal) TALLY_EXCLUDES(mutex_);
  // A turn to write: exclusive.
  Turn write() TALLY_EXCLUDES(mutex_);

  // Whether the calling thread holds a turn on this order.
  bool heldHere() const noexcept;

  // Whether a writer of this process holds its turn, read without the lock
  // (for a look that must not wait for it): a moment's view, which may be
  // over by the time it is used.
  bool writerHolds() const noexcept { return writing_.load(std::memory_order_acquire); }

 private:
  void unlock(Kind kind) noexcept TALLY_EXCLUDES(mutex_);
  // Whether a reader, or a writer, may take its turn now.
  bool readable() const TALLY_REQUIRES(mutex_) { return !writer_ && writersWaiting_ == 0; }
  bool writable() const TALLY_REQUIRES(mutex_) { return !writer_ && readers_ == 0; }

  base::Mutex mutex_;
  base::ConditionVariable changed_;
  std::size_t readers_ TALLY_GUARDED_BY(mutex_) = 0;
  std::size_t writersWaiting_ TALLY_GUARDED_BY(mutex_) = 0;
  bool writer_ TALLY_GUARDED_BY(mutex_) = false;
  std::atomic<bool> writing_{false};  // writer_, for writerHolds
};

}  // namespace tally::store
