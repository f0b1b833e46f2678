/*
 * Replaces a database file by a backup through a staged copy beside it, so that the file in use is
 * not replaced until the checks have passed. restoreDatabase examines the backup, has stage build
 * and check the copy, and lets swapIn rename it into place. The copy is switched to a rollback
 * journal first, since a rename moves only the main file. setJournal therefore chooses the final
 * mode afterwards, and reports trouble as text instead of throwing.
 */
#include "store/restore.hpp"

#include "store/backup.hpp"
#include "store/connection.hpp"
#include "store/defaults.hpp"
#include "store/error.hpp"
#include "store/examine.hpp"
#include "store/file_sync.hpp"
#include "store/page_copy.hpp"

#include <system_error>

#include <fmt/format.h>

namespace tally::store {

namespace {

[[noreturn]] void refuse(const std::string& message) { throw Error(Error::Kind::other, message); }

FileFacts acceptable(const std::filesystem::path& backup, int newestVersion) {
  FileFacts facts;
  try {
    facts = examineDatabase(backup);
  } catch (const Error& e) {
    refuse(fmt::format("{} is not a Tally database: {}", backup.string(), e.what()));
  }
  if (facts.integrity != "ok") {
    refuse(fmt::format("{} is damaged: PRAGMA integrity_check says: {}", backup.string(), facts.integrity));
  }
  if (!facts.hasTallyTables) {
    refuse(fmt::format("{} is not a Tally database: it has no table \"{}\"", backup.string(), facts.missingTable));
  }
  if (facts.schemaVersion > newestVersion || facts.schemaVersion < 0) {
    refuse(fmt::format("{} has schema version {}, newer than this program knows (version {})", backup.string(),
                       facts.schemaVersion, newestVersion));
  }
  return facts;
}

// The backup, whole and standing alone in a rollback journal, at `staged`.
void stage(const std::filesystem::path& backup, const std::filesystem::path& staged) {
  {
    const ReadOnlyFile from(backup);
    Connection to(staged.string(), kBusyTimeoutMs);
    copyPages(from.handle(), to.handle(), kBusyTimeoutMs);
    // The copied pages can carry the backup's write-ahead-log setting. In that mode recent writes
    // could sit in a side file that the rename in swapIn would leave behind.
    to.exec("PRAGMA journal_mode = DELETE");
  }
  const std::string verdict = checkIntegrity(staged);
  if (verdict != "ok") refuse("the copy of the backup fails its integrity check: " + verdict);
  // Flushed before the rename, or a power loss could leave the database's name on a file whose
  // contents never reached the disk.
  syncFile(staged);
}

// Renames `staged` over `database` while holding an exclusive lock on it,
// so that nothing reads the new file before the old file's log and index
// are gone.
void swapIn(const std::filesystem::path& staged, const std::filesystem::path& database) {
  // The lock belongs to the open file, not to its name, so it stays in force after the rename.
  Connection gate(staged.string(), kBusyTimeoutMs);
  gate.exec("BEGIN EXCLUSIVE");
  std::filesystem::rename(staged, database);
  std::error_code ignored;
  std::filesystem::remove(database.string() + "-wal", ignored);
  std::filesystem::remove(database.string() + "-shm", ignored);
  gate.exec("COMMIT");
  syncFolder(folderOf(database));
}

std::string setJournal(const std::filesystem::path& database, bool wal) {
  try {
    Connection connection(database.string(), kBusyTimeoutMs);
    connection.exec(wal ? "PRAGMA journal_mode = WAL" : "PRAGMA journal_mode = DELETE");
    // SQLite can decline the change without an error, so the mode is read back.
    const bool now = connection.journal() == Journal::wal;
    if (now != wal) return "SQLite kept the journal mode it had";
  } catch (const Error& e) {
    return e.what();
  }
  return {};
}

}  // namespace

RestoreReport restoreDatabase(const std::filesystem::path& backup, const std::filesystem::path& database,
                              const std::filesystem::path& keepAs, const RestoreOptions& options) {
  std::error_code ignored;
  // Compares the files themselves, so another spelling or a link is caught too. When there is no
  // database yet, this gives false and the restore goes on.
  if (std::filesystem::equivalent(backup, database, ignored)) {
    refuse(fmt::format("{} is the database itself", backup.string()));
  }
  const FileFacts facts = acceptable(backup, options.newestVersion);
  RestoreReport report;
  report.version = facts.schemaVersion;
  report.wal = facts.wal;
  const std::filesystem::path staged = database.string() + ".restoring";
  removeWithSidecars(staged);
  try {
    stage(backup, staged);
    if (std::filesystem::exists(database)) {
      Connection writer(database.string(), kBusyTimeoutMs);
      report.wal = writer.journal() == Journal::wal;
      // Holds off other writers but not readers, so the second connection can still copy the file.
      writer.exec("BEGIN IMMEDIATE");
      {
        Connection reader(database.string(), kBusyTimeoutMs);
        backupDatabase(reader, keepAs);
      }
      report.kept = keepAs;
      swapIn(staged, database);
      writer.exec("ROLLBACK");
    } else {
      swapIn(staged, database);
    }
  } catch (const std::filesystem::filesystem_error& e) {
    removeWithSidecars(staged);
    refuse(e.what());
  } catch (...) {
    removeWithSidecars(staged);
    throw;
  }
  // A backup in rollback mode restored over a database in log mode, for example, is set to log
  // mode here.
  report.journalProblem = setJournal(database, report.wal);
  return report;
}

}  // namespace tally::store
