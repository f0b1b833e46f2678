#pragma once

#include "store/examine.hpp"

#include <filesystem>
#include <string>
#include <vector>

namespace tally::admin {

struct MigrationReport {
  int from = 0;
  int to = 0;
  // The copy made before the first step; empty when there was nothing to do.
  std::filesystem::path backup;
  std::vector<std::string> steps;  // the names of the steps made, in order
};

// Brings the Tally database at `path` up to the newest schema, step by step,
// each in one transaction, after a backup beside the file named with the
// version it had and the time (data.db.v0-20261221T080000Z.bak). Throws
// std::runtime_error, with the file as it was, when the file is missing, is
// not a Tally database, does not hold the schema of its version (see
// store::compareSchema), is newer than this program knows, or the backup
// fails; a step that fails leaves the file at the last step made (each is
// whole) and the error says which.
MigrationReport migrateDatabase(const std::string& path);

// Throws std::runtime_error unless the file at `path` opens as an SQLite
// database holding the three tables of every Tally database; what it holds.
// A write a killed process left unfinished (a hot journal beside the file)
// is rolled back first, as any first writer of the file would, and said on
// standard output.
store::FileFacts requireTallyDatabase(const std::string& path);

}  // namespace tally::admin
