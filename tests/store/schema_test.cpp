/*
 * Builds small SQLite files in a temporary directory and checks what the store's schema code
 * leaves in them. The schema tests compare whole files through layout(), which opens a file anew
 * and lists its objects and version, so two ways of reaching a schema can be held against each
 * other. The last tests watch a Database whose version is changed from outside, and audit lines
 * written in a dropped and in a committed transaction.
 */
#include "support/store_fixture.hpp"

#include "store/audit.hpp"
#include "store/connection.hpp"
#include "store/schema.hpp"
#include "store/write_transaction.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tally::testing {
namespace {

// Everything a schema is made of, in a comparable form: each object's
// statement from sqlite_master, and the version.
std::vector<std::string> layout(const std::filesystem::path& file) {
  store::Database db(store::Options{file.string(), store::kBusyTimeoutMs, 1});
  std::vector<std::string> objects;
  // Indexes that SQLite makes itself for UNIQUE or PRIMARY KEY have a NULL sql, and NULL joined to
  // text is NULL: without coalesce their whole line would be lost. Sorting by name keeps the order
  // of creation out of the comparison.
  store::Rows rows =
      db.query("SELECT type || ' ' || name || ': ' || coalesce(sql, '') FROM sqlite_master ORDER BY name");
  while (rows.next()) {
    std::string object;
    rows.scan(object);
    objects.push_back(object);
  }
  objects.push_back("version " + std::to_string(db.refreshSchemaVersion()));
  return objects;
}

TEST(Schema, TheStepsAreNumberedUpwardsFromOne) {
  // Starting from 0 makes 1 the lowest version that passes. Gaps pass too: 1, 2, 5 would do, 1, 3,
  // 2 would not.
  int previous = 0;
  for (const store::Migration& step : store::migrations()) {
    EXPECT_GT(step.version, previous) << step.name;
    EXPECT_FALSE(step.sql.empty()) << step.name;
    previous = step.version;
  }
  EXPECT_EQ(store::latestSchemaVersion(), previous);
}

TEST(Schema, TheNewestSchemaIsTheOldestMigratedStepByStep) {
  TempDir dir;
  {
    store::Connection fresh((dir / "new.db").string(), store::kBusyTimeoutMs);
    store::createNewestSchema(fresh);
  }
  {
    store::Connection old((dir / "old.db").string(), store::kBusyTimeoutMs);
    old.exec(std::string(store::baseSchema()));
    EXPECT_EQ(store::readSchemaVersion(old), 0);
    for (const store::Migration& step : store::migrations()) {
      store::applyMigration(old, step);
      EXPECT_EQ(store::readSchemaVersion(old), step.version);
    }
  }
  // sqlite_master keeps the text of the statements, so the two ways must agree in wording and
  // column order, not just in meaning.
  EXPECT_EQ(layout(dir / "new.db"), layout(dir / "old.db"));
}

// A step is one transaction: when its last statement fails, its first is
// undone and the version stays.
TEST(Schema, AStepThatFailsLeavesTheFileAsItWas) {
  TempDir dir;
  const auto file = dir / "data.db";
  {
    store::Connection connection(file.string(), store::kBusyTimeoutMs);
    connection.exec(std::string(store::baseSchema()));
  }
  const auto before = layout(file);
  store::Connection connection(file.string(), store::kBusyTimeoutMs);
  // The second statement counts on the base schema having a table users already; first_half is the
  // trace that a partly applied step would leave.
  const store::Migration broken{7, "0007-broken.sql", "CREATE TABLE first_half (a); CREATE TABLE users (b);"};
  EXPECT_THROW(store::applyMigration(connection, broken), store::Error);
  EXPECT_EQ(store::readSchemaVersion(connection), 0);
  EXPECT_EQ(layout(file), before);
}

TEST(Schema, TheDatabaseNoticesAVersionChangedBehindIt) {
  TempDir dir;
  const auto file = dir / "data.db";
  runSql(file, std::string(store::baseSchema()));
  store::Database db(store::Options{file.string(), store::kBusyTimeoutMs, 2});
  EXPECT_EQ(db.schemaVersion(), 0);
  runSql(file, "PRAGMA user_version = 3;");
  EXPECT_EQ(db.schemaVersion(), 0) << "the version is read once, not per call";
  EXPECT_EQ(db.refreshSchemaVersion(), 3);
  EXPECT_EQ(db.schemaVersion(), 3);
}

// A line of the log goes with its change or not at all.
TEST(AuditLog, ALineIsStoredWithItsTransactionOnly) {
  TempDir dir;
  const auto file = dir / "data.db";
  {
    store::Connection connection(file.string(), store::kBusyTimeoutMs);
    store::createNewestSchema(connection);
  }
  store::Database db(store::Options{file.string(), store::kBusyTimeoutMs, 2});
  {
    store::WriteTransaction abandoned(db);
    store::writeAudit(abandoned, {2, "activity.edit", "activity 4", R"({"points":7})"});
  }
  {
    store::WriteTransaction kept(db);
    // No actor (0) and no detail are given here: the query below shows them as 'operator', for
    // NULL, and {}.
    store::writeAudit(kept, {0, "user.add", "user 3"});
    kept.commit();
  }
  std::string line;
  db.prepare(
        "SELECT coalesce(actor, 'operator') || ' ' || action || ' ' || subject || ' ' || detail || ' ' || "
        "(time GLOB '[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9]T*Z') FROM audit_log")
      .queryOne({})
      .scan(line);
  EXPECT_EQ(line, "operator user.add user 3 {} 1");
  // The line read above could be one of two, so the count is what shows the abandoned one missing.
  std::int64_t lines = 0;
  db.prepare("SELECT count(*) FROM audit_log").queryOne({}).scan(lines);
  EXPECT_EQ(lines, 1);
}

}  // namespace
}  // namespace tally::testing
