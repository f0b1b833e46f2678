// The orderly stop: SIGTERM under write load, a second signal, idle and
// half-sent requests, and the deadline, each against the real binary.

#include "support/reliability.hpp"
#include "support/test_support.hpp"

#include "support/http_client.hpp"

#include "store/database.hpp"

#include <gtest/gtest.h>

#include <signal.h>

#include <atomic>
#include <mutex>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace tally::testing {
namespace {

using namespace std::chrono_literals;

// What the clients of the write load saw, each request by the time text it
// posted (unique to it).
struct Outcomes {
  std::mutex mutex;
  std::set<std::string> ok;            // answered 200
  std::set<std::string> refused;       // answered with another status
  std::set<std::string> unknown;       // sent, maybe, and no reply read
  std::size_t connectionsRefused = 0;  // nothing sent: no server listened
};

// Posts completions until the server no longer takes connections.
void postUntilStopped(int port, const std::string& cookie, int group, Outcomes& outcomes) {
  const std::vector<std::pair<std::string, std::string>> headers{{"Cookie", cookie}};
  for (int n = 0;; ++n) {
    const std::string time = markerTime(group, n);
    std::optional<RawSocket> connected;
    try {
      connected.emplace(port);
    } catch (const std::exception&) {
      // Nobody listens any more: this request was never sent.
      const std::lock_guard lock(outcomes.mutex);
      ++outcomes.connectionsRefused;
      return;
    }
    RawSocket& socket = *connected;
    const std::string body = R"({"uid":1,"tid":2,"time":")" + time + R"(","pointsGained":3})";
    const std::string raw =
        "POST /completeTask HTTP/1.1\r\nHost: localhost\r\nCookie: " + cookie +
        "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
        "\r\nConnection: close\r\n\r\n" + body;
    if (!socket.send(raw)) {
      const std::lock_guard lock(outcomes.mutex);
      // A connection refused or reset before a byte was taken: nothing
      // reached a handler, but the test cannot tell it from a lost reply.
      outcomes.unknown.insert(time);
      return;
    }
    const int status = statusOf(socket.readUntilClosed(5s));
    const std::lock_guard lock(outcomes.mutex);
    if (status == 200) {
      outcomes.ok.insert(time);
    } else if (status != 0) {
      outcomes.refused.insert(time);
    } else {
      outcomes.unknown.insert(time);
      return;
    }
  }
}

std::set<std::string> storedTimes(const std::filesystem::path& file) {
  store::Database db(store::Options{file.string(), 5000, 1});
  store::Rows rows = db.query("SELECT time FROM history");
  std::set<std::string> times;
  while (rows.next()) {
    std::string time;
    rows.scan(time);
    times.insert(time);
  }
  return times;
}

std::size_t countMatches(const std::string& text, const std::regex& pattern) {
  return static_cast<std::size_t>(
      std::distance(std::sregex_iterator(text.begin(), text.end(), pattern), std::sregex_iterator()));
}

TEST(OrderlyStop, SigtermUnderWriteLoadAnswersOrStoresEveryRequestExactly) {
  constexpr int kClients = 16;
  RunningService service;
  const std::string cookie = service.cookie();
  const std::size_t before = storedTimes(service.database()).size();

  Outcomes outcomes;
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back(postUntilStopped, service.port(), cookie, c, std::ref(outcomes));
  }
  // Under way long enough for many writes, then stopped in the midst.
  ASSERT_TRUE(eventually(
      [&] {
        const std::lock_guard lock(outcomes.mutex);
        return outcomes.ok.size() >= 300;
      },
      20s));
  service.server().kill(SIGTERM);
  const std::optional<int> status = service.server().wait(15s);
  for (std::thread& t : clients) t.join();
  ASSERT_TRUE(status.has_value()) << "still running 15 s after SIGTERM";
  EXPECT_EQ(*status, 0) << service.server().err();

  std::set<std::string> stored = storedTimes(service.database());
  // The clients' times are of the years 2000 to 2000 + kClients - 1.
  std::erase_if(stored, [](const std::string& time) { return time >= markerGroupPrefix(kClients); });
  EXPECT_EQ(before + stored.size(), storedTimes(service.database()).size());
  // Every 200 is stored; nothing refused is; what is stored beyond the 200s
  // is among the requests whose reply the client never read.
  std::size_t okLost = 0;
  for (const std::string& time : outcomes.ok) okLost += !stored.contains(time);
  EXPECT_EQ(okLost, 0u) << "answered 200 but not stored";
  std::size_t refusedStored = 0;
  for (const std::string& time : outcomes.refused) refusedStored += stored.contains(time);
  EXPECT_EQ(refusedStored, 0u) << "refused but stored";
  std::size_t unexplained = 0;
  for (const std::string& time : stored) {
    unexplained += !outcomes.ok.contains(time) && !outcomes.unknown.contains(time);
  }
  EXPECT_EQ(unexplained, 0u) << "stored without a request that could have made it";

