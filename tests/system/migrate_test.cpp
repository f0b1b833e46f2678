/*
 * Runs the admin program's migrate, backup, restore and init commands on throwaway databases and
 * judges them from outside, by exit status, printed text, schema version, rows and the files left
 * beside the database. The fixture builds a file of schema version 0 with one row in each table,
 * and tests then migrate it, spoil it or copy it. Runs that were killed are imitated by hand, with
 * a copied journal or with files named like unfinished copies.
 */
#include "support/server_process.hpp"
#include "support/test_support.hpp"

#include "store/connection.hpp"
#include "store/database.hpp"
#include "store/examine.hpp"
#include "store/schema.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace tally::testing {
namespace {

// Binary mode keeps every byte as it is, so two results can be compared to prove that a file was
// not touched. A file that cannot be opened reads as empty.
std::string bytesOf(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

int versionOf(const std::filesystem::path& file) {
  store::Database db(store::Options{file.string(), store::kBusyTimeoutMs, 1});
  return db.refreshSchemaVersion();
}

// extension() looks at the last suffix alone, so a finished "x.bak" is counted and an unfinished
// "x.bak.partial" is not.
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
  // Also called directly by a test to rebuild the file. The base schema's tables must not exist
  // yet, so such a caller removes the file first.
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
  // The output has to mention each step by its name, as a file at version 0 goes through all of
  // them.
  for (const store::Migration& step : store::migrations()) {
    EXPECT_NE(r.out.find(std::string(step.name)), std::string::npos) << r.out;
  }
  const auto backups = backupsIn(dir_.path());
  ASSERT_EQ(backups.size(), 1u) << r.out;
  // The name carries the version the file had before the migration, and the backup itself must
  // still be at that version.
  EXPECT_TRUE(backups[0].filename().string().starts_with("data.db.v0-")) << backups[0];
  EXPECT_EQ(versionOf(backups[0]), 0);
  // Both files are read the same way: migrating leaves the password column and the history row as
  // they were, and the backup has them too.
  for (const auto& f : {file(), backups[0]}) {
    store::Database db(store::Options{f.string(), store::kBusyTimeoutMs, 1});
    std::string password;
    db.prepare("SELECT password FROM users WHERE uid = 1").queryOne({}).scan(password);
    EXPECT_EQ(password, "plain") << f;
    std::int64_t rows = 0;
    db.prepare("SELECT count(*) FROM history").queryOne({}).scan(rows);
    EXPECT_EQ(rows, 1) << f;
  }

  // The file is now at the latest version, so a second run succeeds without work and the number of
  // backups stays at one.
  const RunResult again = migrate();
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_NE(again.out.find("nothing to do"), std::string::npos) << again.out;
  EXPECT_EQ(backupsIn(dir_.path()).size(), 1u) << "no backup when there is nothing to do";
}

TEST_F(Migrate, RefusesWhatItCannotMigrateAndChangesNothing) {
  // One way to spoil a good file, and a part of the error that migrate must then print.
  struct Case {
    const char* name;
    std::function<void(const std::filesystem::path&)> prepare;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"a newer version",
       [](const auto& f) {
         // One above the latest version, which is the smallest number this program cannot know.
         runSql(f, fmt::format("PRAGMA user_version = {};", store::latestSchemaVersion() + 1));
       },
       "newer than this tally-admin knows"},
      {"not a database", [](const auto& f) { writeFile(f, "name,points\nDishes,5\n"); },
       "is not a Tally database"},
      {"a database without the tables",
       [](const auto& f) {
         // Leaves a sound SQLite file that simply belongs to something else, unlike the text file
         // of the case before.
         std::filesystem::remove(f);
         runSql(f, "CREATE TABLE notes (text TEXT);");
       },
       "has no table \"activities\""},
      {"a trigger of its own",
       [](const auto& f) {
         // The tables and the version number stay right, so the trigger is the one thing that can
         // give the file away. Left in place, it would make every user an admin at the next
         // history row.
         runSql(f, "CREATE TRIGGER pwn AFTER INSERT ON history BEGIN UPDATE users SET role = 'admin'; END;");
       },
       "does not hold the schema of its version 0: it has a trigger \"pwn\" on \"history\""},
      {"a table the version needs gone",
       [](const auto& f) {
         // The view has the name and columns of the table, so a query on activities would still
         // work; the check has to look at the kind of object.
         runSql(f,
                "DROP TABLE activities; CREATE VIEW activities AS SELECT 1 AS id, 'x' AS name, 1 AS points;");
       },
       "has no table \"activities\""},
      {"a truncated file",
       [](const auto& f) {
         const std::string whole = bytesOf(f);
         // The header of an SQLite file is 100 bytes long, so the file still begins like a
         // database but has no complete page.
         writeFile(f, whole.substr(0, 100));
       },
       "is not a Tally database"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one directory, and each starts from a fresh file because the one before left
    // it spoiled.
    std::filesystem::remove(file());
    SetUp();
    c.prepare(file());
    // Taken after the spoiling, so the comparison covers what migrate did and nothing else.
    const std::string before = bytesOf(file());
    const RunResult r = migrate();
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    EXPECT_EQ(bytesOf(file()), before);
    EXPECT_TRUE(backupsIn(dir_.path()).empty());
  }
  const RunResult missing = runAdmin(dir_.path(), {"--database", (dir_ / "none.db").string(), "migrate"});
  EXPECT_EQ(missing.status, 1);
  // SQLite normally creates a file that it is asked to open, so a mistyped path could leave an
  // empty database behind.
  EXPECT_FALSE(std::filesystem::exists(dir_ / "none.db"));
}

// A copy of the file and its journal taken while a write is half made, with
// pages of the file changed already: what a run killed midway leaves, a
// journal that the next connection must roll back.
void leaveHotJournal(const std::filesystem::path& file, const std::filesystem::path& copy) {
  runSql(file,
         "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 3000) "
         "INSERT INTO history SELECT 1, 1, 'row-' || i || '-' || hex(randomblob(32)), 5 FROM n;");
  store::Connection writer(file.string(), store::kBusyTimeoutMs);
  // With room for two pages in the cache, SQLite has to write changed pages to the file before the
  // commit, and the old pages to the journal before that. With a larger cache the changes could
  // stay in memory, and the copy would have nothing to roll back.
  writer.exec("PRAGMA cache_size = 2; BEGIN; DELETE FROM history; UPDATE users SET role = 'gone';");
  ASSERT_GT(std::filesystem::file_size(file.string() + "-journal"), 0u);
  std::filesystem::copy_file(file, copy);
  // SQLite finds a journal by the database's name plus "-journal", so the journal's copy must be
  // named after the new file.
  std::filesystem::copy_file(file.string() + "-journal", copy.string() + "-journal");
  // The source gets its rows back and can serve as the reference for the copy.
  writer.exec("ROLLBACK;");
}

TEST_F(Migrate, MigrateAndBackupRollBackTheWriteAKilledRunLeftAndSaySo) {
  for (const std::vector<std::string>& command :
       {std::vector<std::string>{"migrate"}, std::vector<std::string>{"backup", "copy.db"}}) {
    SCOPED_TRACE(command[0]);
    TempDir other;
    leaveHotJournal(file(), other / "data.db");
    std::vector<std::string> args{"--database", (other / "data.db").string()};
    args.insert(args.end(), command.begin(), command.end());
    const RunResult r = runAdmin(other.path(), args);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("rolled back the unfinished write that a stopped run left in"), std::string::npos)
        << r.out;
    EXPECT_FALSE(std::filesystem::exists(other / "data.db-journal"));
    EXPECT_EQ(store::examineDatabase(other / "data.db").integrity, "ok");
    store::Database db(store::Options{(other / "data.db").string(), store::kBusyTimeoutMs, 1});
    std::int64_t rows = 0;
    // The first command sees 3001 rows, the fixture's one and 3000 more. The second sees 6001, as
    // the source is filled again, so the expected count is read from the source each time.
    db.prepare("SELECT count(*) FROM history").queryOne({}).scan(rows);
    store::Database original(store::Options{file().string(), store::kBusyTimeoutMs, 1});
    std::int64_t before = 0;
    original.prepare("SELECT count(*) FROM history").queryOne({}).scan(before);
    EXPECT_EQ(rows, before) << "the half-made delete is undone";
    std::string role;
    db.prepare("SELECT role FROM users WHERE uid = 1").queryOne({}).scan(role);
    // The role had been set to 'gone' in the same transaction, so this checks that the update was
    // undone along with the delete.
    EXPECT_EQ(role, "admin");
  }
}

