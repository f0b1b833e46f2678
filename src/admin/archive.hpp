#pragma once

#include <cstddef>
#include <filesystem>
#include <string>

namespace tally::admin {

// `tally-admin backup FILE`: a checked, self-contained copy of the Tally
// database at `path`, made while a service may serve and write it (see
// store::backupDatabase). Gives the copy's schema version. Throws
// std::runtime_error with the database unchanged and nothing at `file`
// when the database is missing or not a Tally database, `file` exists, or
// the copy fails (a full disk included).
int backupTo(const std::string& path, const std::filesystem::path& file);

struct RestoreSummary {
  int version = 0;                // of the restored file
  std::filesystem::path kept;     // the replaced file's copy; empty when there was none
  std::string journalProblem;     // set when the journal mode could not be set again
  std::size_t sessionsEnded = 0;  // the backup's sessions, none of which came back
  bool keepsSessions = false;     // the restored file keeps sessions (schema version 2 on)
};

// `tally-admin restore FILE`: makes the backup `file` the database at
// `path` (see store::restoreDatabase), keeping the replaced file as
// PATH.before-restore-TIME.bak. A backup of an older schema version is
// accepted (the caller asks for migrate); a newer one is refused. Every
// session ends: the restored file holds none, and a running service has
// dropped what it read of the old file's by the time this returns. Throws
// std::runtime_error with the database exactly as it was.
RestoreSummary restoreFrom(const std::string& path, const std::filesystem::path& file);

}  // namespace tally::admin
