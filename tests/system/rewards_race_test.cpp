// Many clients redeeming at once over the running service: the last item of
// a stock goes once, and a person's last points are spent once, with the
// balance at zero and never below.

#include "support/http_client.hpp"
#include "support/reply_fields.hpp"
#include "support/server_process.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tally::testing {
namespace {

using Headers = std::vector<std::pair<std::string, std::string>>;

constexpr const char* kPassword = "Rewards-Race-Password-1";
constexpr int kClients = 32;

// Each test gets its own working directory, server and accounts, so balances and stock start
// fresh. A test calls prepare() for points and a reward, then race() to redeem it from many
// threads on robin's one session, and checks the tally of statuses against balance().
class RewardsRaceOverHttp : public ::testing::Test {
 protected:
  void SetUp() override {
    makeWorkdir(dir_.path());
    ASSERT_EQ(
        runAdmin(dir_.path(), {"user", "add", "parent", "--role", "admin"}, std::string(kPassword) + "\n")
            .status,
        0);
    ASSERT_EQ(runAdmin(dir_.path(), {"user", "add", "robin"}, std::string(kPassword) + "\n").status, 0);
    server_ = std::make_unique<ServerProcess>(dir_.path());
    admin_ = signIn("parent");
    robin_ = signIn("robin");
  }

  // Needs server_ running. For robin it also stores the uid that prepare() puts in the bonus. The
  // name goes into the JSON unescaped, so it must hold no quote or backslash.
  Headers signIn(const std::string& name) {
    const HttpReply in = request(server_->port(), "POST", "/login",
                                 R"({"name":")" + name + R"(","password":")" + kPassword + "\"}");
    EXPECT_EQ(in.status, 200);
    if (name == "robin") robinUid_ = numberIn(in.body, "uid");
    const std::string cookie = in.header("Set-Cookie");
    // Keeps only the name=value pair before the first semicolon; the attributes after it don't
    // belong in a Cookie request header.
    return {{"Cookie", cookie.substr(0, cookie.find(';'))}};
  }

  HttpReply post(const std::string& path, const std::string& body, const Headers& who) {
    return request(server_->port(), "POST", path, body, who);
  }

  // Gives robin `points` as a bonus and puts a reward on the shelf; its id.
  std::int64_t prepare(std::int64_t points, const std::string& reward) {
    const std::string bonus = R"({"uid":)" + std::to_string(robinUid_) +
                              R"(,"tid":0,"time":"2026-12-21T08:00:00.000Z","pointsGained":)" +
                              std::to_string(points) + "}";
    EXPECT_EQ(post("/completeTask", bonus, admin_).status, 200);
    const HttpReply added = post("/addReward", reward, admin_);
    EXPECT_EQ(added.status, 200) << added.body;
    return numberIn(added.body, "id");
  }

  // Returns how many clients got each status; the counts add up to kClients.
  std::map<int, int> race(const std::string& body) {
    std::mutex mutex;
    std::map<int, int> statuses;
    std::atomic<int> ready{0};
    std::vector<std::thread> clients;
    for (int i = 0; i < kClients; ++i) {
      clients.emplace_back([&] {
        // Holds each thread until all have started, so the requests overlap rather than trail
        // thread creation.
        ++ready;
        while (ready.load() < kClients) std::this_thread::yield();
        // Stays -1 if the request throws, so a lost reply shows up in the map. An exception
        // leaving the thread would end the whole test program.
        int status = -1;
        try {
          status = post("/redeemReward", body, robin_).status;
        } catch (const std::exception&) {
        }
        // Locked only after the reply is in, so the mutex doesn't put the requests in turn.
        const std::lock_guard lock(mutex);
        ++statuses[status];
      });
    }
    for (std::thread& client : clients) client.join();
    return statuses;
  }

  std::int64_t balance() {
    return numberIn(request(server_->port(), "GET", "/getBalance", "", robin_).body, "balance");
  }

  // Declared before server_, so the server is destroyed before its directory.
  TempDir dir_;
  std::unique_ptr<ServerProcess> server_;
  Headers admin_;
  Headers robin_;
  std::int64_t robinUid_ = 0;
};

TEST_F(RewardsRaceOverHttp, TheLastItemGoesOnce) {
  // All 32 redemptions would cost 96 of the 1000 points, so only the stock can refuse one; a
  // single sale leaves 997.
  const std::int64_t id = prepare(1000, R"({"name":"Last sweet","cost":3,"stock":1})");
  const auto statuses = race("{\"rewardId\":" + std::to_string(id) + "}");
  EXPECT_EQ(statuses, (std::map<int, int>{{200, 1}, {409, kClients - 1}}));
  EXPECT_EQ(balance(), 997);
  const HttpReply rewards = request(server_->port(), "GET", "/getRewards", "", robin_);
  EXPECT_EQ(numberIn(rewards.body, "stock"), 0);
}

TEST_F(RewardsRaceOverHttp, TheLastPointsAreSpentOnceAndTheBalanceStopsAtZero) {
  // No stock is given, so points are the limit: 70 / 10 pays for 7, and the other 25 get 409.
  // Nobody approves anything here, so the zero balance shows that points are taken at redemption.
  const std::int64_t id = prepare(70, R"({"name":"Screen time","cost":10,"needsApproval":1})");
  const auto statuses = race("{\"rewardId\":" + std::to_string(id) + "}");
  EXPECT_EQ(statuses, (std::map<int, int>{{200, 7}, {409, kClients - 7}}));
  EXPECT_EQ(balance(), 0);
}

}  // namespace
}  // namespace tally::testing
