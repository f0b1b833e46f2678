// A write transaction reads and writes as one step: nothing it does shows
// before its commit, nothing of it stays without one, and no other write of
// this or another process comes between its reads and its writes.

#include "store/write_transaction.hpp"

#include "base/waiting.hpp"
#include "store/connection.hpp"
#include "support/store_fixture.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <numeric>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace tally::store {
namespace {

using testing::codeOf;
using testing::errorOf;
using testing::StoreTest;

using namespace std::chrono_literals;

class WriteTransactionTest : public StoreTest, public ::testing::WithParamInterface<const char*> {
 protected:
  WriteTransactionTest() : StoreTest(Options{"", 200, 8}) {}

  void SetUp() override {
    sql(std::string(GetParam()) +
        "CREATE TABLE counter (n INTEGER NOT NULL); INSERT INTO counter VALUES (0);"
        "CREATE TABLE items (n INTEGER UNIQUE);");
  }

  static std::int64_t readCounter(WriteTransaction& transaction) {
    std::int64_t n = -1;
    transaction.forEachRow("SELECT n FROM counter", {}, [&](const CurrentRow& row) {
      const Target targets[] = {&n};
      row.scanInto(targets);
    });
    return n;
  }
};

TEST_P(WriteTransactionTest, ItsRowsShowInsideAtOnceAndOutsideAfterTheCommit) {
  WriteTransaction transaction(db_);
  transaction.execute("INSERT INTO items VALUES (?)", {1});
  transaction.execute("INSERT INTO items VALUES (?)", {2});
  std::vector<std::int64_t> seen;
  transaction.forEachRow("SELECT n FROM items WHERE n >= ? ORDER BY n", {1}, [&](const CurrentRow& row) {
    std::int64_t n = 0;
    const Target targets[] = {&n};
    row.scanInto(targets);
    seen.push_back(n);
  });
  EXPECT_EQ(seen, (std::vector<std::int64_t>{1, 2}));
  transaction.commit();
  EXPECT_EQ(count("items"), 2);
}

TEST_P(WriteTransactionTest, EndingWithoutACommitLeavesNothing) {
  { WriteTransaction(db_).execute("INSERT INTO items VALUES (1)", {}); }
  EXPECT_EQ(count("items"), 0);

  // What a row's reader throws ends the query and, uncaught, the transaction.
  EXPECT_THROW(
      {
        WriteTransaction transaction(db_);
        transaction.execute("INSERT INTO items VALUES (2)", {});
        transaction.forEachRow("SELECT n FROM items", {},
                               [](const CurrentRow&) { throw std::runtime_error("stop"); });
      },
      std::runtime_error);
  EXPECT_EQ(count("items"), 0);

  // The connections it used serve the next ones as usual.
  for (int i = 0; i < 10; ++i) {
    WriteTransaction transaction(db_);
    transaction.execute("INSERT INTO items VALUES (?)", {i});
    transaction.commit();
  }
  db_.prepare("INSERT INTO items VALUES (100)").execute({});
  EXPECT_EQ(count("items"), 11);
}

TEST_P(WriteTransactionTest, AFailedStatementKeepsTheTransactionAndItsOtherChanges) {
  WriteTransaction transaction(db_);
  transaction.execute("INSERT INTO items VALUES (1)", {});
  EXPECT_NE(errorOf([&] { transaction.execute("INSERT INTO items VALUES (1)", {}); }), "");
  EXPECT_NE(
      errorOf([&] { transaction.forEachRow("SELECT nothing FROM items", {}, [](const CurrentRow&) {}); }),
      "");
  transaction.execute("INSERT INTO items VALUES (2)", {});
  transaction.commit();
  EXPECT_EQ(count("items"), 2);
}

// Each thread reads the counter and writes it back one higher: without one
// transaction around both, two threads would write the same value.
TEST_P(WriteTransactionTest, ReadThenWriteFromManyThreadsLosesNoUpdate) {
  constexpr int kThreads = 16;
  constexpr int kRounds = 20;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int round = 0; round < kRounds; ++round) {
        try {
          WriteTransaction transaction(db_);
          const std::int64_t n = readCounter(transaction);
          transaction.execute("UPDATE counter SET n = ?", {n + 1});
          transaction.commit();
        } catch (const Error&) {
          ++failures;
        }
      }
    });
  }
  // Plain autocommit writes from elsewhere go between transactions, never into one.
  std::thread plain([&] {
    for (int i = 0; i < 50; ++i) db_.prepare("INSERT INTO items VALUES (?)").execute({i});
  });
  for (std::thread& thread : threads) thread.join();
  plain.join();
  EXPECT_EQ(failures.load(), 0);
  std::int64_t n = -1;
  db_.prepare("SELECT n FROM counter").queryOne({}).scan(n);
  EXPECT_EQ(n, kThreads * kRounds);
  EXPECT_EQ(count("items"), 50);
}

