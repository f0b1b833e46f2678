#pragma once

#include "base/mutex.hpp"
#include "store/access_order.hpp"
#include "store/connection.hpp"
#include "store/group_commit.hpp"
#include "store/table_changes.hpp"

#include <atomic>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

namespace tally::store {

// Connections opened on demand and kept for reuse. Thread-safe.
class ConnectionPool {
 public:
  ConnectionPool(std::string path, int busyTimeoutMs, std::size_t maxIdle);

  // Exclusive use of one connection; gives it back to the pool when it ends,
  // or closes it when it is no longer reusable or the pool has enough idle.
  class Lease {
   public:
    Lease() = default;
    Lease(ConnectionPool* pool, std::unique_ptr<Connection> connection) noexcept;
    Lease(Lease&&) noexcept;
    Lease& operator=(Lease&&) noexcept;
    ~Lease();

    Connection& operator*() const noexcept { return *connection_; }
    Connection* operator->() const noexcept { return connection_.get(); }
    explicit operator bool() const noexcept { return connection_ != nullptr; }
    void release() noexcept;

   private:
    ConnectionPool* pool_ = nullptr;
    std::unique_ptr<Connection> connection_;
  };

  // An idle connection, or a new one. Idle connections whose file is no
  // longer at the path (moved, deleted, replaced) are closed, not handed
  // out. Throws Error when none can be opened; the next call tries again.
  Lease acquire() TALLY_EXCLUDES(mutex_);

  std::size_t idleCount() const TALLY_EXCLUDES(mutex_);

  // The file's schema version as last read, or -1 when unknown: before the
  // first read, and again once a connection found its file replaced (a
  // restored backup may be of another version). Set by Database.
  int knownSchemaVersion() const noexcept { return schemaVersion_.load(std::memory_order_relaxed); }
  void noteSchemaVersion(int version) noexcept { schemaVersion_.store(version, std::memory_order_relaxed); }

  // The turns that the pool's connections take on the file, and the
  // transactions its autocommit writes share.
  AccessOrder& order() noexcept { return order_; }
  GroupCommit& commits() noexcept { return commits_; }
  // How far each table has changed (see TableChanges); every connection of
  // the pool counts its writes there.
  TableChanges& changes() noexcept { return changes_; }

 private:
  void giveBack(std::unique_ptr<Connection> connection) noexcept TALLY_EXCLUDES(mutex_);

  const std::string path_;
  const int busyTimeoutMs_;
  const std::size_t maxIdle_;
  AccessOrder order_;
  GroupCommit commits_{order_};
  TableChanges changes_;
  mutable base::Mutex mutex_;
  std::vector<std::unique_ptr<Connection>> idle_ TALLY_GUARDED_BY(mutex_);
  std::atomic<int> schemaVersion_{-1};
};

}  // namespace tally::store