// What killed runs leave beside the file, copies and their journals, is
// cleared by the next run of the same kind, which names each file.
TEST_F(Migrate, TheNextRunRemovesTheLeftoversOfAStoppedOneAndNamesThem) {
  struct Case {
    std::vector<std::string> command;
    std::vector<std::string> leftovers;  // beside data.db, removed by the command
  };
  const std::vector<Case> cases{
      {{"migrate"},
       {"data.db.v0-20260101T000000Z.bak.partial", "data.db.v0-20260101T000000Z.bak.partial-journal"}},
      {{"restore", "b.db"},
       {"data.db.restoring", "data.db.restoring-journal",
        "data.db.before-restore-20260101T000000Z.bak.partial",
        "data.db.before-restore-20260101T000000Z.bak.partial-journal"}},
      {{"backup", "copy.db"}, {"copy.db.partial", "copy.db.partial-journal"}},
  };
  // Files of other kinds, or the operator's own, stay.
  const std::vector<std::string> kept{"data.db.v0-20250101T000000Z.bak", "data.db.restoring.txt",
                                      "notes.partial"};
  // Every command gets its own directory, with the database and a file to restore from, so the
  // leftovers of one kind of run do not mix with another's.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command[0]);
    TempDir other;
    std::filesystem::copy_file(file(), other / "data.db");
    std::filesystem::copy_file(file(), other / "b.db");
    for (const std::string& name : c.leftovers) writeFile(other / name, std::string(60000, 'x'));
    // These names come close to those of leftovers: a finished backup, a name that merely begins
    // like an unfinished restore, and one that merely ends in ".partial".
    for (const std::string& name : kept) writeFile(other / name, "keep");
    std::vector<std::string> args{"--database", (other / "data.db").string()};
    // File arguments are turned into full paths in the temporary directory; words such as
    // "restore" are passed on unchanged.
    for (const std::string& arg : c.command)
      args.push_back(arg == "copy.db" || arg == "b.db" ? (other / arg).string() : arg);
    const RunResult r = runAdmin(other.path(), args);
    ASSERT_EQ(r.status, 0) << r.err;
    for (const std::string& name : c.leftovers) {
      EXPECT_FALSE(std::filesystem::exists(other / name)) << name;
      EXPECT_NE(r.out.find((other / name).string()), std::string::npos) << r.out;
    }
    EXPECT_NE(r.out.find("left by a run that was stopped midway"), std::string::npos) << r.out;
    for (const std::string& name : kept) EXPECT_TRUE(std::filesystem::exists(other / name)) << name;
  }
}

// A new file must need no migration: init ends at the same version that migrate brings old files
// to.
TEST(Init, MakesTheNewestVersion) {
  TempDir dir;
  ASSERT_EQ(runAdmin(dir.path(), {"--database", (dir / "data.db").string(), "init"}).status, 0);
  EXPECT_EQ(versionOf(dir / "data.db"), store::latestSchemaVersion());
}

}  // namespace
}  // namespace tally::testing