TEST_P(WriteTransactionTest, AWriterOfAnotherProcessHoldsOffTheBeginUntilTheBusyTimeout) {
  Connection other(path().string(), store::kBusyTimeoutMs);
  other.exec("BEGIN IMMEDIATE; INSERT INTO items VALUES (7);");
  EXPECT_EQ(codeOf([&] { WriteTransaction transaction(db_); }), SQLITE_BUSY);
  other.exec("COMMIT;");
  WriteTransaction transaction(db_);
  EXPECT_EQ(readCounter(transaction), 0);
  transaction.commit();
  EXPECT_EQ(count("items"), 1);
}

TEST_P(WriteTransactionTest, AThreadThatMustNotWaitBeginsNone) {
  {
    const base::NoWaiting noWaiting;
    EXPECT_THROW(WriteTransaction transaction(db_), base::WouldWait);
  }
  WriteTransaction transaction(db_);
  transaction.commit();
}

// Writes that share one transaction (writeTogether), each a savepoint of
// it. How each write of one run behaves.
enum class Ending { kept, refused, failed };

// What the group's writes came to: the error each threw ("" for none) and
// the counter each saw after adding one to it (0 when it did not get there).
struct Together {
  std::vector<std::string> errors;
  std::vector<std::int64_t> seen;
};

// Runs one write per entry of `endings` on a thread of its own, all while the
// writers' turn is held: the first alone, as a plug whose thread commits
// first, then the rest, which queue behind it and go in one transaction. Each
// write adds one to the counter and inserts its index into `items`; a kept
// write commits, a refused one ends without commit, a failed one inserts
// its index twice (UNIQUE) after its changes.
Together writeTogetherFromThreads(Database& db, const std::vector<Ending>& endings) {
  Together outcome{std::vector<std::string>(endings.size()), std::vector<std::int64_t>(endings.size())};
  std::vector<std::thread> threads;
  const auto start = [&](std::size_t i) {
    threads.emplace_back([&, i] {
      outcome.errors[i] = errorOf([&] {
        writeTogether(db, [&, i](WriteTransaction& transaction) {
          transaction.execute("UPDATE counter SET n = n + 1", {});
          outcome.seen[i] = *firstInteger(transaction, "SELECT n FROM counter", {});
          transaction.execute("INSERT INTO items VALUES (?)", {static_cast<std::int64_t>(i)});
          if (endings[i] == Ending::failed) {
            transaction.execute("INSERT INTO items VALUES (?)", {static_cast<std::int64_t>(i)});
          }
          if (endings[i] == Ending::kept) transaction.commit();
        });
      });
    });
  };
  {
    const AccessOrder::Turn held = db.pool().order().write();
    start(0);
    std::this_thread::sleep_for(100ms);
    for (std::size_t i = 1; i < endings.size(); ++i) start(i);
    std::this_thread::sleep_for(100ms);
  }
  for (std::thread& thread : threads) thread.join();
  return outcome;
}

