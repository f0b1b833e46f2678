#pragma once

#include <cstddef>
#include <filesystem>
#include <string>

namespace tally::store {

struct RestoreOptions {
  // The newest schema version accepted; a newer backup is refused.
  int newestVersion = 0;
};

struct RestoreReport {
  int version = 0;                // the schema version of the restored file
  std::filesystem::path kept;     // the copy of the replaced file; empty when there was none
  bool wal = false;               // the restored file's journal is a write-ahead log
  std::string journalProblem;     // why its journal mode could not be set, when it could not
  std::size_t sessionsEnded = 0;  // the sessions the backup held, none of which is restored
  bool keepsSessions = false;     // the restored file has a sessions table
};

// Makes the backup at `backup` the database at `database`, while a service
// may be serving that file. In this order, each step checked before the next:
//  1. `backup` is read without being changed: it must pass "PRAGMA
//     integrity_check", hold the three tables of every Tally database,
//     have a schema version of at most options.newestVersion (an older one
//     is accepted: the report says which, for the caller to ask for migrate)
//     and hold the schema of that version, nothing less and no trigger or
//     view more (see compareSchema).
//  2. It is copied beside the database (DATABASE.restoring, through the
//     online backup, so a backup beside its own write-ahead log counts with
//     it), its sessions are ended (a session that signed out since the
//     backup must not come back with it), and it is checked again and
//     flushed to the disk.
//  3. When `database` exists, its writers are held off (they wait) and a
//     copy of it is made at `keepAs` (see backupDatabase), so that every
//     write committed before the swap is kept. A write that waited goes into
//     the replaced file once the lock is let go; the store of a running
//     service then refuses it to its caller (see requireFileInPlace).
//  4. The copy is renamed over `database` (atomic; the folder is flushed)
//     while it is locked, and the write-ahead log and index of the replaced
//     file are removed before anything can read the new file, so that no
//     stale log is ever applied to it. A service notices the replaced file
//     at its next request (see ConnectionPool::acquire).
//  5. The new file gets the journal mode the replaced one had (the backup's
//     own when there was none); a failure there is reported, not thrown, as
//     the data is in place.
// Throws Error with a message for the operator when a step up to 4 fails;
// the database is then exactly as it was, and nothing is left beside it
// but, once step 3 is made, the copy at `keepAs`.
RestoreReport restoreDatabase(const std::filesystem::path& backup, const std::filesystem::path& database,
                              const std::filesystem::path& keepAs, const RestoreOptions& options);

}  // namespace tally::store
