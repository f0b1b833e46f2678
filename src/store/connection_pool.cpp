#include "store/connection_pool.hpp"

#include <sqlite3.h>

#include <utility>

namespace tally::store {

namespace {

// Whether the file that `connection` opened is no longer at its path: moved,
// deleted, or replaced by another file (a folder removed, a backup restored).
// SQLite goes on reading the old file through its open descriptor, so such a
// connection would answer from what is no longer the database.
bool fileMoved(const Connection& connection) noexcept {
  int moved = 0;
  return sqlite3_file_control(connection.handle(), "main", SQLITE_FCNTL_HAS_MOVED, &moved) == SQLITE_OK &&
         moved != 0;
}

// Closes a connection whose file was replaced. The write-ahead log and
// index it knows by name now belong to the new file (or will, once it is
// opened in that mode): the connection must leave them, where closing the
// last connection to a file would otherwise remove them.
void closeMoved(std::unique_ptr<Connection> connection) noexcept {
  int keep = 1;
  sqlite3_file_control(connection->handle(), "main", SQLITE_FCNTL_PERSIST_WAL, &keep);
  connection.reset();
}

}  // namespace

ConnectionPool::ConnectionPool(std::string path, int busyTimeoutMs, std::size_t maxIdle)
    : path_(std::move(path)), busyTimeoutMs_(busyTimeoutMs), maxIdle_(maxIdle) {}

ConnectionPool::Lease::Lease(ConnectionPool* pool, std::unique_ptr<Connection> connection) noexcept
    : pool_(pool), connection_(std::move(connection)) {}

ConnectionPool::Lease::Lease(Lease&& other) noexcept
    : pool_(std::exchange(other.pool_, nullptr)), connection_(std::move(other.connection_)) {}

ConnectionPool::Lease& ConnectionPool::Lease::operator=(Lease&& other) noexcept {
  if (this != &other) {
    release();
    pool_ = std::exchange(other.pool_, nullptr);
    connection_ = std::move(other.connection_);
  }
  return *this;
}

ConnectionPool::Lease::~Lease() { release(); }

void ConnectionPool::Lease::release() noexcept {
  if (connection_ != nullptr && pool_ != nullptr) pool_->giveBack(std::move(connection_));
  connection_.reset();
  pool_ = nullptr;
}

ConnectionPool::Lease ConnectionPool::acquire() {
  for (;;) {
    std::unique_ptr<Connection> connection;
    {
      const std::lock_guard lock(mutex_);
      if (idle_.empty()) break;
      connection = std::move(idle_.back());
      idle_.pop_back();
    }
    // Asked outside the lock, as it looks at the file system. A connection
    // to a moved file is closed here and the next one tried.
    if (!fileMoved(*connection)) return Lease(this, std::move(connection));
    noteSchemaVersion(-1);
    closeMoved(std::move(connection));
    closeMovedIdle();
  }
  // Opening touches the file system; other threads need not wait for that.
  return Lease(this, std::make_unique<Connection>(path_, busyTimeoutMs_, &order_));
}

void ConnectionPool::closeMovedIdle() noexcept {
  std::vector<std::unique_ptr<Connection>> idle;
  {
    const std::lock_guard lock(mutex_);
    idle.swap(idle_);
  }
  // The idle connections opened before the file was replaced would
  // otherwise wait at the bottom of the list, each closed (and removing the
  // new file's log) only when it is next taken.
  for (auto& connection : idle) {
    if (fileMoved(*connection)) closeMoved(std::move(connection));
  }
  const std::lock_guard lock(mutex_);
  for (auto& connection : idle) {
    if (connection == nullptr || idle_.size() >= maxIdle_) continue;
    try {
      idle_.push_back(std::move(connection));
    } catch (...) {
      // Out of memory: the connection is closed with the list, after the lock.
    }
  }
}

std::size_t ConnectionPool::idleCount() const {
  const std::lock_guard lock(mutex_);
  return idle_.size();
}

void ConnectionPool::giveBack(std::unique_ptr<Connection> connection) noexcept {
  if (!connection->reusable()) return;
  {
    const std::lock_guard lock(mutex_);
    if (idle_.size() < maxIdle_) {
      try {
        idle_.push_back(std::move(connection));
      } catch (...) {
        // Out of memory: the connection is closed below like a surplus one.
      }
    }
  }
  // A surplus connection is closed here, outside the lock.
}

}  // namespace tally::store
