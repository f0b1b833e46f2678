#include "store/restore.hpp"
#include "store/backup.hpp"
#include "store/connection.hpp"
#include "store/connection_pool.hpp"
#include "store/database.hpp"
#include "store/defaults.hpp"
#include "store/error.hpp"
#include "store/examine.hpp"
#include "store/schema.hpp"
#include "store/write_transaction.hpp"
#include "support/test_support.hpp"

#include <sqlite3.h>

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include <filesystem>
#include <optional>
#include <set>
#include <string>

namespace tally::store {
namespace {

using testing::TempDir;

std::set<std::string> timesIn(Connection& connection) {
  sqlite3_stmt* rows = connection.statement("SELECT time FROM history");
  std::set<std::string> times;
  while (sqlite3_step(rows) == SQLITE_ROW)
    times.insert(reinterpret_cast<const char*>(sqlite3_column_text(rows, 0)));
  return times;
}

void makeFile(const std::filesystem::path& file, const std::string& rows, bool wal) {
  Connection connection(file.string(), kBusyTimeoutMs);
  if (wal) connection.exec("PRAGMA journal_mode = WAL");
  createNewestSchema(connection, rows);
}

template <class Run>
std::string testing_errorOf(Run&& run) {
  try {
    run();
  } catch (const Error& e) {
    return e.what();
  }
  return "";
}

RestoreOptions now() {
  RestoreOptions options;
  options.newestVersion = latestSchemaVersion();
  return options;
}

// A connection of another part of the process keeps completions in the old
// file's write-ahead log, never folded into the file; the restored file is
// read as the backup alone.
TEST(Restore, NeverAppliesTheReplacedFilesLogToTheNewFile) {
  TempDir dir;
  makeFile(dir / "data.db", "INSERT INTO history VALUES (1, 1, 'old', 5);", true);
  makeFile(dir / "b.db", "INSERT INTO history VALUES (1, 1, 'restored-1', 5), (1, 1, 'restored-2', 5);",
           true);
  Connection holder((dir / "data.db").string(), kBusyTimeoutMs);
  holder.exec("PRAGMA wal_autocheckpoint = 0");
  for (int i = 0; i < 50; ++i)
    holder.exec("INSERT INTO history VALUES (1, 1, 'stale-" + std::to_string(i) + "', 5)");
  ASSERT_GT(std::filesystem::file_size(dir / "data.db-wal"), 0u);

  const RestoreReport report = restoreDatabase(dir / "b.db", dir / "data.db", dir / "kept.db", now());
  EXPECT_EQ(report.kept, dir / "kept.db");
  EXPECT_EQ(report.journalProblem, "");

  Connection reader((dir / "data.db").string(), kBusyTimeoutMs);
  EXPECT_EQ(timesIn(reader), (std::set<std::string>{"restored-1", "restored-2"}));
  EXPECT_EQ(checkIntegrity(dir / "data.db"), "ok");
  Connection keptReader((dir / "kept.db").string(), kBusyTimeoutMs);
  EXPECT_EQ(timesIn(keptReader).size(), 51u) << "the kept copy has every acknowledged write";
}

// A pooled connection to the replaced file, closed once the new file has
// a log of its own, leaves that log alone (SQLite folds and removes a log at
// close only for a file still at its path; this holds it to that).
TEST(Restore, APooledConnectionToTheReplacedFileLeavesTheNewLog) {
  TempDir dir;
  const std::filesystem::path path = dir / "data.db";
  makeFile(path, "", true);
  ConnectionPool pool(path.string(), kBusyTimeoutMs, 4);
  {
    ConnectionPool::Lease lease = pool.acquire();
    EXPECT_TRUE(timesIn(*lease).empty());
  }
  ASSERT_EQ(pool.idleCount(), 1u);
  makeFile(dir / "new.db", "", true);
  std::filesystem::rename(dir / "new.db", path);
  std::filesystem::remove(path.string() + "-wal");
  std::filesystem::remove(path.string() + "-shm");
  Connection writer(path.string(), kBusyTimeoutMs);
  writer.exec("PRAGMA wal_autocheckpoint = 0");
  writer.exec("INSERT INTO history VALUES (1, 1, 'in-the-new-log', 5)");

  {
    ConnectionPool::Lease fresh = pool.acquire();
    EXPECT_EQ(timesIn(*fresh), std::set<std::string>{"in-the-new-log"});
  }
  EXPECT_TRUE(std::filesystem::exists(path.string() + "-wal"));
  Connection reader(path.string(), kBusyTimeoutMs);
  EXPECT_EQ(timesIn(reader), std::set<std::string>{"in-the-new-log"});
}

// A write that had its connection (and perhaps waited for the lock) when
// the file was replaced lands in the old file: its caller hears that it was
// not stored, rather than an acknowledgement of a lost change.
TEST(Restore, AWriteIntoTheReplacedFileIsRefused) {
  for (const bool wal : {true, false}) {
    for (const bool transaction : {true, false}) {
      SCOPED_TRACE(std::string(wal ? "wal, " : "rollback journal, ") +
                   (transaction ? "transaction" : "autocommit"));
      TempDir dir;
      const std::filesystem::path path = dir / "data.db";
      makeFile(path, "", wal);
      Database db(Options{path.string(), kBusyTimeoutMs, 4});
      // The connection is taken, and the write begun, before the swap.
      std::optional<WriteTransaction> open;
      std::optional<Statement> insert;
      if (transaction) {
        open.emplace(db);
        open->execute("INSERT INTO history VALUES (1, 1, 'lost', 5)", {});
      } else {
        insert.emplace(db.prepare("INSERT INTO history VALUES (1, 1, 'lost', 5)"));
      }
      makeFile(dir / "new.db", "INSERT INTO history VALUES (1, 1, 'restored', 5);", wal);
      std::filesystem::rename(dir / "new.db", path);
      std::filesystem::remove(path.string() + "-wal");
      std::filesystem::remove(path.string() + "-shm");

      const std::string failure =
          testing_errorOf([&] { transaction ? open->commit() : insert->execute({}); });
      // SQLite itself refuses some writes into a moved file with a rollback
      // journal ("attempt to write a readonly database"); the store refuses the rest.
      EXPECT_TRUE(failure.find("the database file was replaced") != std::string::npos ||
                  failure.find("readonly database") != std::string::npos)
          << failure;
      open.reset();
      insert.reset();
      db.prepare("INSERT INTO history VALUES (1, 1, 'after', 5)").execute({});
      Connection reader(path.string(), kBusyTimeoutMs);
      EXPECT_EQ(timesIn(reader), (std::set<std::string>{"after", "restored"}));
    }
  }
}

TEST(Restore, OntoAMissingFileAndOfARollbackFile) {
  TempDir dir;
  makeFile(dir / "b.db", "INSERT INTO history VALUES (1, 1, 'only', 5);", false);
  const RestoreReport report = restoreDatabase(dir / "b.db", dir / "data.db", dir / "kept.db", now());
  EXPECT_TRUE(report.kept.empty());
  EXPECT_FALSE(std::filesystem::exists(dir / "kept.db"));
  EXPECT_FALSE(report.wal);
  EXPECT_FALSE(examineDatabase(dir / "data.db").wal);
  Connection reader((dir / "data.db").string(), kBusyTimeoutMs);
  EXPECT_EQ(timesIn(reader), std::set<std::string>{"only"});
}

// A rollback-journal file that a writer is changing: its pages may stand
// half-written in the file until the commit, so the check reads under the
// file's locks and waits for the writer, never around them.
TEST(Examine, WaitsForAWriterOfARollbackFileInsteadOfReadingItsHalfWrittenPages) {
  TempDir dir;
  makeFile(dir / "data.db", "", false);
  Connection writer((dir / "data.db").string(), kBusyTimeoutMs);
  // A tiny cache makes the open transaction spill its pages into the file.
  writer.exec(
      "PRAGMA cache_size = 2; BEGIN EXCLUSIVE;"
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 20000) "
      "INSERT INTO history SELECT i, 1, printf('2026-01-01T00:00:%05d', i), i FROM n;");
  std::thread committer([&writer] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    writer.exec("COMMIT;");
  });
  const FileFacts facts = examineDatabase(dir / "data.db");
  committer.join();
  EXPECT_EQ(facts.integrity, "ok");
  EXPECT_TRUE(facts.hasTallyTables);
  EXPECT_FALSE(facts.wal);
}

TEST(Examine, ReadsAFileWithoutMakingAnythingBesideIt) {
  TempDir dir;
  makeFile(dir / "data.db", "", true);
  const FileFacts facts = examineDatabase(dir / "data.db");
  EXPECT_EQ(facts.integrity, "ok");
  EXPECT_TRUE(facts.hasTallyTables);
  EXPECT_TRUE(facts.wal);
  EXPECT_EQ(facts.schemaVersion, latestSchemaVersion());
  for (const char* suffix : {"-wal", "-shm", "-journal"}) {
    EXPECT_FALSE(std::filesystem::exists((dir / "data.db").string() + suffix)) << suffix;
  }
  EXPECT_THROW(examineDatabase(dir / "missing.db"), Error);
  EXPECT_FALSE(std::filesystem::exists(dir / "missing.db")) << "a check never creates the file";
}

}  // namespace
}  // namespace tally::store
