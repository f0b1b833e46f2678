#include "store/backup.hpp"

#include "store/defaults.hpp"
#include "store/error.hpp"

#include <sqlite3.h>

#include <chrono>
#include <memory>
#include <system_error>
#include <thread>

namespace tally::store {

namespace {

struct BackupDeleter {
  void operator()(sqlite3_backup* backup) const noexcept { sqlite3_backup_finish(backup); }
};

bool retryable(int rc) noexcept { return (rc & 0xff) == SQLITE_BUSY || (rc & 0xff) == SQLITE_LOCKED; }

// Copies every page of `from` into `to`, waiting out the locks of other
// writers up to the busy timeout.
void copyPages(sqlite3* from, Connection& to) {
  std::unique_ptr<sqlite3_backup, BackupDeleter> backup(sqlite3_backup_init(to.handle(), "main", from, "main"));
  if (!backup) to.fail(sqlite3_extended_errcode(to.handle()));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kBusyTimeoutMs);
  for (;;) {
    const int rc = sqlite3_backup_step(backup.get(), -1);
    if (rc == SQLITE_DONE) break;
    if (!retryable(rc) || std::chrono::steady_clock::now() > deadline) {
      backup.reset();
      throw Error::sqlite(rc, sqlite3_errstr(rc));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  const int rc = sqlite3_backup_finish(backup.release());
  if (rc != SQLITE_OK) throw Error::sqlite(rc, sqlite3_errstr(rc));
}

void removeQuietly(const std::filesystem::path& file) noexcept {
  std::error_code ignored;
  for (const char* suffix : {"", "-journal", "-wal", "-shm"}) {
    std::filesystem::remove(file.string() + suffix, ignored);
  }
}

}  // namespace

std::string checkIntegrity(const std::filesystem::path& file) {
  Connection connection(file.string(), kBusyTimeoutMs);
  sqlite3_stmt* check = connection.statement("PRAGMA integrity_check");
  const int rc = sqlite3_step(check);
  if (rc != SQLITE_ROW) connection.fail(rc);
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(check, 0));
  std::string verdict = text != nullptr ? text : "";
  sqlite3_reset(check);
  return verdict;
}

void backupDatabase(Connection& source, const std::filesystem::path& destination) {
  if (std::filesystem::exists(destination)) {
    throw Error(Error::Kind::other, destination.string() + " exists already");
  }
  const std::filesystem::path partial = destination.string() + ".partial";
  removeQuietly(partial);
  try {
    {
      Connection copy(partial.string(), kBusyTimeoutMs);
      copyPages(source.handle(), copy);
      // Closing the last connection folds a write-ahead log into the file
      // and removes it: the copy stands alone, in the source's journal mode.
    }
    const std::string verdict = checkIntegrity(partial);
    if (verdict != "ok") throw Error(Error::Kind::other, "the copy fails its integrity check: " + verdict);
    std::filesystem::rename(partial, destination);
  } catch (const std::filesystem::filesystem_error& e) {
    removeQuietly(partial);
    throw Error(Error::Kind::other, e.what());
  } catch (...) {
    removeQuietly(partial);
    throw;
  }
}

}  // namespace tally::store
