#pragma once

#include "store/connection_pool.hpp"
#include "store/defaults.hpp"
#include "store/rows.hpp"
#include "store/statement.hpp"

#include <cstddef>
#include <string>
#include <string_view>

namespace tally::store {

struct Options {
  std::string path{kDefaultPath};
  int busyTimeoutMs = kBusyTimeoutMs;
  // How many connections stay open while unused: enough for every I/O
  // thread and worker of the server at once, since a connection closed and
  // opened again costs its prepared statements.
  std::size_t maxIdle = 64;
};

// The process-wide database handle. Constructing it opens nothing and cannot
// fail; connections are opened as operations need them, and an operation that
// failed to open one is tried afresh by the next. Thread-safe.
class Database {
 public:
  explicit Database(Options options = {});

  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  // Prepares one SQL statement. Throws Error ("no such table: activities",
  // "unable to open database file", ...). Like every operation of the
  // store, throws WouldWait instead of waiting on a thread that must not
  // (see waiting.hpp).
  Statement prepare(std::string_view sql);

  // Starts a query without arguments; its rows are stepped by Rows::next.
  // Throws Error when it cannot be prepared.
  Rows query(std::string_view sql);

  // The file's schema version (see schema.hpp), as last read: read once,
  // and again after the file was found replaced. Throws Error when it has to
  // be read and cannot be.
  int schemaVersion();
  // Reads the version afresh (after a migration by another process).
  int refreshSchemaVersion();

  ConnectionPool& pool() noexcept { return pool_; }

 private:
  ConnectionPool pool_;
};

}  // namespace tally::store
