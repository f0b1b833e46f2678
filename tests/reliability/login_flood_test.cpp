// Logins wait for a password check, and only a few checks run at once. A
// flood of them waits on a lane of its own, and what does not fit its queue
// is answered 503, so a signed-in write never queues behind the flood.

#include "support/reliability.hpp"

#include "support/http_client.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <iostream>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace tally::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kWorkers = 8;
constexpr int kQueue = 16;
constexpr int kChecks = 2;
// More than the queue and the workers together: without a lane of their
// own, the logins alone would hold every worker.
constexpr int kFlood = 4 * (kQueue + kWorkers);

class LoginFlood : public ::testing::Test {
 protected:
  // The time of one signed-in completion, in milliseconds; fails the test
  // unless it is answered 200.
  double timedCompletion(const std::string& cookie) {
    const std::string body = R"({"uid":2,"tid":1,"time":"2026-05-01T10:00:00.000Z","pointsGained":5})";
    const auto start = Clock::now();
    const HttpReply reply = request(service_.port(), "POST", "/completeTask", body, {{"Cookie", cookie}});
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    EXPECT_EQ(reply.status, 200) << reply.body;
    return ms;
  }

  static double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
  }

  RunningService service_{{{"TALLY_WORKERS", std::to_string(kWorkers)},
                           {"TALLY_LOGIN_QUEUE", std::to_string(kQueue)},
                           {"TALLY_PASSWORD_VERIFICATIONS", std::to_string(kChecks)}}};
};

TEST_F(LoginFlood, ASignedInWriteIsAnsweredWhileLoginsFloodTheirLane) {
  const std::string cookie = service_.cookie();
  std::vector<double> idle;
  for (int i = 0; i < 5; ++i) idle.push_back(timedCompletion(cookie));

  std::atomic<int> sent{0}, answered{0};
  std::mutex mutex;
  std::map<int, int> statuses;
  std::vector<std::thread> flood;
  for (int i = 0; i < kFlood; ++i) {
    flood.emplace_back([&, i] {
      std::mt19937 random(static_cast<unsigned>(i));
      const std::string name = "flood-" + std::to_string(random());
      const std::string body = R"({"name":")" + name + R"(","password":"not-the-password"})";
      RawSocket socket(service_.port());
      socket.send("POST /login HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\nContent-Length: " +
                  std::to_string(body.size()) + "\r\n\r\n" + body);
      ++sent;
      const int status = statusOf(socket.readUntil("\r\n\r\n", 120s));
      ++answered;
      const std::lock_guard lock(mutex);
      ++statuses[status];
    });
  }
  ASSERT_TRUE(eventually([&] { return sent == kFlood; }, 30s));
  // One request, right away: a second one could find the flood over.
  const double flooded = timedCompletion(cookie);
  const int waitingLogins = kFlood - answered;
  for (std::thread& t : flood) t.join();

  // Every login was checked (404: no such user) or turned away at once.
  EXPECT_EQ(statuses[404] + statuses[503], kFlood);
  EXPECT_GT(statuses[503], 0) << "no login was turned away";
  const double ratio = flooded / median(idle);
  std::cout << "[ figures  ] signed-in /completeTask: idle " << median(idle) << " ms, during a flood of "
            << kFlood << " logins " << flooded << " ms (ratio " << ratio << "), " << waitingLogins
            << " logins still unanswered then; logins answered 404: " << statuses[404]
            << ", 503: " << statuses[503] << "\n";
  RecordProperty("completion_ratio_during_flood", std::to_string(ratio));
}

// One address floods the lane with made-up sign-in links and names, each of
// which would cost a password hash; a person at another address still signs
// in. The flood is bounded in requests and in time; what is asserted is the
// person's answer, never how long it took.
TEST_F(LoginFlood, AFloodFromOneAddressLeavesTheLaneToAnother) {
  service_.cookie();  // adds the person, "tester"
  constexpr int kFloodThreads = 2 * (kQueue + kChecks);
  constexpr int kRequestsEach = 40;
  std::atomic<bool> done{false};
  std::atomic<int> refused{0};
  std::vector<std::thread> flood;
  for (int i = 0; i < kFloodThreads; ++i) {
    flood.emplace_back([&, i] {
      std::mt19937_64 random(static_cast<std::uint64_t>(i) + 1);
      for (int n = 0; n < kRequestsEach && !done; ++n) {
        std::string body;
        std::string path;
        if (n % 2 == 0) {
          path = "/redeemSignInLink";
          body = R"({"token":")" +
                 fmt::format("{:016x}{:016x}{:016x}{:016x}", random(), random(), random(), random()) +
                 R"(","password":"flood password"})";
        } else {
          path = "/login";
          body = R"({"name":"flood-)" + std::to_string(random()) + R"(","password":"not-the-password"})";
        }
        RawSocket socket(service_.port());
        socket.send("POST " + path + " HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\nContent-Length: " +
                    std::to_string(body.size()) + "\r\n\r\n" + body);
        if (statusOf(socket.readUntil("\r\n\r\n", 60s)) == 503) ++refused;
      }
    });
  }
  // The flood fills what one address may hold: some of it is turned away.
  const bool saturated = eventually([&] { return refused > 0; }, 60s);

  const std::string body =
      R"({"name":"tester","password":")" + std::string(RunningService::kTesterPassword) + R"("})";
  RawSocket person(service_.port(), "127.0.0.2");
  person.send("POST /login HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\nContent-Length: " +
              std::to_string(body.size()) + "\r\n\r\n" + body);
  const int status = statusOf(person.readUntil("\r\n\r\n", 120s));
  done = true;
  for (std::thread& t : flood) t.join();
  ASSERT_TRUE(saturated) << "the flood never filled its share of the lane";
  EXPECT_EQ(status, 200) << "the person at another address was turned away";
}

}  // namespace
}  // namespace tally::testing
