#pragma once

#include "store/connection.hpp"

#include <filesystem>
#include <string>

namespace tally::store {

// Copies the database that `source` is open on to `destination`, through
// SQLite's online backup (see copyPages for how it shares the file with
// writers): a consistent picture of one moment, taken while other
// connections and processes go on reading and writing. The copy is written
// beside `destination` first (DESTINATION.partial), closed (so no journal or
// write-ahead log is left beside it), checked with "PRAGMA integrity_check",
// flushed to the disk, and only then renamed into place; on any failure (a
// full disk included) nothing is left at `destination` nor beside it, and
// Error is thrown. Refuses (Error of kind other) when `destination` exists.
void backupDatabase(Connection& source, const std::filesystem::path& destination);

// "ok", or the first problem "PRAGMA integrity_check" finds in the file,
// which is read without being changed (see examineDatabase). Throws Error
// when the file is missing, cannot be opened or is not a database.
std::string checkIntegrity(const std::filesystem::path& file);

// Removes `file` and whatever journal, log or index SQLite keeps beside it;
// quietly, as a clean-up after a failure.
void removeWithSidecars(const std::filesystem::path& file) noexcept;

}  // namespace tally::store
