#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace tally::admin {

// What a run of tally-admin that was stopped midway (killed, the power gone)
// leaves beside the files it works on, and no later run would ever use: a
// copy still being made and its journal, which may be as large as the
// database. Each command clears the leftovers of its own kind before it
// starts, and says what it removed.
enum class Leftovers {
  migration,  // DATABASE.vN-TIME.bak.partial, the backup before the steps
  restore,    // DATABASE.restoring and DATABASE.before-restore-TIME.bak.partial
  backup,     // FILE.partial of `backup FILE`
};

// Removes the leftovers of `kind` for `file` (the database, or the FILE of a
// backup), each with the journal, log and index SQLite keeps beside it; the
// files removed, by name. Files that cannot be removed are left as they are.
std::vector<std::filesystem::path> removeLeftovers(const std::filesystem::path& file, Leftovers kind);

// "removed A, B (left by a run that was stopped midway)" on standard
// output; nothing when `removed` is empty.
void reportLeftovers(const std::vector<std::filesystem::path>& removed);

}  // namespace tally::admin
