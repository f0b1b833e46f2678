// The database handle when its file is swapped under it, and when many
// threads write at once: every operation must reach the file now at the
// path, and a write that returns must be in the file.

#include "support/reliability.hpp"

#include "store/database.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace tally::testing {
namespace {

namespace fs = std::filesystem;

std::string firstName(store::Database& db) {
  store::Statement statement = db.prepare("SELECT name FROM things");
  std::string name;
  statement.queryOne({}).scan(name);
  return name;
}

TEST(StoreFileSwap, AFileReplacedOrRemovedIsNeverReadThroughAnOldConnection) {
  TempDir dir;
  const fs::path file = dir / "data.db";
  const fs::path other = dir / "restored.db";
  runSql(file, "CREATE TABLE things (name TEXT); INSERT INTO things VALUES ('old');");
  runSql(other, "CREATE TABLE things (name TEXT); INSERT INTO things VALUES ('restored');");
  store::Database db(store::Options{file.string(), store::kBusyTimeoutMs, 4});
  ASSERT_EQ(firstName(db), "old");

  // A backup put in place of the file.
  fs::rename(other, file);
  EXPECT_EQ(firstName(db), "restored");

  // The file gone: an operation fails rather than read the deleted file.
  fs::remove(file);
  EXPECT_THROW(firstName(db), store::Error);
  runSql(file, "CREATE TABLE things (name TEXT); INSERT INTO things VALUES ('new');");
  EXPECT_EQ(firstName(db), "new");
}

// Writes that run at the same time may share a transaction; none may return
// before that transaction is committed, since its caller answers 200 then.
TEST(StoreConcurrentWrites, AWriteThatReturnedIsInTheFileForEveryoneElse) {
  TempDir dir;
  const fs::path file = dir / "data.db";
  runSql(file, "PRAGMA journal_mode=WAL; CREATE TABLE marks (writer INTEGER, n INTEGER);");
  store::Database db(store::Options{file.string(), store::kBusyTimeoutMs, 16});
  std::atomic<int> missing{0};
  std::atomic<int> failed{0};
  std::vector<std::thread> writers;
  for (int w = 0; w < 16; ++w) {
    writers.emplace_back([&, w] {
      // A handle of its own, as another process would read the file.
      store::Database reader(store::Options{file.string(), store::kBusyTimeoutMs, 1});
      for (int n = 0; n < 50; ++n) {
        try {
          db.prepare("INSERT INTO marks VALUES (?, ?)").execute({std::int64_t{w}, std::int64_t{n}});
        } catch (const store::Error&) {
          ++failed;
          continue;
        }
        std::int64_t seen = 0;
        reader.prepare("SELECT count(*) FROM marks WHERE writer = ? AND n = ?")
            .queryOne({std::int64_t{w}, std::int64_t{n}})
            .scan(seen);
        missing += seen != 1;
      }
    });
  }
  for (std::thread& t : writers) t.join();
  EXPECT_EQ(failed.load(), 0);
  EXPECT_EQ(missing.load(), 0) << "writes returned before they were committed";
  EXPECT_EQ(countRows(file, "SELECT count(*) FROM marks"), 16 * 50);
}

}  // namespace
}  // namespace tally::testing
