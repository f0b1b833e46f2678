// A write transaction reads and writes as one step: nothing it does shows
// before its commit, nothing of it stays without one, and no other write of
// this or another process comes between its reads and its writes.

#include "store/write_transaction.hpp"

#include "base/waiting.hpp"
#include "store/connection.hpp"
#include "support/store_fixture.hpp"

#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <cstdint>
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

INSTANTIATE_TEST_SUITE_P(Journals, WriteTransactionTest,
                         ::testing::Values("PRAGMA journal_mode=DELETE;", "PRAGMA journal_mode=WAL;"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                           return std::string(info.index == 0 ? "Rollback" : "Wal");
                         });

}  // namespace
}  // namespace tally::store
