#include "store/database.hpp"

#include "store/schema.hpp"

#include <utility>

namespace tally::store {

Database::Database(Options options)
    : pool_(std::move(options.path), options.busyTimeoutMs, options.maxIdle) {}

Statement Database::prepare(std::string_view sql) {
  ConnectionPool::Lease lease = pool_.acquire();
  // Preparing here, rather than at first use, reports bad SQL or a missing
  // table to the caller of Prepare.
  lease->statement(sql);
  return Statement(pool_, std::string(sql), std::move(lease));
}

Rows Database::query(std::string_view sql) {
  ConnectionPool::Lease lease = pool_.acquire();
  sqlite3_stmt* statement = lease->statement(sql);
  return Rows(std::move(lease), statement);
}

int Database::schemaVersion() {
  const int known = pool_.knownSchemaVersion();
  return known >= 0 ? known : refreshSchemaVersion();
}

int Database::refreshSchemaVersion() {
  ConnectionPool::Lease lease = pool_.acquire();
  const AccessOrder::Turn turn = lease->readTurn();
  const int version = readSchemaVersion(*lease);
  pool_.noteSchemaVersion(version);
  return version;
}

}  // namespace tally::store
