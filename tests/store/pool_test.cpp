#include "support/store_fixture.hpp"

#include "store/connection.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tally::store {
namespace {

using testing::codeOf;
using testing::errorOf;
using testing::StoreTest;

TEST(ConnectionPool, KeepsAtMostMaxIdleAndReusesThem) {
  tally::testing::TempDir dir;
  ConnectionPool pool((dir / "data.db").string(), kBusyTimeoutMs, 2);
  std::vector<ConnectionPool::Lease> leases;
  for (int i = 0; i < 5; ++i) leases.push_back(pool.acquire());
  EXPECT_EQ(pool.idleCount(), 0u) << "no cap on open connections";

  const Connection* kept = &*leases[0];
  leases.clear();
  EXPECT_EQ(pool.idleCount(), 2u);

  ConnectionPool::Lease again = pool.acquire();
  EXPECT_EQ(pool.idleCount(), 1u);
  ConnectionPool::Lease other = pool.acquire();
  EXPECT_EQ(pool.idleCount(), 0u);
  EXPECT_TRUE(&*again == kept || &*other == kept);

  other = std::move(again);  // gives back what `other` held
  EXPECT_FALSE(again);
  EXPECT_EQ(pool.idleCount(), 1u);
  other.release();
  other.release();
  EXPECT_EQ(pool.idleCount(), 2u);
}

TEST(ConnectionPool, UnfitConnectionIsClosedNotKept) {
  tally::testing::TempDir dir;
  ConnectionPool pool((dir / "data.db").string(), kBusyTimeoutMs, 4);
  {
    ConnectionPool::Lease lease = pool.acquire();
    lease->noteFailure(SQLITE_BUSY);
    EXPECT_TRUE(lease->reusable());
  }
  EXPECT_EQ(pool.idleCount(), 1u);
  for (const int code : {SQLITE_CANTOPEN, SQLITE_NOTADB, SQLITE_CORRUPT, SQLITE_IOERR, SQLITE_IOERR_READ}) {
    SCOPED_TRACE(code);
    ConnectionPool::Lease lease = pool.acquire();
    lease->noteFailure(code);
    EXPECT_FALSE(lease->reusable());
    lease.release();
    EXPECT_EQ(pool.idleCount(), 0u);
    pool.acquire().release();  // back to one idle connection
  }
}

class ConcurrencyTest : public StoreTest {
 protected:
  static constexpr int kThreads = 16;
  static constexpr int kInsertsPerThread = 40;
  static constexpr std::size_t kMaxIdle = 4;

  // Sixteen writers take turns through SQLite's busy handler, which gives no
  // order; on a loaded machine one of them can wait past the usual 5 s. What
  // is under test here is the pool, so the timeout is made generous.
  ConcurrencyTest() : StoreTest(Options{.busyTimeoutMs = 60'000, .maxIdle = kMaxIdle}) {}

  // Hand-made: a table of the store's own test, not the service's columns.
  void SetUp() override { sql("PRAGMA journal_mode=WAL; CREATE TABLE history(worker integer, n integer);"); }

  // Each worker writes its rows and reads them back through all three kinds
  // of operation, while the others do the same.
  void work(int worker) {
    Statement insert = db_.prepare("INSERT INTO history VALUES(?, ?)");
    for (int n = 0; n < kInsertsPerThread; ++n) insert.execute({worker, n});
    insert.close();

    std::int64_t own = -1;
    db_.prepare("SELECT count(*) FROM history WHERE worker = ?").queryOne({worker}).scan(own);
    if (own != kInsertsPerThread) {
      throw Error(Error::Kind::other, "worker " + std::to_string(worker) + " sees " + std::to_string(own));
    }

    Rows rows = db_.query("SELECT worker, n FROM history");
    while (rows.next()) {
      std::int64_t w = 0;
      std::int64_t n = 0;
      rows.scan(w, n);
    }
    if (rows.error() != nullptr) throw *rows.error();
  }
};

TEST_F(ConcurrencyTest, ThreadsShareTheHandle) {
  std::mutex mutex;
  std::vector<std::string> failures;
  std::vector<std::thread> threads;
  for (int worker = 0; worker < kThreads; ++worker) {
    threads.emplace_back([&, worker] {
      try {
        work(worker);
      } catch (const std::exception& error) {
        const std::lock_guard lock(mutex);
        failures.emplace_back(error.what());
      }
    });
  }
  for (std::thread& thread : threads) thread.join();

  EXPECT_EQ(failures, std::vector<std::string>{});
  EXPECT_EQ(count("history"), kThreads * kInsertsPerThread);
  EXPECT_GE(db_.pool().idleCount(), 1u);
  EXPECT_LE(db_.pool().idleCount(), kMaxIdle);
}

class LockTest : public StoreTest {
 protected:
  LockTest() : StoreTest(Options{.busyTimeoutMs = 200}) {}
  // Hand-made: a table of the store's own test, not the service's columns.
  void SetUp() override { sql("CREATE TABLE history(worker integer, n integer);"); }
};

TEST_F(LockTest, WriterFailsWhileAnotherConnectionHoldsTheLockAndSucceedsAfter) {
  Statement insert = db_.prepare("INSERT INTO history VALUES(?, ?)");
  Connection locker(path().string(), 0);
  locker.exec("BEGIN EXCLUSIVE");

  EXPECT_EQ(errorOf([&] { insert.execute({1, 1}); }), "database is locked");
  EXPECT_EQ(codeOf([&] { insert.execute({1, 2}); }), SQLITE_BUSY);
  // A handle that has not read the schema yet fails already at Prepare.
  Database fresh(Options{.path = path().string(), .busyTimeoutMs = 200});
  EXPECT_EQ(errorOf([&] { fresh.prepare("SELECT * FROM history"); }), "database is locked");
  EXPECT_EQ(db_.pool().idleCount(), 1u) << "a busy connection stays fit for use";

  locker.exec("COMMIT");
  insert.execute({1, 3});
  EXPECT_EQ(count("history"), 1);
  fresh.prepare("SELECT * FROM history").close();
}

}  // namespace
}  // namespace tally::store
