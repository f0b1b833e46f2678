// Many clients writing and reading at once: the service orders its own
// database work, so on a rollback-journal file no write fails for a lock held
// inside the process, and writes that share a transaction are answered 200
// only once committed, so that every acknowledged row survives a kill -9.

#include "support/http_client.hpp"
#include "support/server_process.hpp"
#include "support/test_support.hpp"

#include "store/database.hpp"

#include <gtest/gtest.h>

#include <csignal>

#include <atomic>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace tally::testing {
namespace {

using namespace std::chrono_literals;
using Headers = std::vector<std::pair<std::string, std::string>>;

// Goes into the login's JSON unescaped and to tally-admin as a line of input, so it must hold no
// quote, backslash or newline.
constexpr const char* kPassword = "a password for the load";

// Runs each test once for every journal mode given at the end of the file, since SQLite locks and
// recovers differently in the two.
class WriteOrder : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    makeWorkdir(dir_.path(), true);
    // Set before the server starts. WAL mode is recorded in the file itself, so connections opened
    // later find it in force.
    runSql(database(), std::string("PRAGMA journal_mode=") + GetParam() + ";");
    ASSERT_EQ(
        runAdmin(dir_.path(), {"user", "add", "loader", "--role", "admin"}, std::string(kPassword) + "\n")
            .status,
        0);
    server_ = std::make_unique<ServerProcess>(dir_.path());
    const HttpReply in = request(port(), "POST", "/login",
                                 std::string(R"({"name":"loader","password":")") + kPassword + "\"}");
    ASSERT_EQ(in.status, 200);
    const std::string cookie = in.header("Set-Cookie");
    // Keeps the name=value pair and drops the attributes: "a=b; Path=/" becomes "a=b". With no
    // semicolon, find gives npos and the whole text is kept.
    session_ = {{"Cookie", cookie.substr(0, cookie.find(';'))}};
  }

  int port() const { return server_->port(); }
  std::filesystem::path database() const { return dir_ / "database/data.db"; }

  // POSTs a completion whose time is `marker` (a markerTime); gives the
  // status, 0 when no reply came.
  int complete(const std::string& marker) {
    // Called from plain threads, where an exception that got out would end the whole test program;
    // a kill under load makes such failures certain to be expected.
    try {
      return request(port(), "POST", "/completeTask",
                     R"({"uid": 1, "tid": 2, "time": ")" + marker + R"(", "pointsGained": 5})", session_)
          .status;
    } catch (const std::exception&) {
      return 0;
    }
  }

  // A multiset keeps duplicates, so a row stored twice shows. The file is opened directly, without
  // the server, and so can be read after a kill, when SQLite first recovers what the journal left.
  std::multiset<std::string> storedMarkers() {
    store::Database db(store::Options{.path = database().string()});
    store::Rows rows = db.query("SELECT time FROM history");
    std::multiset<std::string> markers;
    while (rows.next()) {
      std::string time;
      rows.scan(time);
      markers.insert(time);
    }
    return markers;
  }

  TempDir dir_;
  std::unique_ptr<ServerProcess> server_;
  Headers session_;
};

TEST_P(WriteOrder, ConcurrentWritesAndReadsAreAll200) {
  constexpr int kWriters = 16;
  constexpr int kWritesEach = 25;
  constexpr int kReaders = 8;
  // Keeps the readers going until the last writer is done, so that reads overlap the writes
  // throughout.
  std::atomic<int> writersLeft{kWriters};
  std::mutex mutex;
  std::vector<std::string> failures;
  std::vector<std::thread> threads;
  for (int t = 0; t < kWriters + kReaders; ++t) {
    threads.emplace_back([&, t] {
      std::vector<std::string> mine;
      if (t < kWriters) {
        for (int n = 0; n < kWritesEach; ++n) {
          // Numbers the markers without overlap: writer 3 at n = 4 gives 3 * 25 + 4 = 79, and the
          // 16 writers cover 0 to 399.
          const std::string marker = markerTime(0, t * kWritesEach + n);
          if (const int status = complete(marker); status != 200)
            mine.push_back(marker + ": " + std::to_string(status));
        }
        --writersLeft;
      } else {
        while (writersLeft > 0) {
          const int status = request(port(), "GET", "/getTasks").status;
          if (status != 200) mine.push_back("GET /getTasks: " + std::to_string(status));
        }
      }
      // Failures are gathered per thread and merged once at the end, so the lock does not hold
      // back the load.
      const std::lock_guard lock(mutex);
      failures.insert(failures.end(), mine.begin(), mine.end());
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failures, std::vector<std::string>{});
  const std::multiset<std::string> stored = storedMarkers();
  // 16 * 25 = 400 rows, which also relies on the history being empty at the start.
  EXPECT_EQ(stored.size(), static_cast<std::size_t>(kWriters * kWritesEach));
  EXPECT_EQ(std::set<std::string>(stored.begin(), stored.end()).size(), stored.size())
      << "a row was stored twice";
}

TEST_P(WriteOrder, EveryAcknowledgedWriteSurvivesAKill) {
  constexpr int kWriters = 24;
  constexpr int kAcknowledgedBeforeTheKill = 400;
  std::atomic<int> acknowledged{0};
  std::atomic<bool> killed{false};
  std::mutex mutex;
  std::vector<std::string> confirmed;
  std::vector<std::thread> threads;
  for (int t = 0; t < kWriters; ++t) {
    threads.emplace_back([&, t] {
      for (int n = 0; !killed && n < 10'000; ++n) {
        // The bound on n keeps the threads' ranges apart: thread 2 has 20000 to 29999, thread 3
        // starts at 30000.
        const std::string marker = markerTime(1, t * 10'000 + n);
        if (complete(marker) != 200) continue;
        // Counted just before the marker is listed, so the kill may fall between the two; the list
        // is read after the joins, when it has caught up.
        ++acknowledged;
        const std::lock_guard lock(mutex);
        confirmed.push_back(marker);
      }
    });
  }
  // Gives up after 60,000 sleeps of at least 1 ms, about a minute or more; the check on the size
  // of the list then fails instead of the test hanging.
  for (int i = 0; i < 60'000 && acknowledged < kAcknowledgedBeforeTheKill; ++i)
    std::this_thread::sleep_for(1ms);
  // The kill comes before the flag so that it strikes while the clients are still writing. The
  // flag then spares them the rest of their 10,000 tries against a dead server.
  server_->kill(SIGKILL);
  killed = true;
  for (auto& thread : threads) thread.join();

  const std::multiset<std::string> stored = storedMarkers();
  std::vector<std::string> lost;
  for (const std::string& marker : confirmed) {
    // Catches both a lost row and a doubled one. Rows without an acknowledgement are left alone,
    // as a commit may precede a reply that never came.
    if (stored.count(marker) != 1) lost.push_back(marker);
  }
  EXPECT_GE(confirmed.size(), static_cast<std::size_t>(kAcknowledgedBeforeTheKill));
  EXPECT_EQ(lost, std::vector<std::string>{}) << "acknowledged but not stored exactly once";
}

// The last argument names the runs after their journal mode; GoogleTest allows just letters,
// digits and underscores there, which both values meet.
INSTANTIATE_TEST_SUITE_P(Journals, WriteOrder, ::testing::Values("DELETE", "WAL"),
                         [](const auto& info) { return std::string(info.param); });

}  // namespace
}  // namespace tally::testing
