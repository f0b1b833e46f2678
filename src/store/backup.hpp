#pragma once

#include "store/connection.hpp"

#include <filesystem>

namespace tally::store {

// Copies the database that `source` is open on to `destination`, through
// SQLite's online backup: a consistent picture of one moment, taken while
// other connections and processes go on reading and writing (a writer in
// between makes the copy start over, up to the busy timeout). The copy is
// written beside `destination` first, closed (so no journal or write-ahead
// log is left beside it), checked with "PRAGMA integrity_check", and only
// then renamed into place; on any failure nothing is left at `destination`
// and Error is thrown. Refuses (Error of kind other) when `destination`
// exists.
void backupDatabase(Connection& source, const std::filesystem::path& destination);

// "ok", or the first problem "PRAGMA integrity_check" finds in the file.
// Throws Error when the file cannot be opened or is not a database.
std::string checkIntegrity(const std::filesystem::path& file);

}  // namespace tally::store
