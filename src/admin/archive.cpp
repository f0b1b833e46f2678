/*
 * Runs the two operations on whole database files, copying one out and putting a copy back, on top
 * of the store functions that do the work. Both first clear the partial files of an earlier
 * interrupted run, and both turn a store::Error from that work into a std::runtime_error naming
 * the files involved. A restore also waits for running services once the new file is in place,
 * provided that file keeps sessions.
 */
#include "archive.hpp"

#include "leftovers.hpp"
#include "migrate.hpp"
#include "running_services.hpp"
#include "store/backup.hpp"
#include "store/database.hpp"
#include "store/defaults.hpp"
#include "store/error.hpp"
#include "store/examine.hpp"
#include "store/restore.hpp"
#include "store/schema.hpp"

#include <chrono>
#include <stdexcept>

#include <fmt/chrono.h>
#include <fmt/format.h>

namespace tally::admin {

int backupTo(const std::string& path, const std::filesystem::path& file) {
  // Comes ahead of the clean-up, so a wrong database path removes nothing.
  requireTallyDatabase(path);
  reportLeftovers(removeLeftovers(file, Leftovers::backup));
  store::Database db(store::Options{path, store::kBusyTimeoutMs, 1});
  try {
    store::ConnectionPool::Lease lease = db.pool().acquire();
    store::backupDatabase(*lease, file);
    // The version is read from the finished copy, not from the source, which a service may still
    // be writing.
    return store::examineDatabase(file).schemaVersion;
  } catch (const store::Error& e) {
    throw std::runtime_error(fmt::format("cannot back up {} to {}: {}", path, file.string(), e.what()));
  }
}

RestoreSummary restoreFrom(const std::string& path, const std::filesystem::path& file) {
  const auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  // Whole seconds in UTC: a restore at 08:00:05 on 14 December 2026 keeps the old file as
  // PATH.before-restore-20261214T080005Z.bak.
  const std::filesystem::path keepAs = fmt::format("{}.before-restore-{:%Y%m%dT%H%M%SZ}.bak", path, now);
  store::RestoreOptions options;
  options.newestVersion = store::latestSchemaVersion();
  reportLeftovers(removeLeftovers(path, Leftovers::restore));
  store::RestoreReport report;
  try {
    report = store::restoreDatabase(file, path, keepAs, options);
  } catch (const store::Error& e) {
    throw std::runtime_error(
        fmt::format("cannot restore {}: {}; {} was not changed", file.string(), e.what(), path));
  }
  // Opened only after the replacement, to read the restored file. It stands outside the try block
  // because the message there says that the database was not changed, which no longer holds here.
  if (report.keepsSessions) {
    store::Database db(store::Options{path, store::kBusyTimeoutMs, 1});
    db.refreshSchemaVersion();
    waitForRunningServices(db);
  }
  return RestoreSummary{.version = report.version,
                        .kept = report.kept,
                        .journalProblem = report.journalProblem,
                        .sessionsEnded = report.sessionsEnded,
                        .keepsSessions = report.keepsSessions};
}

}  // namespace tally::admin
