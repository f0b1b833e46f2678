// The process orders its own readers and writers, so that none of them needs
// SQLite's busy handler; the tests turn that handler off (a busy timeout of
// 0) so that any collision inside the process would fail at once. In a WAL
// file a reader that catches the shared index header halfway through a
// commit takes the write lock for a moment to read it again, and a writer
// arriving just then is busy however the process orders them: those files
// get a timeout just long enough for that moment.

#include "store/access_order.hpp"
#include "base/waiting.hpp"
#include "store/connection.hpp"
#include "support/store_fixture.hpp"

#include <sqlite3.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tally::store {
namespace {

using testing::codeOf;
using testing::StoreTest;

struct JournalCase {
  const char* name;
  const char* pragma;
  Journal journal;
  int busyTimeoutMs;
};

class OrderTest : public StoreTest, public ::testing::WithParamInterface<JournalCase> {
 protected:
  static constexpr int kWriters = 12;
  static constexpr int kReaders = 6;
  static constexpr int kInsertsPerWriter = 30;

  OrderTest() : StoreTest(Options{.busyTimeoutMs = GetParam().busyTimeoutMs}) {}

  void SetUp() override {
    // Hand-made: a table of the store's own test, not the service's columns.
    sql(std::string(GetParam().pragma) + "CREATE TABLE history(worker integer, n integer);" +
        "INSERT INTO history VALUES(-1, 0), (-1, 1), (-1, 2);");
  }