  // A log line for every answered request: each stored row's handler
  // answered 200 and logged it, and each refusal has its line too.
  const std::string out = service.server().out();
  const std::size_t logged200 = countMatches(out, std::regex(R"(\| 200 \|[^\n]*"/completeTask")"));
  const std::size_t loggedAll = countMatches(out, std::regex(R"(\| \d{3} \|[^\n]*"/completeTask")"));
  EXPECT_EQ(logged200, stored.size());
  EXPECT_GE(loggedAll, outcomes.ok.size() + outcomes.refused.size());
  EXPECT_NE(out.find("tally: stopping on SIGTERM"), std::string::npos) << out.substr(out.size() - 2000);
  EXPECT_NE(out.find("tally: every request answered"), std::string::npos);
  EXPECT_NE(out.find("tally: stopped"), std::string::npos);
  EXPECT_EQ(outcomes.connectionsRefused, static_cast<std::size_t>(kClients) - outcomes.unknown.size())
      << "each client ends at its first request without a reply or without a listener";
  std::printf("orderly stop: %zu answered 200, %zu refused, %zu without a reply, %zu stored\n",
              outcomes.ok.size(), outcomes.refused.size(), outcomes.unknown.size(), stored.size());
}

// A request whose head or body is still arriving when the stop begins is
// in flight: it is read to its end and answered, with Connection: close,
// and the process exits 0 afterwards. An idle keep-alive connection is
// closed at once.
TEST(OrderlyStop, RequestsUnderWayFinishAndIdleConnectionsCloseAtOnce) {
  RunningService service;
  const std::string cookie = service.cookie();
  const std::string halfSent = markerTime(0, 1);
  const std::string body = R"({"uid":1,"tid":2,"time":")" + halfSent + R"(","pointsGained":3})";
  const std::string head =
      "POST /completeTask HTTP/1.1\r\nHost: localhost\r\nCookie: " + cookie +
      "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  RawSocket halfBody(service.port());
  ASSERT_TRUE(halfBody.send(head + body.substr(0, 10)));
  RawSocket halfHead(service.port());
  ASSERT_TRUE(halfHead.send("GET /getTasks HTTP/1.1\r\nHost: localhost\r\n"));
  RawSocket idle(service.port());
  ASSERT_TRUE(idle.send("GET /getTasks HTTP/1.1\r\nHost: localhost\r\n\r\n"));
  ASSERT_EQ(statusOf(idle.readUntil("\r\n\r\n", 5s)), 200);
  RawSocket silent(service.port());  // connected, not a byte sent
  // Every request above has reached the server: it has read all they sent.
  ASSERT_TRUE(eventually([&] { return unreadBytesAt(service.port()) == 0; }, 10s))
      << unreadBytesAt(service.port()) << " bytes unread";

  const auto signalled = std::chrono::steady_clock::now();
  service.server().kill(SIGTERM);
  EXPECT_TRUE(idle.closedByServer(2s)) << "an idle keep-alive connection stays open";
  EXPECT_TRUE(silent.closedByServer(2s)) << "a connection without a byte stays open";
  EXPECT_LT(std::chrono::steady_clock::now() - signalled, 2s);
  EXPECT_FALSE(service.server().wait(300ms).has_value()) << "exited with requests under way";

  ASSERT_TRUE(halfBody.send(body.substr(10)));
  const std::string bodyReply = halfBody.readUntilClosed(5s);
  EXPECT_EQ(statusOf(bodyReply), 200) << bodyReply;
  EXPECT_NE(bodyReply.find("Connection: close"), std::string::npos) << bodyReply;
  ASSERT_TRUE(halfHead.send("\r\n"));
  const std::string headReply = halfHead.readUntilClosed(5s);
  EXPECT_EQ(statusOf(headReply), 200) << headReply;
  EXPECT_NE(headReply.find("Connection: close"), std::string::npos) << headReply;

  const std::optional<int> status = service.server().wait(5s);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 0);
  EXPECT_TRUE(storedTimes(service.database()).contains(halfSent));
  // No new connection is taken meanwhile or after.
  EXPECT_THROW(request(service.port(), "GET", "/getTasks"), std::exception);
}

// Past TALLY_SHUTDOWN_SECONDS what is left is dropped, said in one line,
// and the exit is still 0; a second signal ends the wait at once.
TEST(OrderlyStop, TheDeadlineDropsWhatIsLeftAndASecondSignalExitsAtOnce) {
  struct Case {
    const char* name;
    const char* grace;
    bool secondSignal;
    int status;
    std::chrono::milliseconds within;
  };
  for (const Case& c :
       {Case{"deadline", "1", false, 0, 4000ms}, Case{"second SIGTERM", "30", true, 128 + SIGTERM, 2000ms}}) {
    SCOPED_TRACE(c.name);
    RunningService service(std::map<std::string, std::string>{{"TALLY_SHUTDOWN_SECONDS", c.grace}});
    RawSocket stuck(service.port());
    ASSERT_TRUE(stuck.send("GET /getTasks HTTP/1.1\r\nHost: local"));  // a head that never ends
    std::this_thread::sleep_for(100ms);
    const auto signalled = std::chrono::steady_clock::now();
    service.server().kill(SIGTERM);
    ASSERT_TRUE(service.server().waitForOutput("tally: stopping on SIGTERM", 2s));
    if (c.secondSignal) service.server().kill(SIGTERM);
    const std::optional<int> status = service.server().wait(c.within);
    ASSERT_TRUE(status.has_value()) << "still running";
    EXPECT_EQ(*status, c.status);
    EXPECT_LT(std::chrono::steady_clock::now() - signalled, c.within);
    if (c.secondSignal) {
      EXPECT_NE(service.server().err().find("tally: SIGTERM again: exiting at once"), std::string::npos);
    } else {
      const std::string out = service.server().out();
      EXPECT_NE(
          out.find("tally: stop deadline of 1 s passed: dropping 1 connections with 1 requests under way"),
          std::string::npos)
          << out;
      EXPECT_TRUE(stuck.closedByServer(1s));
    }
  }
}

}  // namespace
}  // namespace tally::testing
