// Concurrent autocommit writes share transactions, and each still returns
// only once committed, with its own outcome. To make the writes meet, the
// test holds the writers' turn while they queue up behind it.

#include "store/group_commit.hpp"
#include "support/store_fixture.hpp"

#include <sqlite3.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tally::store {
namespace {

using testing::errorOf;
using testing::StoreTest;

using namespace std::chrono_literals;

struct Outcome {
  std::string sql;
  std::string error;  // "" for success
};

// The parameter is the SQL that picks the journal mode, so each test runs once per mode.
class GroupCommitTest : public StoreTest, public ::testing::WithParamInterface<const char*> {
 protected:
  void SetUp() override {
    sql(std::string(GetParam()) +
        // Hand-made: a table of the store's own test, not the service's columns.
        "CREATE TABLE history(uid integer NOT NULL, n integer UNIQUE, time text CHECK (time <> 'bad'));");
  }

  // Prepares the statements, then executes each on a thread of its own, all
  // at once, while the writers' turn is held, so that they queue up and go
  // in few transactions.
  std::vector<Outcome> runTogether(Database& db, const std::vector<std::string>& statements) {
    return runTogether(db, statements, prepare(db, statements));
  }

  // Separate from running, because compiling reads the schema and can fail on a locked file. An
  // unused statement also keeps its connection, so the threads start with theirs in hand.
  static std::vector<Statement> prepare(Database& db, const std::vector<std::string>& statements) {
    std::vector<Statement> prepared;
    for (const std::string& text : statements) prepared.push_back(db.prepare(text));
    return prepared;
  }

  std::vector<Outcome> runTogether(Database& db, const std::vector<std::string>& statements,
                                   std::vector<Statement> prepared) {
    // Sized before any thread starts and never resized: each thread writes the error of its own
    // element, so no lock is needed.
    std::vector<Outcome> outcomes(statements.size());
    std::vector<std::thread> threads;
    {
      // Must end before the joins below, since the writers cannot finish while this turn is held.
      const AccessOrder::Turn held = db.pool().order().write();
      for (std::size_t i = 0; i < statements.size(); ++i) {
        outcomes[i].sql = statements[i];
        // The index is captured by value because the loop moves on; the rest is captured by
        // reference and outlives the threads, which are joined before the return.
        threads.emplace_back([&, i] { outcomes[i].error = errorOf([&] { prepared[i].execute({}); }); });
      }
      // Gives the threads time to queue up. The results expected do not depend on it: a late
      // thread merely commits in a later transaction.
      std::this_thread::sleep_for(100ms);
    }
    for (auto& thread : threads) thread.join();
    return outcomes;
  }

  std::int64_t rowsWith(int n) {
    std::int64_t found = -1;
    db_.prepare("SELECT count(*) FROM history WHERE n = ?").queryOne({n}).scan(found);
    return found;
  }
};

// For example, insert(2, "bad") gives INSERT INTO history VALUES(1, 2, 'bad').
std::string insert(int n, const std::string& time = "t", const std::string& verb = "INSERT") {
  return verb + " INTO history VALUES(1, " + std::to_string(n) + ", '" + time + "')";
}

TEST_P(GroupCommitTest, EveryWriteIsCommittedOnceAndReturnsSuccess) {
  std::vector<std::string> statements;
  for (int n = 0; n < 48; ++n) statements.push_back(insert(n));
  for (const Outcome& o : runTogether(db_, statements)) EXPECT_EQ(o.error, "") << o.sql;
  EXPECT_EQ(count("history"), 48);
  // The total alone would not show which write was lost, so each n is looked up too.
  for (int n = 0; n < 48; ++n) EXPECT_EQ(rowsWith(n), 1) << n;
}

TEST_P(GroupCommitTest, AFailingWriteFailsAloneWithItsOwnError) {
  // Put in beforehand, so that both writes of 1000 fail and the UPDATE finds its row whatever
  // order the threads run in.
  sql("INSERT INTO history VALUES(1, 1000, 't');");
  const std::vector<std::string> statements = {
      insert(1),
      insert(1000),                                // UNIQUE
      insert(2, "bad"),                            // CHECK
      "INSERT INTO history VALUES(NULL, 3, 't')",  // NOT NULL
      insert(1000, "t", "INSERT OR ROLLBACK"),     // takes the whole transaction with it
      insert(4),
      insert(5),
      "UPDATE history SET time = 'u' WHERE n = 1000",
      insert(6),
  };
  // Matches statements by index. Writes that shared a transaction with the INSERT OR ROLLBACK must
  // still succeed, though that rollback undoes what they had done.
  const std::vector<std::string> expected = {
      "",
      "UNIQUE constraint failed: history.n",
      "CHECK constraint failed: time <> 'bad'",
      "NOT NULL constraint failed: history.uid",
      "UNIQUE constraint failed: history.n",
      "",
      "",
      "",
      "",
  };
  const std::vector<Outcome> outcomes = runTogether(db_, statements);
  for (std::size_t i = 0; i < outcomes.size(); ++i) {
    SCOPED_TRACE(outcomes[i].sql);
    EXPECT_EQ(outcomes[i].error, expected[i]);
  }
  for (const int n : {1, 4, 5, 6, 1000}) EXPECT_EQ(rowsWith(n), 1) << n;
  for (const int n : {2, 3}) EXPECT_EQ(rowsWith(n), 0) << n;
  // Rows 1, 4, 5 and 6 joined the 1000 that was there.
  EXPECT_EQ(count("history"), 5);
  std::string time;
  db_.prepare("SELECT time FROM history WHERE n = 1000").queryOne({}).scan(time);
  EXPECT_EQ(time, "u");
}

TEST_P(GroupCommitTest, AFileLockedByAnotherProcessFailsTheWritesAsItWouldEachAlone) {
  Database impatient(Options{.path = path().string(), .busyTimeoutMs = 100});
  std::vector<std::string> statements;
  for (int n = 0; n < 8; ++n) statements.push_back(insert(n));
  // Done before the lock is taken, so that the executes are what meets it.
  std::vector<Statement> prepared = prepare(impatient, statements);
  // A connection outside both pools, which SQLite's file locks treat as they would another
  // process.
  Connection locker(path().string(), 0);
  locker.exec("BEGIN EXCLUSIVE");
  for (const Outcome& o : runTogether(impatient, statements, std::move(prepared))) {
    EXPECT_EQ(o.error, "database is locked") << o.sql;
  }
  locker.exec("COMMIT");
  EXPECT_EQ(count("history"), 0);
  // The same Database must write again once the lock is gone.
  impatient.prepare(insert(9)).execute({});
  EXPECT_EQ(count("history"), 1);
}

INSTANTIATE_TEST_SUITE_P(Journals, GroupCommitTest,
                         ::testing::Values("PRAGMA journal_mode=DELETE;", "PRAGMA journal_mode=WAL;"),
                         [](const auto& info) { return std::string(info.index == 0 ? "rollback" : "wal"); });

}  // namespace
}  // namespace tally::store
