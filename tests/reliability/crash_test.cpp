// The service killed with SIGKILL at random moments while clients post
// completions: after each restart the file must be intact, hold every
// completion that was acknowledged with a 200, and the balance read from
// the kept totals must be what the rows add up to.

#include "support/reliability.hpp"

#include "support/history_totals.hpp"
#include "support/http_client.hpp"
#include "support/test_support.hpp"

#include "store/database.hpp"

#include <gtest/gtest.h>

#include <signal.h>

#include <atomic>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace tally::testing {
namespace {

using namespace std::chrono_literals;

constexpr int kRounds = 20;
constexpr int kClients = 6;

// Posts completions with a time text of its own each (markerTime(group,
// first + n)), until a request fails (the server is gone); notes the texts
// answered with 200.
void postUntilKilled(int port, const std::string& cookie, int group, long long first, std::mutex& mutex,
                     std::vector<std::string>& acknowledged) {
  const std::vector<std::pair<std::string, std::string>> headers{{"Cookie", cookie}};
  for (long long n = first;; ++n) {
    const std::string time = markerTime(group, n);
    try {
      const HttpReply reply = request(port, "POST", "/completeTask",
                                      R"({"uid":)" + std::to_string(RunningService::kTesterUid) +
                                          R"(,"tid":2,"time":")" + time + R"(","pointsGained":3})",
                                      headers);
      if (reply.status != 200) continue;
    } catch (const std::exception&) {
      return;
    }
    const std::lock_guard lock(mutex);
    acknowledged.push_back(time);
  }
}

std::string integrity(const std::filesystem::path& file) {
  store::Database db(store::Options{file.string(), store::kBusyTimeoutMs, 1});
  store::Statement statement = db.prepare("PRAGMA integrity_check");
  std::string result;
  statement.queryOne({}).scan(result);
  return result;
}

std::set<std::string> storedTimes(const std::filesystem::path& file) {
  store::Database db(store::Options{file.string(), store::kBusyTimeoutMs, 1});
  store::Rows rows = db.query("SELECT time FROM history");
  std::set<std::string> times;
  while (rows.next()) {
    std::string time;
    rows.scan(time);
    times.insert(time);
  }
  return times;
}

// What the history's rows of `uid` add up to.
std::int64_t earnedInRows(const std::filesystem::path& file, std::int64_t uid) {
  store::Database db(store::Options{file.string(), store::kBusyTimeoutMs, 1});
  std::int64_t sum = 0;
  db.prepare("SELECT COALESCE(SUM(pointsGained), 0) FROM history WHERE uid = ?").queryOne({uid}).scan(sum);
  return sum;
}

TEST(CrashRecovery, KilledUnderWriteLoadLosesNoAcknowledgedCompletion) {
  RunningService service;
  const unsigned seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 random(seed);
  std::uniform_int_distribution<int> moment(20, 400);

  std::mutex mutex;
  std::vector<std::string> acknowledged;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const std::string cookie = service.cookie();
    std::vector<std::thread> clients;
    for (int c = 0; c < kClients; ++c) {
      clients.emplace_back(postUntilKilled, service.port(), cookie, round, c * 10'000'000LL, std::ref(mutex),
                           std::ref(acknowledged));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(moment(random)));
    service.server().kill(SIGKILL);
    ASSERT_TRUE(service.server().wait(10s).has_value());
    for (std::thread& t : clients) t.join();

    ASSERT_EQ(integrity(service.database()), "ok");
    {
      store::Database db(store::Options{service.database().string(), 5000, 1});
      ASSERT_EQ(historyTotalsMismatch(db), "") << "the kept totals after the kill";
    }
    service.restart();
    // The signed-in tester's own balance, which GET /getBalance answers from the kept totals.
    const HttpReply balance =
        request(service.port(), "GET", "/getBalance", "", {{"Cookie", service.cookie()}});
    ASSERT_EQ(balance.status, 200);
    const std::string earned = std::to_string(earnedInRows(service.database(), RunningService::kTesterUid));
    EXPECT_NE(balance.body.find("\"earned\": " + earned + ","), std::string::npos) << balance.body;
    EXPECT_NE(balance.body.find("\"balance\": " + earned + "\n"), std::string::npos) << balance.body;
  }

  const std::set<std::string> stored = storedTimes(service.database());
  std::size_t lost = 0;
  for (const std::string& time : acknowledged) lost += !stored.contains(time);
  EXPECT_EQ(lost, 0u) << "of " << acknowledged.size() << " acknowledged completions";
  EXPECT_GT(acknowledged.size(), static_cast<std::size_t>(kRounds)) << "the load hardly ran";
  RecordProperty("acknowledged", static_cast<int>(acknowledged.size()));
  RecordProperty("stored", static_cast<int>(stored.size()));
  std::printf("crash recovery: %d kills, %zu completions acknowledged, %zu rows stored, %zu lost\n", kRounds,
              acknowledged.size(), stored.size(), lost);

  // Still a working service on that file.
  EXPECT_EQ(request(service.port(), "GET", "/getHistory").status, 200);
}

}  // namespace
}  // namespace tally::testing
