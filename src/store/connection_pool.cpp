#include "store/connection_pool.hpp"

#include "store/file_replaced.hpp"

#include <utility>

namespace tally::store {

ConnectionPool::ConnectionPool(std::string path, int busyTimeoutMs, std::size_t maxIdle)
    : path_(std::move(path)),
      busyTimeoutMs_(busyTimeoutMs),
      maxIdle_(maxIdle),
      changes_(path_, busyTimeoutMs_, &order_) {}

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
      const base::MutexLock lock(mutex_);
      if (idle_.empty()) break;
      connection = std::move(idle_.back());
      idle_.pop_back();
    }
    // Asked outside the lock, as it looks at the file system. A connection
    // to a moved file is closed here and the next one tried.
    if (!fileReplaced(*connection)) return Lease(this, std::move(connection));
    noteSchemaVersion(-1);
    changes_.changedEverything();
  }
  // Opening touches the file system; other threads need not wait for that.
  return Lease(this, std::make_unique<Connection>(path_, busyTimeoutMs_, &order_, &changes_));
}

std::size_t ConnectionPool::idleCount() const {
  const base::MutexLock lock(mutex_);
  return idle_.size();
}

void ConnectionPool::giveBack(std::unique_ptr<Connection> connection) noexcept {
  if (!connection->reusable()) return;
  {
    const base::MutexLock lock(mutex_);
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