  // Runs `work` on `threads` threads and gives the failure texts.
  template <class Work>
  std::vector<std::string> onThreads(int threads, Work work) {
    std::mutex mutex;
    std::vector<std::string> failures;
    std::vector<std::thread> running;
    for (int t = 0; t < threads; ++t) {
      running.emplace_back([&, t] {
        try {
          work(t);
        } catch (const std::exception& e) {
          const std::lock_guard lock(mutex);
          failures.emplace_back(e.what());
        }
      });
    }
    for (auto& thread : running) thread.join();
    return failures;
  }
};

TEST_P(OrderTest, ConcurrentWritersAndReadersNeverMeetInSqlite) {
  // The first connection to a WAL file sets up its shared index, which the
  // connections opened at the same moment would have to wait for: once per
  // file, long before any request of a running service.
  ASSERT_EQ(count("history"), 3);
  std::atomic<int> writersLeft{kWriters};
  const auto failures = onThreads(kWriters + kReaders, [&](int t) {
    if (t < kWriters) {
      struct Done {
        std::atomic<int>& left;
        ~Done() { --left; }
      } done{writersLeft};
      Statement insert = db_.prepare("INSERT INTO history VALUES(?, ?)");
      for (int n = 0; n < kInsertsPerWriter; ++n) insert.execute({t, n});
      return;
    }
    while (writersLeft > 0) {
      Rows rows = db_.query("SELECT * FROM history");
      std::int64_t seen = 0;
      while (rows.next()) ++seen;
      if (rows.error() != nullptr) throw *rows.error();
      if (seen < 3) throw Error(Error::Kind::other, "a reader saw " + std::to_string(seen) + " rows");
    }
  });
  EXPECT_EQ(failures, std::vector<std::string>{});
  EXPECT_EQ(count("history"), 3 + kWriters * kInsertsPerWriter);
}

TEST_P(OrderTest, TheJournalIsReadFromTheFile) {
  Connection connection(path().string(), 0);
  EXPECT_EQ(connection.journal(), GetParam().journal);
}

INSTANTIATE_TEST_SUITE_P(Journals, OrderTest,
                         ::testing::Values(JournalCase{"rollback", "PRAGMA journal_mode=DELETE;",
                                                       Journal::rollback, 0},
                                           JournalCase{"wal", "PRAGMA journal_mode=WAL;", Journal::wal, 100}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(AccessOrder, ATurnNestedInsideAnotherOfTheSameThreadIsEmpty) {
  AccessOrder order;
  const AccessOrder::Turn outer = order.read(Journal::rollback);
  EXPECT_EQ(outer.kind(), AccessOrder::Kind::shared);
  EXPECT_TRUE(order.heldHere());
  // Waiting for itself would never end.
  EXPECT_EQ(order.write().kind(), AccessOrder::Kind::none);
  EXPECT_EQ(order.read(Journal::rollback).kind(), AccessOrder::Kind::none);
  std::thread([&] { EXPECT_FALSE(order.heldHere()); }).join();
}

TEST(AccessOrder, ReadersOfAWalFileTakeNoTurn) {
  AccessOrder order;
  const AccessOrder::Turn writing = order.write();
  std::thread([&] { EXPECT_EQ(order.read(Journal::wal).kind(), AccessOrder::Kind::none); }).join();
}

TEST(AccessOrder, AThreadThatMustNotWaitIsToldInsteadOfWaiting) {
  AccessOrder order;
  const AccessOrder::Turn reading = order.read(Journal::rollback);
  std::thread([&] {
    const base::NoWaiting noWaiting;
    EXPECT_THROW(order.write(), base::WouldWait);
    // Another reader is no wait.
    EXPECT_EQ(order.read(Journal::rollback).kind(), AccessOrder::Kind::shared);
  }).join();
}

TEST(AccessOrder, AWriterGetsItsTurnWhileReadersKeepComing) {
  AccessOrder order;
  std::atomic<bool> written{false};
  std::vector<std::thread> readers;
  for (int r = 0; r < 4; ++r) {
    readers.emplace_back([&] {
      while (!written) {
        const AccessOrder::Turn turn = order.read(Journal::rollback);
        std::this_thread::yield();
      }
    });
  }
  EXPECT_EQ(order.write().kind(), AccessOrder::Kind::exclusive);
  written = true;
  for (auto& reader : readers) reader.join();
}

class NestedTest : public StoreTest {
 protected:
  NestedTest() : StoreTest(Options{.busyTimeoutMs = 100}) {}
  void SetUp() override {
    // Hand-made: a table of the store's own test, not the service's columns.
    sql("PRAGMA journal_mode=DELETE; CREATE TABLE history(worker integer, n integer);"
        "INSERT INTO history VALUES(1, 1), (1, 2);");
  }
};

// A write inside an open cursor of the same thread cannot wait for the cursor
// to end: it meets SQLite's lock as it always did, and fails after the busy
// timeout instead of waiting for ever.
TEST_F(NestedTest, AWriteInsideAnOpenCursorFailsAsBeforeAndDoesNotHang) {
  Rows rows = db_.query("SELECT * FROM history");
  ASSERT_TRUE(rows.next());
  EXPECT_EQ(codeOf([&] { db_.prepare("INSERT INTO history VALUES(2, 1)").execute({}); }), SQLITE_BUSY);
  rows.close();
  db_.prepare("INSERT INTO history VALUES(2, 2)").execute({});
  EXPECT_EQ(count("history"), 3);
}

class NoWaitingTest : public StoreTest {
 protected:
  void SetUp() override {
    // Hand-made: a table of the store's own test, not the service's columns.
    sql("PRAGMA journal_mode=DELETE; CREATE TABLE history(worker integer, n integer);");
  }

  void fill(int rows) {
    sql("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " + std::to_string(rows) +
        ") INSERT INTO history SELECT 1, i FROM n;");
  }

  std::int64_t readAll() {
    Rows rows = db_.query("SELECT * FROM history");
    std::int64_t seen = 0;
    while (rows.next()) ++seen;
    return seen;
  }
};

TEST_F(NoWaitingTest, AWriteIsRefusedBeforeItChangesAnything) {
  Statement insert = db_.prepare("INSERT INTO history VALUES(1, 1)");
  {
    const base::NoWaiting noWaiting;
    EXPECT_THROW(insert.execute({}), base::WouldWait);
  }
  EXPECT_EQ(count("history"), 0);
  insert.execute({});
  EXPECT_EQ(count("history"), 1);
}

TEST_F(NoWaitingTest, ALockOfAnotherProcessIsReportedInsteadOfWaitedFor) {
  fill(3);
  EXPECT_EQ(readAll(), 3) << "the connection is open and has read the schema";
  Connection locker(path().string(), 0);
  locker.exec("BEGIN EXCLUSIVE");
  {
    const base::NoWaiting noWaiting;
    EXPECT_THROW(readAll(), base::WouldWait);
  }
  locker.exec("COMMIT");
  // The busy timeout is back for threads that may wait.
  Connection again(path().string(), 0);
  again.exec("BEGIN EXCLUSIVE");
  std::thread release([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    again.exec("COMMIT");
  });
  EXPECT_EQ(readAll(), 3);
  release.join();
}

TEST_F(NoWaitingTest, AResultBeyondTheBudgetIsLeftToAThreadThatMayWait) {
  fill(static_cast<int>(base::kRowsWithoutWaiting));
  {
    const base::NoWaiting noWaiting;
    EXPECT_EQ(readAll(), base::kRowsWithoutWaiting);
  }
  sql("INSERT INTO history VALUES(2, 2);");
  {
    const base::NoWaiting noWaiting;
    EXPECT_THROW(readAll(), base::WouldWait);
  }
  EXPECT_EQ(readAll(), base::kRowsWithoutWaiting + 1);
  EXPECT_EQ(db_.pool().idleCount(), 1u) << "the refused cursor gave its connection back";
}

}  // namespace
}  // namespace tally::store
