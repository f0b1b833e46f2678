/*
 * Puts a backup in the place of a database by working on a staged copy, which a single rename then
 * puts in place. restoreDatabase drives the steps: acceptable judges the backup, stage copies it
 * and ends its sessions, swapIn renames the copy, setJournal finishes. A RestoreReport is passed
 * along and filled in as facts become known. Up to the swap a failure leaves as an exception,
 * after the staged file is removed; a journal mode that cannot be set afterwards is only text in
 * the report.
 */
#include "store/restore.hpp"

#include "store/backup.hpp"
#include "store/connection.hpp"
#include "store/defaults.hpp"
#include "store/error.hpp"
#include "store/examine.hpp"
#include "store/file_sync.hpp"
#include "store/page_copy.hpp"
#include "store/private_file.hpp"

#include <sqlite3.h>

#include <cstdint>
#include <string_view>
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
  // Judged before the rest, since what a damaged file says of its tables and version cannot be
  // relied on.
  if (facts.integrity != "ok") {
    refuse(fmt::format("{} is damaged: PRAGMA integrity_check says: {}", backup.string(), facts.integrity));
  }
  if (!facts.hasTallyTables) {
    refuse(fmt::format("{} is not a Tally database: it has no table \"{}\"", backup.string(),
                       facts.missingTable));
  }
  if (facts.schemaVersion > newestVersion || facts.schemaVersion < 0) {
    refuse(fmt::format("{} has schema version {}, newer than this program knows (version {})",
                       backup.string(), facts.schemaVersion, newestVersion));
  }
  if (!facts.schemaDifference.empty()) {
    refuse(fmt::format("{} does not hold the schema of its version {}: {}", backup.string(),
                       facts.schemaVersion, facts.schemaDifference));
  }
  return facts;
}

// How many rows `sql` ("SELECT count(*) ...") counts on `connection`.
std::int64_t countOf(Connection& connection, std::string_view sql) {
  sqlite3_stmt* statement = connection.statement(sql);
  const int rc = sqlite3_step(statement);
  if (rc != SQLITE_ROW) connection.fail(rc);
  const std::int64_t count = sqlite3_column_int64(statement, 0);
  sqlite3_reset(statement);
  return count;
}

// Ends every session the copy holds: the backup's cookies, some of them
// signed out or ended since, must not sign anyone in again.
void endSessions(Connection& copy, RestoreReport& report) {
  report.keepsSessions =
      countOf(copy, "SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name = 'sessions'") > 0;
  if (!report.keepsSessions) return;
  report.sessionsEnded = static_cast<std::size_t>(countOf(copy, "SELECT count(*) FROM sessions"));
  copy.exec("DELETE FROM sessions");
}

// The backup, whole and standing alone in a rollback journal, at `staged`,
// with no session in it.
void stage(const std::filesystem::path& backup, const std::filesystem::path& staged,
           const std::filesystem::path& database, RestoreReport& report) {
  {
    const ReadOnlyFile from(backup);
    // The restored file is private as every file of the database is, and
    // stays the service's when root restores it.
    std::error_code ignored;
    makePrivateFile(staged, std::filesystem::exists(database, ignored) ? database : std::filesystem::path());
    Connection to(staged.string(), kBusyTimeoutMs);
    copyPages(from.handle(), to.handle(), kBusyTimeoutMs);
    // The pages of a backup in WAL mode bring that mode with them. In a rollback journal the copy
    // is one file, so the rename leaves no log behind, and the exclusive lock in swapIn keeps
    // readers out, which it would not do in WAL mode.
    to.exec("PRAGMA journal_mode = DELETE");
    endSessions(to, report);
  }
  const std::string verdict = checkIntegrity(staged);
  if (verdict != "ok") refuse("the copy of the backup fails its integrity check: " + verdict);
  // Flushed before the rename, or a power cut could leave the database's name on a file whose data
  // never reached the disk.
  syncFile(staged);
}

// Renames `staged` over `database` while holding an exclusive lock on it,
// so that nothing reads the new file before the old file's log and index
// are gone.
void swapIn(const std::filesystem::path& staged, const std::filesystem::path& database) {
  // Opened under the staged name, but the lock belongs to the file and not to its name, so it
  // still holds after the rename.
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
    // Read back, because SQLite can leave the old mode in force without reporting an error.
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
  // Compares the files, not the spelling of their paths, so a link to the database is caught too.
  // With no database there yet the answer is false and the restore goes on.
  if (std::filesystem::equivalent(backup, database, ignored)) {
    refuse(fmt::format("{} is the database itself", backup.string()));
  }
  const FileFacts facts = acceptable(backup, options.newestVersion);
  RestoreReport report;
  report.version = facts.schemaVersion;
  report.wal = facts.wal;
  // In the database's own folder, since a rename cannot cross file systems.
  const std::filesystem::path staged = database.string() + ".restoring";
  removeWithSidecars(staged);
  try {
    stage(backup, staged, database, report);
    if (std::filesystem::exists(database)) {
      Connection writer(database.string(), kBusyTimeoutMs);
      report.wal = writer.journal() == Journal::wal;
      writer.exec("BEGIN IMMEDIATE");
      {
        // BEGIN IMMEDIATE holds off writers but not readers, so a second connection can copy the
        // file meanwhile.
        Connection reader(database.string(), kBusyTimeoutMs);
        backupDatabase(reader, keepAs);
      }
      report.kept = keepAs;
      swapIn(staged, database);
      // Only after the swap: a write let in between the copy and the rename would be in neither
      // the kept file nor the new one.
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
  report.journalProblem = setJournal(database, report.wal);
  return report;
}

}  // namespace tally::store
