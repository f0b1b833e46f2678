// A table's change count moves after every committed write of the process
// that touched the table, whichever way the write went, and for every table
// once another connection was seen to commit; a read, or a write of another
// table, leaves it where it was.

#include "store/table_changes.hpp"

#include "store/write_transaction.hpp"
#include "support/store_fixture.hpp"

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace tally::store {
namespace {

using testing::StoreTest;

class TableChangesTest : public StoreTest, public ::testing::WithParamInterface<const char*> {
 protected:
  void SetUp() override {
    sql(std::string(GetParam()) +
        // Hand-made: tables of the store's own test, not the service's columns.
        "CREATE TABLE marks (n INTEGER UNIQUE);"
        "CREATE TABLE other (n INTEGER);"
        "CREATE TABLE mark_totals (total INTEGER NOT NULL);"
        "INSERT INTO mark_totals VALUES (0);"
        "CREATE TRIGGER marks_total AFTER INSERT ON marks"
        " BEGIN UPDATE mark_totals SET total = total + 1; END;");
  }

  TableChanges& changes() { return db_.pool().changes(); }

  struct Counts {
    TableChanges::Count marks, other, totals;
  };
  Counts counts() {
    return {changes().count("marks"), changes().count("other"), changes().count("mark_totals")};
  }
};

TEST_P(TableChangesTest, AWriteAloneMovesItsTablesOnlyOnceCommitted) {
  const Counts before = counts();
  db_.prepare("INSERT INTO marks VALUES (?)").execute({1});
  const Counts after = counts();
  EXPECT_GT(after.marks, before.marks);
  EXPECT_GT(after.totals, before.totals) << "the trigger's table";
  EXPECT_EQ(after.other, before.other);
}

TEST_P(TableChangesTest, ATransactionMovesItsTablesAtItsCommit) {
  const Counts before = counts();
  WriteTransaction transaction(db_);
  transaction.execute("INSERT INTO other VALUES (?)", {1});
  transaction.execute("INSERT INTO marks VALUES (?)", {1});
  EXPECT_EQ(counts().marks, before.marks) << "moved before the commit";
  transaction.commit();
  const Counts after = counts();
  EXPECT_GT(after.marks, before.marks);
  EXPECT_GT(after.other, before.other);
  EXPECT_GT(after.totals, before.totals);
}

TEST_P(TableChangesTest, EachOfWritesFromManyThreadsAtOnceReturnsWithItsTableMoved) {
  // Held while the writers queue, so that most share a transaction of the
  // group commit; a write that goes alone must show the same.
  const TableChanges::Count otherBefore = changes().count("other");
  std::vector<Statement> statements;
  for (int n = 0; n < 16; ++n) statements.push_back(db_.prepare("INSERT INTO marks VALUES (?)"));
  std::vector<int> moved(statements.size(), 0);
  std::vector<std::thread> threads;
  {
    const AccessOrder::Turn held = db_.pool().order().write();
    for (std::size_t i = 0; i < statements.size(); ++i) {
      threads.emplace_back([&, i] {
        const TableChanges::Count before = changes().count("marks");
        statements[i].execute({static_cast<int>(i)});
        moved[i] = changes().count("marks") > before ? 1 : 0;
      });
    }
  }
  for (std::thread& thread : threads) thread.join();
  for (std::size_t i = 0; i < moved.size(); ++i) EXPECT_EQ(moved[i], 1) << "write " << i;
  EXPECT_EQ(changes().count("other"), otherBefore);
  EXPECT_EQ(count("marks"), 16);
}

TEST_P(TableChangesTest, AReadMovesNothing) {
  const Counts before = counts();
  EXPECT_EQ(count("marks"), 0);
  const Counts after = counts();
  EXPECT_EQ(after.marks, before.marks);
  EXPECT_EQ(after.totals, before.totals);
}

TEST_P(TableChangesTest, AnotherConnectionsCommitIsSeenAtTheNextLook) {
  changes().checkForeignWrites();  // the first look moves everything: nothing was seen before it
  const Counts before = counts();
  changes().checkForeignWrites();
  EXPECT_EQ(counts().marks, before.marks) << "nothing was written between the looks";

  sql("INSERT INTO other VALUES (1);");
  EXPECT_EQ(counts().other, before.other) << "not seen before a look";
  changes().checkForeignWrites();
  const Counts after = counts();
  EXPECT_GT(after.other, before.other);
  EXPECT_GT(after.marks, before.marks) << "whose tables is not known, so every table moves";
}

TEST_P(TableChangesTest, ABatchSeesAnotherConnectionsWriteAndAFileReplaced) {
  // Each batch after the pause between two looks.
  const auto look = [this] {
    std::this_thread::sleep_for(2 * TableChanges::kLookEvery);
    changes().lookAtBatch();
  };
  look();
  const Counts before = counts();
  look();
  EXPECT_EQ(counts().marks, before.marks) << "nothing was written between the batches";

  // Another process's write, as tally-admin or the sqlite3 shell makes it.
  Connection other(path().string(), 1000);
  other.exec("INSERT INTO other VALUES (1);");
  look();
  const Counts written = counts();
  EXPECT_GT(written.marks, before.marks);
  look();
  EXPECT_EQ(counts().marks, written.marks);

  // A restore puts another file at the path.
  std::filesystem::copy_file(path(), path().string() + ".copy");
  std::filesystem::rename(path().string() + ".copy", path());
  look();
  const Counts replaced = counts();
  EXPECT_GT(replaced.marks, written.marks);
  look();
  EXPECT_EQ(counts().marks, replaced.marks) << "the new file is watched from then on";

  // Another process holds the file against readers (a rollback journal's
  // exclusive lock; a WAL file lets them read on): what it commits may not be
  // seen, so each batch counts the file as changed until it lets go.
  Counts locked = replaced;
  if (std::string(GetParam()).find("DELETE") != std::string::npos) {
    Connection holder(path().string(), 1000);
    holder.exec("BEGIN EXCLUSIVE;");
    look();
    locked = counts();
    EXPECT_GT(locked.marks, replaced.marks);
    holder.exec("COMMIT;");
  }

  std::filesystem::remove(path());
  look();
  EXPECT_GT(counts().marks, locked.marks) << "no file";
}

TEST_P(TableChangesTest, AWriteOfThisProcessMovesOnlyItsTablesAtTheNextBatchOnARollbackJournal) {
  const auto look = [this] {
    std::this_thread::sleep_for(2 * TableChanges::kLookEvery);
    changes().lookAtBatch();
  };
  look();
  look();
  const Counts before = counts();
  db_.prepare("INSERT INTO marks VALUES (?)").execute({1});
  {
    WriteTransaction transaction(db_);
    transaction.execute("INSERT INTO marks VALUES (?)", {2});
    transaction.commit();
  }
  {
    // Rolled back: the file keeps its counter, and so must this process's count.
    WriteTransaction transaction(db_);
    transaction.execute("INSERT INTO marks VALUES (?)", {3});
  }
  look();
  const Counts after = counts();
  const bool rollback = std::string(GetParam()).find("DELETE") != std::string::npos;
  // A WAL file's counter does not follow its commits: every table moves.
  EXPECT_EQ(after.other == before.other, rollback) << "a table no write touched";

  // Another connection's write among this process's is still seen.
  db_.prepare("INSERT INTO marks VALUES (?)").execute({4});
  Connection other(path().string(), 1000);
  other.exec("INSERT INTO marks VALUES (5);");
  look();
  EXPECT_GT(counts().other, after.other);
}

INSTANTIATE_TEST_SUITE_P(Journals, TableChangesTest,
                         ::testing::Values("PRAGMA journal_mode=DELETE;", "PRAGMA journal_mode=WAL;"),
                         [](const auto& info) { return std::string(info.index == 0 ? "rollback" : "wal"); });

}  // namespace
}  // namespace tally::store
