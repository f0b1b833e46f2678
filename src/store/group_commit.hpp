#pragma once

#include "base/mutex.hpp"
#include "store/access_order.hpp"
#include "store/error.hpp"

#include <cstddef>
#include <deque>
#include <functional>
#include <future>
#include <optional>
#include <vector>

namespace tally::store {

class Connection;

// Writes of many threads, committed together: autocommit statements, and
// multi-statement writes that each run in a savepoint of the shared
// transaction (see writeTogether). While one thread
// commits, the writes that arrive queue up; then one of their threads runs
// them all in one transaction and commits once, so that they share the cost
// of a commit (writing and syncing the journal and the file). Every write
// still returns only once it is committed, and with the outcome it would have
// had alone: SQLite undoes a failed statement and keeps the transaction, so a
// write that fails fails alone; should a failure take the whole transaction
// with it, the other writes run again in a new one. Only a failure to begin
// or to commit fails every write of that transaction, with that error, as it
// would have failed each of them. A statement that finds no other runs alone
// in autocommit mode, exactly as without the group. Thread-safe.
class GroupCommit {
 public:
  // Runs one write on the connection it is given; throws Error.
  using Write = std::function<void(Connection&)>;

  explicit GroupCommit(AccessOrder& order) noexcept : order_(order) {}
  GroupCommit(const GroupCommit&) = delete;
  GroupCommit& operator=(const GroupCommit&) = delete;

  // Runs `write` on `connection`, or on the connection of another thread that
  // commits it together with its own, and returns once it is committed.
  // Throws Error as the write would have alone. `connection` must be one of
  // the group's file, in autocommit mode, and this thread must hold no turn
  // on the order.
  void execute(Connection& connection, const Write& write) TALLY_EXCLUDES(mutex_);

  // As execute, for a write that needs a transaction around it even when it
  // finds no other (a savepoint's, see writeTogether): it runs between
  // BEGIN IMMEDIATE and COMMIT whatever the group's size, and a transaction
  // that fails to begin fails it.
  void executeInTransaction(Connection& connection, const Write& write) TALLY_EXCLUDES(mutex_);

  // The most writes one transaction takes.
  static constexpr std::size_t kMaxWrites = 1024;
  // The most transactions a committing thread commits for others once its
  // own write is done: each spares the hand-over to the next thread (a wake
  // on the path from one commit to the next), and its own caller waits
  // that much longer for its answer.
  static constexpr std::size_t kMostRoundsAfterOwn = 8;

 private:
  // A write waiting in the queue. Its thread sleeps on `told` until another
  // thread tells it, once, either that the write is done (false) or that it
  // is to commit the next transaction (true). The teller moves the promise
  // out before it tells, and tells without the group's mutex: the woken
  // thread never meets that mutex held, and may return at once, ending this
  // record, while the promise's state lives on in the teller's hands.
  // `failure` belongs to the committing thread until the write is told done,
  // then to the write's own.
  struct Pending {
    Pending(const Write& w, bool inTransaction) : write(&w), needsTransaction(inTransaction) {}
    const Write* write;
    bool needsTransaction;
    std::optional<Error> failure;
    std::promise<bool> told;
  };

  void run(Connection& connection, Pending& mine) TALLY_EXCLUDES(mutex_);
  // Both run without the mutex: the writes taken from the queue are the
  // committing thread's alone until it marks them done.
  void commit(Connection& connection, const std::vector<Pending*>& writes) TALLY_EXCLUDES(mutex_);
  void commitTogether(Connection& connection, std::vector<Pending*> writes) TALLY_EXCLUDES(mutex_);

  AccessOrder& order_;
  base::Mutex mutex_;
  std::deque<Pending*> queue_ TALLY_GUARDED_BY(mutex_);
  bool committing_ TALLY_GUARDED_BY(mutex_) = false;  // a thread commits, or is being told to
};

}  // namespace tally::store
