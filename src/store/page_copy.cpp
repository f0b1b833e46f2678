#include "store/page_copy.hpp"

#include "store/error.hpp"

#include <sqlite3.h>

#include <chrono>
#include <memory>
#include <string_view>
#include <thread>

namespace tally::store {

namespace {

// Pages per step for a source with a rollback journal: 512 KiB at the usual
// page size, a millisecond or so of holding the lock.
constexpr int kPagesPerStep = 128;
// Writes that restart a stepped copy before it takes the rest in one step:
// on a busy file a copy in steps may never finish, and each restart wastes
// what was copied.
constexpr int kRestartsBeforeOneStep = 3;

struct BackupDeleter {
  void operator()(sqlite3_backup* backup) const noexcept { sqlite3_backup_finish(backup); }
};

bool retryable(int rc) noexcept { return (rc & 0xff) == SQLITE_BUSY || (rc & 0xff) == SQLITE_LOCKED; }

bool inLogMode(sqlite3* handle) {
  sqlite3_stmt* raw = nullptr;
  if (sqlite3_prepare_v2(handle, "PRAGMA journal_mode", -1, &raw, nullptr) != SQLITE_OK) return false;
  const std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)> pragma(raw, sqlite3_finalize);
  if (sqlite3_step(raw) != SQLITE_ROW) return false;
  const auto* mode = reinterpret_cast<const char*>(sqlite3_column_text(raw, 0));
  return mode != nullptr && std::string_view(mode) == "wal";
}

}  // namespace

void copyPages(sqlite3* from, sqlite3* to, int busyTimeoutMs) {
  std::unique_ptr<sqlite3_backup, BackupDeleter> backup(sqlite3_backup_init(to, "main", from, "main"));
  if (!backup) throw Error::sqlite(sqlite3_extended_errcode(to), sqlite3_errmsg(to));
  using Clock = std::chrono::steady_clock;
  const auto patience = std::chrono::milliseconds(busyTimeoutMs);
  const auto start = Clock::now();
  int pages = inLogMode(from) ? -1 : kPagesPerStep;
  int restarts = 0;
  int remaining = -1;
  for (;;) {
    const int rc = sqlite3_backup_step(backup.get(), pages);
    if (rc == SQLITE_DONE) break;
    const auto spent = Clock::now() - start;
    if (rc == SQLITE_OK) {
      // A write by another connection starts the copy over: more pages remain than before.
      const int left = sqlite3_backup_remaining(backup.get());
      if (remaining >= 0 && left > remaining) ++restarts;
      remaining = left;
      if (spent > patience || restarts >= kRestartsBeforeOneStep) pages = -1;
      // A moment for the writers between steps.
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      continue;
    }
    if (!retryable(rc) || spent > 2 * patience) {
      backup.reset();
      const std::string why = retryable(rc) ? "the database stayed locked by others: " : "";
      throw Error::sqlite(rc, why + sqlite3_errstr(rc));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  const int rc = sqlite3_backup_finish(backup.release());
  if (rc != SQLITE_OK) throw Error::sqlite(rc, sqlite3_errstr(rc));
}

}  // namespace tally::store
