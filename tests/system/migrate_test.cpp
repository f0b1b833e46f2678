/*
 * Runs the admin tool's migrate and init commands on real database files and checks the files
 * afterwards. The fixture writes a version 0 file with one row per table, and migrate() runs the
 * tool on it. The tests then read the version and rows over new connections, look for backups
 * beside the file, and compare bytes where nothing may have changed.
 */
#include "support/server_process.hpp"
#include "support/test_support.hpp"

#include "store/database.hpp"
#include "store/schema.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace tally::testing {
namespace {

// Reads in binary, so the bytes compare exactly. A file that cannot be opened gives an empty
// string, the same as an empty file.
std::string bytesOf(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

int versionOf(const std::filesystem::path& file) {
  store::Database db(store::Options{file.string(), store::kBusyTimeoutMs, 1});
  return db.refreshSchemaVersion();
}

// Looks in the directory itself, not below it, and in no particular order.
std::vector<std::filesystem::path> backupsIn(const std::filesystem::path& dir) {
  std::vector<std::filesystem::path> found;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    if (entry.path().extension() == ".bak") found.push_back(entry.path());
  }
  return found;
}

// A file as the first Tally made it: the three tables, a rollback journal,
// a password in the clear, some history.
class Migrate : public ::testing::Test {
 protected:
  // Expects that there is no file yet. The refusal test relies on this: it removes the file and
  // calls SetUp again for each case.
  void SetUp() override {
    runSql(file(), std::string(store::baseSchema()) +
                       "INSERT INTO users VALUES ('ann', 'plain', 1, 'admin');"
                       "INSERT INTO activities VALUES (1, 'Dishes', 5);"
                       "INSERT INTO history VALUES (1, 1, '2026-01-01T10:00:00Z', 5);");
  }

  RunResult migrate() { return runAdmin(dir_.path(), {"--database", file().string(), "migrate"}); }
  std::filesystem::path file() const { return dir_ / "data.db"; }

  TempDir dir_;
};

TEST_F(Migrate, BringsAnOriginalFileUpAfterABackupAndKeepsItsRows) {
  const RunResult r = migrate();
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(versionOf(file()), store::latestSchemaVersion());
  // The file starts at version 0, so each known step has to run and be named in the output.
  for (const store::Migration& step : store::migrations()) {
    EXPECT_NE(r.out.find(std::string(step.name)), std::string::npos) << r.out;
  }
  const auto backups = backupsIn(dir_.path());
  ASSERT_EQ(backups.size(), 1u) << r.out;
  // The backup's name carries the version the file had before, here 0.
  EXPECT_TRUE(backups[0].filename().string().starts_with("data.db.v0-")) << backups[0];
  EXPECT_EQ(versionOf(backups[0]), 0);
  // The file and its backup must hold the same rows. The password is still in the clear in both:
  // migrating does not touch it.
  for (const auto& f : {file(), backups[0]}) {
    store::Database db(store::Options{f.string(), store::kBusyTimeoutMs, 1});
    std::string password;
    db.Prepare("SELECT password FROM users WHERE uid = 1").QueryOne({}).Scan(password);
    EXPECT_EQ(password, "plain") << f;
    std::int64_t rows = 0;
    db.Prepare("SELECT count(*) FROM history").QueryOne({}).Scan(rows);
    EXPECT_EQ(rows, 1) << f;
  }

  const RunResult again = migrate();
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_NE(again.out.find("nothing to do"), std::string::npos) << again.out;
  EXPECT_EQ(backupsIn(dir_.path()).size(), 1u) << "no backup when there is nothing to do";
}

TEST_F(Migrate, RefusesWhatItCannotMigrateAndChangesNothing) {
  struct Case {
    const char* name;
    // Gets the fixture's good file and spoils it in one way.
    std::function<void(const std::filesystem::path&)> prepare;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"a newer version",
       [](const auto& f) { runSql(f, fmt::format("PRAGMA user_version = {};", store::latestSchemaVersion() + 1)); },
       "newer than this tally-admin knows"},
      {"not a database", [](const auto& f) { writeFile(f, "name,points\nDishes,5\n"); }, "is not a Tally database"},
      {"a database without the tables",
       [](const auto& f) {
         // Removed first, since running the SQL on the existing file would merely add a table to a
         // good database.
         std::filesystem::remove(f);
         runSql(f, "CREATE TABLE notes (text TEXT);");
       },
       "has no table \"activities\""},
      {"a truncated file",
       [](const auto& f) {
         // The first 100 bytes still begin like a database, but the tables are gone.
         const std::string whole = bytesOf(f);
         writeFile(f, whole.substr(0, 100));
       },
       "is not a Tally database"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(file());
    SetUp();
    c.prepare(file());
    // Taken after the spoiling, so that what is compared is the tool's doing alone.
    const std::string before = bytesOf(file());
    const RunResult r = migrate();
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    EXPECT_EQ(bytesOf(file()), before);
    EXPECT_TRUE(backupsIn(dir_.path()).empty());
  }
  // Opening a database can create the file; a mistyped path must fail and leave nothing behind.
  const RunResult missing = runAdmin(dir_.path(), {"--database", (dir_ / "none.db").string(), "migrate"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_FALSE(std::filesystem::exists(dir_ / "none.db"));
}

// A new file starts at the latest version, so it needs no migrate afterwards.
TEST(Init, MakesTheNewestVersion) {
  TempDir dir;
  ASSERT_EQ(runAdmin(dir.path(), {"--database", (dir / "data.db").string(), "init"}).status, 0);
  EXPECT_EQ(versionOf(dir / "data.db"), store::latestSchemaVersion());
}

}  // namespace
}  // namespace tally::testing
