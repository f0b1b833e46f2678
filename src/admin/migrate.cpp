/*
 * Checks that a path holds a Tally database and moves it to the latest schema version.
 * migrateDatabase starts with requireTallyDatabase, whose facts decide whether the schema may be
 * touched at all, then does its version check, backup and steps through one leased connection. The
 * refusals come before the backup and the backup before the first step, so a step never starts
 * without a copy to go back to. A store::Error from the examination, the backup or a step is
 * rethrown as std::runtime_error with the path in its message.
 */
#include "migrate.hpp"

#include "leftovers.hpp"
#include "store/backup.hpp"
#include "store/connection.hpp"
#include "store/database.hpp"
#include "store/defaults.hpp"
#include "store/error.hpp"
#include "store/examine.hpp"
#include "store/schema.hpp"

#include <chrono>
#include <cstdint>
#include <stdexcept>

#include <fmt/chrono.h>
#include <fmt/format.h>

namespace tally::admin {

namespace {

// Flooring to whole seconds keeps a fraction out of the name, since %S prints one for a finer
// clock. The system clock counts in UTC, which the Z states.
std::filesystem::path backupName(const std::string& path, int version) {
  const auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  return fmt::format("{}.v{}-{:%Y%m%dT%H%M%SZ}.bak", path, version, now);
}

store::Options existingFile(const std::string& path) {
  return store::Options{path, store::kBusyTimeoutMs, 1};
}

}  // namespace

store::FileFacts requireTallyDatabase(const std::string& path) {
  if (!std::filesystem::is_regular_file(path))
    throw std::runtime_error(path + " does not exist or is not a file");
  // Has to come before the examination, which changes nothing and so could not roll the write back
  // itself.
  if (store::rollBackUnfinishedWrite(path)) {
    fmt::print("rolled back the unfinished write that a stopped run left in {}-journal\n", path);
  }
  store::FileFacts facts;
  try {
    // Read without changing the file, nor making anything beside it.
    facts = store::examineDatabase(path);
  } catch (const store::Error& e) {
    throw std::runtime_error(fmt::format("{} is not a Tally database: {}", path, e.what()));
  }
  if (!facts.hasTallyTables) {
    throw std::runtime_error(
        fmt::format("{} is not a Tally database: it has no table \"{}\"", path, facts.missingTable));
  }
  return facts;
}

MigrationReport migrateDatabase(const std::string& path) {
  const store::FileFacts facts = requireTallyDatabase(path);
  reportLeftovers(removeLeftovers(path, Leftovers::migration));
  // The steps build on what the file's version holds; a file that holds
  // something else (a trigger of its own, a table gone) is not migrated.
  if (!facts.schemaDifference.empty()) {
    throw std::runtime_error(
        fmt::format("{} does not hold the schema of its version {}: {}; nothing was changed", path,
                    facts.schemaVersion, facts.schemaDifference));
  }
  store::Database db(existingFile(path));
  // Held until the function returns, so the version read, the backup and the steps go through the
  // same connection.
  store::ConnectionPool::Lease lease = db.pool().acquire();
  store::Connection& connection = *lease;
  MigrationReport report;
  report.from = store::readSchemaVersion(connection);
  // Moves on only after a step has succeeded, so the error for a failed step can name the version
  // the file is really at.
  report.to = report.from;
  const int latest = store::latestSchemaVersion();
  if (report.from > latest) {
    throw std::runtime_error(fmt::format(
        "{} has schema version {}, newer than this tally-admin knows (version {}); nothing was changed", path,
        report.from, latest));
  }
  // The report then has equal from and to, no backup path and no steps.
  if (report.from == latest) return report;

  report.backup = backupName(path, report.from);
  try {
    store::backupDatabase(connection, report.backup);
  } catch (const store::Error& e) {
    throw std::runtime_error(fmt::format("cannot back up {} to {}: {}; nothing was changed", path,
                                         report.backup.string(), e.what()));
  }
  for (const store::Migration& step : store::migrations()) {
    // A file at version 1 skips the step with version 1 and starts with version 2. The list has to
    // be in ascending order, because report.to takes the version of whichever step ran last.
    if (step.version <= report.from) continue;
    try {
      store::applyMigration(connection, step);
    } catch (const store::Error& e) {
      throw std::runtime_error(fmt::format("step {} failed: {}; {} is at version {} (backup: {})", step.name,
                                           e.what(), path, report.to, report.backup.string()));
    }
    report.to = step.version;
    report.steps.emplace_back(step.name);
  }
  return report;
}

}  // namespace tally::admin
