#include "store/group_commit.hpp"

#include "store/connection.hpp"
#include "store/file_replaced.hpp"
#include "store/store_metrics.hpp"

#include <sqlite3.h>

#include <chrono>
#include <exception>
#include <future>
#include <utility>

namespace tally::store {
namespace {

// Runs one statement of transaction control; its failure, or nothing.
std::optional<Error> control(Connection& connection, std::string_view sql) {
  try {
    sqlite3_stmt* statement = connection.statement(sql);
    const int rc = sqlite3_step(statement);
    sqlite3_reset(statement);
    if (rc != SQLITE_DONE) {
      connection.noteFailure(rc);
      return Error::sqlite(rc, sqlite3_errmsg(connection.handle()));
    }
    return std::nullopt;
  } catch (const Error& e) {
    return e;
  }
}

std::optional<Error> runOne(Connection& connection, const GroupCommit::Write& write) {
  try {
    write(connection);
    return std::nullopt;
  } catch (const Error& e) {
    return e;
  }
}

}  // namespace

void GroupCommit::execute(Connection& connection, const Write& write) {
  Pending mine(write, false);
  run(connection, mine);
}

void GroupCommit::executeInTransaction(Connection& connection, const Write& write) {
  Pending mine(write, true);
  run(connection, mine);
}

void GroupCommit::run(Connection& connection, Pending& mine) {
  std::future<bool> told = mine.told.get_future();
  base::MutexLock lock(mutex_);
  queue_.push_back(&mine);
  if (committing_) {
    lock.unlock();
    if (!told.get()) {
      if (mine.failure) throw *mine.failure;
      return;
    }
    lock.lock();
  }
  committing_ = true;
  bool done = false;
  std::size_t roundsAfter = 0;
  while (!done || (!queue_.empty() && roundsAfter++ < kMostRoundsAfterOwn)) {
    // This thread commits what waits: its own write is among the first
    // kMaxWrites, or in a later round; then, while writes keep coming, a
    // few more rounds, which spares the wake of a new committing thread.
    std::vector<Pending*> writes;
    while (!queue_.empty() && writes.size() < kMaxWrites) {
      writes.push_back(queue_.front());
      queue_.pop_front();
    }
    lock.unlock();
    try {
      commit(connection, writes);
    } catch (const std::exception& e) {
      // Out of memory, say: the others must not wait for ever.
      for (Pending* p : writes) {
        if (!p->failure) p->failure = Error(Error::Kind::other, e.what());
      }
    }
    for (Pending* p : writes) {
      if (p == &mine) {
        done = true;
        continue;
      }
      std::promise<bool> waiting = std::move(p->told);
      waiting.set_value(false);
    }
    lock.lock();
  }
  // The next waiting thread commits the writes that came meanwhile.
  if (queue_.empty()) {
    committing_ = false;
    lock.unlock();
  } else {
    std::promise<bool> next = std::move(queue_.front()->told);
    lock.unlock();
    next.set_value(true);
  }
  if (mine.failure) throw *mine.failure;
}

void GroupCommit::commit(Connection& connection, const std::vector<Pending*>& writes) {
  const AccessOrder::Turn turn = order_.write();
  const auto began = std::chrono::steady_clock::now();
  if (writes.size() == 1 && !writes.front()->needsTransaction) {
    writes.front()->failure = runOne(connection, *writes.front()->write);
  } else {
    commitTogether(connection, writes);
  }
  // Writes that waited for the lock while the file was replaced went into
  // the old file once they had it.
  try {
    requireFileInPlace(connection);
  } catch (const Error& replaced) {
    for (Pending* p : writes) {
      if (!p->failure) p->failure = replaced;
    }
  }
  const StoreMetrics& counted = storeMetrics();
  counted.batchWrites.observe(static_cast<double>(writes.size()));
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - began;
  counted.commitSeconds.observe(took.count());
}

void GroupCommit::commitTogether(Connection& connection, std::vector<Pending*> writes) {
  while (!writes.empty()) {
    if (const std::optional<Error> failed = control(connection, "BEGIN IMMEDIATE")) {
      // Busy for the whole timeout: each write alone would have waited as
      // long and failed the same way. Anything else may be a matter of this
      // transaction, so each write gets its own answer.
      if (failed->code() == SQLITE_BUSY) {
        for (Pending* p : writes) p->failure = failed;
      } else {
        for (Pending* p : writes) p->failure = p->needsTransaction ? failed : runOne(connection, *p->write);
      }
      return;
    }
    const sqlite3_int64 changesBefore = sqlite3_total_changes64(connection.handle());
    std::vector<Pending*> kept;
    std::vector<Pending*> again;
    for (std::size_t i = 0; i < writes.size(); ++i) {
      Pending* p = writes[i];
      p->failure = runOne(connection, *p->write);
      if (!p->failure) {
        kept.push_back(p);
      } else if (sqlite3_get_autocommit(connection.handle()) != 0) {
        // The failure ended the transaction, and the writes before it with
        // it: they and those after it go again, without it.
        again = std::move(kept);
        again.insert(again.end(), writes.begin() + static_cast<std::ptrdiff_t>(i) + 1, writes.end());
        break;
      }
    }
    if (sqlite3_get_autocommit(connection.handle()) != 0) {
      writes = std::move(again);
      continue;
    }
    // A transaction that changed no row (its writes all refused, say) ends
    // without a commit, which on a rollback journal would wait for the
    // readers of other processes for nothing.
    const bool changed = sqlite3_total_changes64(connection.handle()) != changesBefore;
    if (const std::optional<Error> failed = control(connection, changed ? "COMMIT" : "ROLLBACK")) {
      if (sqlite3_get_autocommit(connection.handle()) == 0) control(connection, "ROLLBACK");
      for (Pending* p : kept) p->failure = failed;
    }
    return;
  }
}

}  // namespace tally::store
