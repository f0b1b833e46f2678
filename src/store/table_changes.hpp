#pragma once

#include "base/mutex.hpp"
#include "store/access_order.hpp"

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct sqlite3_file;

namespace tally::store {

class Connection;

// How far each table of one file has changed, as far as this process can
// tell: a count per table that moves after every commit of this process that
// wrote a row of it (a trigger's rows included), and for every table at once
// when another connection was seen to commit (checkForeignWrites). A reader
// that takes a table's count before its query, and finds it the same later,
// knows that nothing it read has changed since. A count moves only after the
// commit, so that no reader takes the new count and reads the old rows; it may
// move for nothing (a rolled-back write), never stay for a change. Counts are
// read without a lock. Thread-safe.
class TableChanges {
 public:
  using Count = std::uint64_t;

  // `order`, when given, is the turn-taking of the process's connections to
  // the file (it must outlive this); the watching connection takes its turns.
  TableChanges(std::string path, int busyTimeoutMs, AccessOrder* order) noexcept;
  TableChanges(const TableChanges&) = delete;
  TableChanges& operator=(const TableChanges&) = delete;
  ~TableChanges();

  // The most tables counted apart; the tables named after them share the
  // last slot, and so each other's counts.
  static constexpr std::size_t kSlots = 64;

  // The slot of `table` (its name as SQLite gives it), given on first sight.
  std::size_t slotOf(std::string_view table) TALLY_EXCLUDES(mutex_);

  // The count of the table in `slot`.
  Count count(std::size_t slot) const noexcept;
  Count count(std::string_view table) { return count(slotOf(table)); }

  // A commit of this process changed the tables whose slots are the set bits
  // of `slots`.
  void committed(std::uint64_t slots) noexcept;
  // A commit of this process that wrote rows, and so changed the file once.
  void committedHere() noexcept { commitsHere_.fetch_add(1, std::memory_order_acq_rel); }
  // Every table may have changed: the file was replaced, another process
  // wrote, or a change went uncounted.
  void changedEverything() noexcept;

  // Reads "PRAGMA data_version" on a connection of its own, whose value
  // changes whenever another connection commits: when it changed since the
  // last look, or this is the first, every count moves; so does a look that
  // finds its connection's file no longer at the path (it opens the file
  // there afresh). That other
  // connection may be one of this process's, whose commits were counted
  // already; the pragma cannot tell, so each look after a commit of ours
  // moves every count too, unless the file's change counter shows that
  // every commit since the last look was this process's (a rollback journal
  // only; see commitsElsewhere). Meant to be called at most once per batch of
  // requests. Throws Error when the file cannot be read; WouldWait on a
  // thread that must not wait.
  void checkForeignWrites() TALLY_EXCLUDES(watchMutex_);

  // How often lookAtBatch reads the version at most, for the whole
  // process. A read costs a read transaction on the file (its locks and a
  // look at its header): at every pass of every I/O thread, whose passes
  // under load hold a request or two, it would cost a fifth of the
  // service's time; and after a commit of this process it moves every
  // count, since it cannot tell whose commit it saw. Another process's
  // commit is seen by the first batch this long after it.
  static constexpr std::chrono::microseconds kLookEvery{100};

  // For the server, at the start of each batch of requests on an I/O thread
  // (ServerOptions::eachBatch); never waits, never throws. At every batch,
  // without a lock: a file no longer at the path (moved, deleted, a backup
  // restored) moves every count, so that nothing is answered from the file
  // that was there; and so does a rollback-journal file on which another
  // process holds a write lock (it may commit at any moment, and readers
  // wait for it), as far as a write of this process does not hold it. Then,
  // once kLookEvery has passed since the last look began (another thread's
  // included), the look of checkForeignWrites, without waiting, where what
  // it cannot see moves every count too (the file locked against readers, a
  // failure). While a write of this process holds the file (its turn taken
  // or waited for) that look is left for a later batch, unless another
  // process held up a connection of this one within kHeldUpRecently: this
  // process's own writes move their counts themselves. Each move is counted
  // in tally_store_foreign_writes_total.
  void lookAtBatch() noexcept TALLY_EXCLUDES(watchMutex_);

  // How long after it was last held up by another process's lock this
  // process takes that process to be writing still.
  static constexpr std::chrono::milliseconds kHeldUpRecently{200};

 private:
  // Every count moves for a change of unknown tables, and the move is counted.
  void movedByAnother() noexcept;
  // The watching connection, opened afresh when there is none or its file is
  // no longer at the path (every count moves then).
  void watchFileInPlace() TALLY_REQUIRES(watchMutex_);
  // Whether a rollback-journal file is held by another process's writer.
  bool lockedByAnother() const noexcept;
  // The full look of lookAtBatch, once its pause has passed.
  void lookAtVersion(std::uint64_t device, std::uint64_t inode) noexcept TALLY_EXCLUDES(watchMutex_);
  // On a rollback journal, the file's change counter (which every commit
  // that changes it moves by one) less this process's commits that wrote
  // rows: a figure that moves only for another connection's commit, or for
  // one of this process's not counted yet. Nothing on a WAL file, whose
  // counter the commits leave.
  std::optional<std::int64_t> commitsElsewhere() TALLY_REQUIRES(watchMutex_);
  // Reads the version on the watching connection and moves every count when
  // it changed, or when this is the first read. Throws as checkForeignWrites.
  void readVersion() TALLY_REQUIRES(watchMutex_);

  const std::string path_;
  const int busyTimeoutMs_;
  AccessOrder* order_;
  std::array<std::atomic<Count>, kSlots> tables_{};
  std::atomic<Count> everything_{0};
  mutable base::Mutex mutex_;
  std::vector<std::string> names_ TALLY_GUARDED_BY(mutex_);
  base::Mutex watchMutex_;
  std::unique_ptr<Connection> watch_ TALLY_GUARDED_BY(watchMutex_);
  std::optional<std::int64_t> lastVersion_ TALLY_GUARDED_BY(watchMutex_);  // none before a first look
  std::atomic<std::uint64_t> commitsHere_{0};
  std::optional<std::int64_t> lastElsewhere_ TALLY_GUARDED_BY(watchMutex_);
  // The file the watching connection opened, as the file system names it
  // (device and inode), for the check of every batch without a lock; 0: none.
  std::atomic<std::uint64_t> watchedDevice_{0};
  std::atomic<std::uint64_t> watchedInode_{0};
  // When the last look of a batch began (steady clock, nanoseconds since its
  // epoch); 0 before any.
  std::atomic<std::int64_t> lastLook_{0};
  // The watching connection's file as SQLite holds it, for the check of its
  // write lock at every batch, when its journal is a rollback journal; null
  // before. A connection watched before stays open (retired_) so that a
  // batch still asking its file never finds it gone.
  std::atomic<sqlite3_file*> rollbackFile_{nullptr};
  std::vector<std::unique_ptr<Connection>> retired_ TALLY_GUARDED_BY(watchMutex_);
};

}  // namespace tally::store
