#pragma once

#include "store/connection.hpp"

#include <string>

namespace tally::store {

// Whether the file that `connection` opened is no longer at its path: moved,
// deleted, or replaced by another file (a folder removed, a backup
// restored). SQLite goes on reading and writing the old file through its
// open descriptor, so such a connection would answer from, and write into,
// what is no longer the database.
bool fileReplaced(const Connection& connection) noexcept;

// After a write committed on `connection`, before its caller is told: first
// publishes the tables it changed (Connection::publishCommitted), so that a
// read begun after the caller hears of the write misses what was read before;
// then throws Error when the write went into a file no longer at its path:
// the change is in no database anyone will read, so its caller must hear
// that it was not stored. The connection is marked unfit for reuse then.
void requireFileInPlace(Connection& connection);

}  // namespace tally::store
