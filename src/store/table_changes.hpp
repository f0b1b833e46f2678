#pragma once

#include "base/mutex.hpp"
#include "store/access_order.hpp"

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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
  // Every table may have changed: the file was replaced, another process
  // wrote, or a change went uncounted.
  void changedEverything() noexcept;

  // Reads "PRAGMA data_version" on a connection of its own, whose value
  // changes whenever another connection commits: when it changed since the
  // last look, or this is the first, every count moves. That other
  // connection may be one of this process's, whose commits were counted
  // already; the pragma cannot tell, so each look after a commit of ours
  // moves every count too. Meant to be called at most once per batch of
  // requests. Throws Error when the file cannot be read; WouldWait on a
  // thread that must not wait.
  void checkForeignWrites() TALLY_EXCLUDES(watchMutex_);

 private:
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
};

}  // namespace tally::store
