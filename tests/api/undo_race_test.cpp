// Many clients at once undoing the same completion over the running
// service: the check and the write are one transaction, so exactly one of
// them gets 200 and the file holds exactly one reversal.

#include "support/http_client.hpp"
#include "support/server_process.hpp"
#include "support/test_support.hpp"

#include "store/database.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

namespace tally::testing {
namespace {

// The service's clock as the page writes times: "YYYY-MM-DDTHH:MM:SS.mmmZ".
std::string nowText() {
  using namespace std::chrono;
  const auto now = floor<milliseconds>(system_clock::now());
  const std::time_t seconds = system_clock::to_time_t(now);
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", utc.tm_year + 1900, utc.tm_mon + 1,
                     utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, now.time_since_epoch().count() % 1000);
}

std::int64_t countWhere(const std::filesystem::path& file, const std::string& sql, const std::string& time) {
  store::Database db(store::Options{file.string(), store::kBusyTimeoutMs, 1});
  std::int64_t n = -1;
  db.prepare(sql).queryOne({time}).scan(n);
  return n;
}

class UndoRace : public ::testing::Test {
 protected:
  void SetUp() override {
    makeWorkdir(dir_.path(), true);
    ASSERT_EQ(runAdmin(dir_.path(), {"user", "add", "racer"}, std::string(kPassword) + "\n").status, 0);
    server_ = std::make_unique<ServerProcess>(dir_.path());
    const HttpReply in = request(server_->port(), "POST", "/login",
                                 R"({"name":"racer","password":")" + std::string(kPassword) + "\"}");
    ASSERT_EQ(in.status, 200);
    const std::string setCookie = in.header("Set-Cookie");
    cookie_ = {{"Cookie", setCookie.substr(0, setCookie.find(';'))}};
  }

  static constexpr const char* kPassword = "Racer-Password-2718";
  static constexpr int kClients = 32;
  TempDir dir_;
  std::unique_ptr<ServerProcess> server_;
  std::vector<std::pair<std::string, std::string>> cookie_;
};

TEST_F(UndoRace, ManyClientsUndoingOneCompletionGetOne200AndStoreOneReversal) {
  // The demo's first activity, "Wash the dishes", is worth 5 points; the
  // racer is uid 2, after the demo admin.
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));  // a time of its own for each round
    const std::string time = nowText();
    const std::string completion = R"({"uid":2,"tid":1,"time":")" + time + R"(","pointsGained":5})";
    ASSERT_EQ(request(server_->port(), "POST", "/completeTask", completion, cookie_).status, 200);

    std::mutex mutex;
    std::map<int, int> statuses;
    std::atomic<int> ready{0};
    std::vector<std::thread> clients;
    for (int i = 0; i < kClients; ++i) {
      clients.emplace_back([&] {
        ++ready;
        while (ready.load() < kClients) std::this_thread::yield();
        int status = -1;
        try {
          status = request(server_->port(), "POST", "/undoCompletion", completion, cookie_).status;
        } catch (const std::exception&) {
        }
        const std::lock_guard lock(mutex);
        ++statuses[status];
      });
    }
    for (std::thread& client : clients) client.join();
    EXPECT_EQ(statuses, (std::map<int, int>{{200, 1}, {409, kClients - 1}}));
    const auto file = dir_.path() / "database/data.db";
    EXPECT_EQ(countWhere(file, "SELECT count(*) FROM history WHERE time = ? AND pointsGained = -5", time), 1);
    EXPECT_EQ(countWhere(file, "SELECT count(*) FROM history WHERE time = ?", time), 2);
  }
}

}  // namespace
}  // namespace tally::testing