TEST_P(WriteTransactionTest, WritesTogetherEachSeeTheOnesBeforeAndARefusalOrFailureUndoesItsOwnOnly) {
  std::vector<Ending> endings(24, Ending::kept);
  for (const std::size_t i : {3, 9, 10, 17}) endings[i] = Ending::refused;
  for (const std::size_t i : {5, 11, 23}) endings[i] = Ending::failed;
  const Together outcome = writeTogetherFromThreads(db_, endings);

  std::vector<std::int64_t> keptSeen;
  for (std::size_t i = 0; i < endings.size(); ++i) {
    SCOPED_TRACE(i);
    std::int64_t rows = -1;
    db_.prepare("SELECT count(*) FROM items WHERE n = ?").queryOne({static_cast<std::int64_t>(i)}).scan(rows);
    EXPECT_EQ(outcome.errors[i], endings[i] == Ending::failed ? "UNIQUE constraint failed: items.n" : "");
    EXPECT_EQ(rows, endings[i] == Ending::kept ? 1 : 0);
    if (endings[i] == Ending::kept) keptSeen.push_back(outcome.seen[i]);
  }
  // Each kept write saw exactly the kept writes before it: the counters they
  // saw are 1, 2, ... in some order, and the counter is their number.
  std::sort(keptSeen.begin(), keptSeen.end());
  std::vector<std::int64_t> expected(keptSeen.size());
  std::iota(expected.begin(), expected.end(), 1);
  EXPECT_EQ(keptSeen, expected);
  WriteTransaction after(db_);
  EXPECT_EQ(readCounter(after), static_cast<std::int64_t>(keptSeen.size()));
}

TEST_P(WriteTransactionTest, ACommitThatFailsFailsEveryWriteOfTheGroupEvenARefusedOne) {
  if (std::string(GetParam()).find("WAL") != std::string::npos) {
    GTEST_SKIP() << "a reader never holds back the commit of a WAL file";
  }
  // Another process's reader holds its lock on the file: a transaction may
  // begin and write, but not commit within the busy timeout.
  Connection reader(path().string(), 0);
  reader.exec("BEGIN; SELECT count(*) FROM items;");
  std::vector<Ending> endings(12, Ending::kept);
  for (const std::size_t i : {2, 6, 11}) endings[i] = Ending::refused;
  const Together outcome = writeTogetherFromThreads(db_, endings);
  reader.exec("COMMIT");

  for (std::size_t i = 0; i < endings.size(); ++i) {
    EXPECT_EQ(outcome.errors[i], "database is locked") << i;
  }
  EXPECT_EQ(count("items"), 0);
  WriteTransaction after(db_);
  EXPECT_EQ(readCounter(after), 0);
}

TEST_P(WriteTransactionTest, WritesThatChangeNothingAreHeldUpByNoReaderOfAnotherProcess) {
  if (std::string(GetParam()).find("WAL") != std::string::npos) {
    GTEST_SKIP() << "a reader never holds back the commit of a WAL file";
  }
  Connection reader(path().string(), 0);
  reader.exec("BEGIN; SELECT count(*) FROM items;");
  std::int64_t seen = -1;
  EXPECT_EQ(errorOf([&] { writeTogether(db_, [&](WriteTransaction& t) { seen = readCounter(t); }); }), "");
  EXPECT_EQ(seen, 0);
  EXPECT_EQ(errorOf([&] {
              writeTogether(db_, [](WriteTransaction& t) {
                t.execute("INSERT INTO items VALUES (1)", {});
                t.commit();
              });
            }),
            "database is locked");
  reader.exec("COMMIT");
  EXPECT_EQ(count("items"), 0);
}

INSTANTIATE_TEST_SUITE_P(Journals, WriteTransactionTest,
                         ::testing::Values("PRAGMA journal_mode=DELETE;", "PRAGMA journal_mode=WAL;"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                           return std::string(info.index == 0 ? "Rollback" : "Wal");
                         });

}  // namespace
}  // namespace tally::store
