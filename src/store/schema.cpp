#include "store/schema.hpp"

#include "store/error.hpp"

#include <sqlite3.h>

#include <fmt/format.h>

namespace tally::store {

// Defined in the source the build makes from database/ (schema_files.cpp.in).
std::string_view embeddedBaseSchema() noexcept;
std::span<const Migration> embeddedMigrations() noexcept;

std::string_view baseSchema() noexcept { return embeddedBaseSchema(); }

std::span<const Migration> migrations() noexcept { return embeddedMigrations(); }

int latestSchemaVersion() noexcept {
  const auto steps = migrations();
  return steps.empty() ? 0 : steps.back().version;
}

int readSchemaVersion(Connection& connection) {
  sqlite3_stmt* pragma = connection.statement("PRAGMA user_version");
  const int rc = sqlite3_step(pragma);
  if (rc != SQLITE_ROW) connection.fail(rc);
  const int version = sqlite3_column_int(pragma, 0);
  sqlite3_reset(pragma);
  return version;
}

namespace {

// Runs `body` between BEGIN IMMEDIATE and COMMIT; on any failure the
// transaction is rolled back before the error goes on.
void inTransaction(Connection& connection, const std::string& body) {
  connection.exec("BEGIN IMMEDIATE;");
  try {
    connection.exec(body);
    connection.exec("COMMIT;");
  } catch (...) {
    try {
      connection.exec("ROLLBACK;");
    } catch (const Error&) {
      // A failed COMMIT may have ended the transaction already.
    }
    throw;
  }
}

std::string setVersion(int version) { return fmt::format("\nPRAGMA user_version = {};\n", version); }

}  // namespace

void applyMigration(Connection& connection, const Migration& step) {
  inTransaction(connection, std::string(step.sql) + setVersion(step.version));
}

void createNewestSchema(Connection& connection, const std::string& extra) {
  std::string body(baseSchema());
  for (const Migration& step : migrations()) body += "\n" + std::string(step.sql);
  body += extra;
  body += setVersion(latestSchemaVersion());
  inTransaction(connection, body);
}

}  // namespace tally::store
