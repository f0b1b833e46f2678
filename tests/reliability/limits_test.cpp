// What clients can make the server hold: connections in all and from one
// address, sockets that never send a byte, and replies that nobody reads.
// Each cap must refuse what is over it, keep serving everyone else, and give
// its descriptors and memory back.

#include "support/reliability.hpp"

#include "server/connection_limits.hpp"
#include "server/idle_memory.hpp"
#include "support/http_client.hpp"

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

namespace tally::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A second client, as the server sees it.
constexpr const char* kOther = "127.0.0.2";
// The rows of user 7, which the memory tests below fill the history with: a
// large reply, made in batches as the whole history is.
constexpr const char* kBuiltHistory = "/getHistory?uid=7";

void raiseDescriptorLimit(std::size_t needed) {
  rlimit limit{};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_cur = limit.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &limit);
  ASSERT_GE(limit.rlim_cur, needed);
}

std::string getRequest(const std::string& target, bool close = true) {
  return "GET " + target + " HTTP/1.1\r\nHost: localhost\r\n" + (close ? "Connection: close\r\n" : "") +
         "\r\n";
}

// One request from `source` on a connection of its own; the whole raw reply.
std::string fetchFrom(int port, const std::string& source, const std::string& target) {
  RawSocket socket(port, source);
  socket.send(getRequest(target));
  return socket.readUntilClosed(30s);
}

// A connection in the middle of a request, which nothing may close to make
// room: its first request is answered and the head of a second one has
// begun. Its first reply read back means the server has both in hand.
RawSocket busyConnection(int port, const std::string& source) {
  RawSocket socket(port, source);
  socket.send(getRequest("/nowhere", false) + "GET /getTasks HTTP/1.1\r\nHo");
  EXPECT_EQ(statusOf(socket.readUntil("404 page not found", 10s)), 404);
  return socket;
}

// A kept-alive connection between two requests.
RawSocket idleConnection(int port, const std::string& source) {
  RawSocket socket(port, source);
  socket.send(getRequest("/nowhere", false));
  EXPECT_EQ(statusOf(socket.readUntil("404 page not found", 10s)), 404);
  return socket;
}

// As warmUpConnections, under caps lower than its connections at once:
// accepted connections go to the I/O threads in turn, one after another as
// well as side by side.
void warmUpOneAtATime(int port) {
  const unsigned count = 2 * std::max(1u, std::thread::hardware_concurrency()) + 8;
  for (unsigned i = 0; i < count; ++i) EXPECT_EQ(statusOf(fetchFrom(port, "127.0.0.1", "/")), 200);
}

// The refusal of a new connection: a 503 that says when to come back, and
// the connection closed.
void expectRefused(RawSocket& socket) {
  const std::string reply = socket.readUntilClosed(10s);
  EXPECT_EQ(statusOf(reply), 503) << reply.substr(0, 300);
  EXPECT_NE(reply.find("Retry-After: 5\r\n"), std::string::npos) << reply.substr(0, 300);
  EXPECT_NE(reply.find("Connection: close\r\n"), std::string::npos) << reply.substr(0, 300);
}

std::size_t countOf(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

// Each setting takes whole numbers in its range only; a total beyond what
// the open-file limit leaves room for is lowered, and said so.
TEST(LimitSettings, BadValuesStopTheStartAndATooHighTotalIsLowered) {
  const std::pair<const char*, const char*> bad[] = {
      {"TALLY_MAX_CONNECTIONS", "0"},
      {"TALLY_MAX_CONNECTIONS", "many"},
      {"TALLY_MAX_CONNECTIONS_PER_CLIENT", "0"},
      {"TALLY_MAX_CONNECTIONS_PER_CLIENT", "-5"},
      {"TALLY_MAX_PENDING_REPLY_BYTES", "1000"},
      {"TALLY_MAX_PENDING_REPLY_BYTES", "1e9"},
      {"TALLY_FIRST_BYTE_TIMEOUT_SECONDS", "0"},
      {"TALLY_FIRST_BYTE_TIMEOUT_SECONDS", "3601"},
  };
  TempDir dir;
  makeWorkdir(dir.path());
  for (const auto& [name, value] : bad) {
    SCOPED_TRACE(std::string(name) + "=" + value);
    const RunResult r = runTally(dir.path(), {{name, value}}, 10s);
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find(std::string(name) + "=\"" + value + "\""), std::string::npos) << r.err;
  }

  rlimit limit{};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  const std::size_t fitting = server::connectionsWithin(static_cast<std::size_t>(limit.rlim_max));
  RunningService service(std::map<std::string, std::string>{{"TALLY_MAX_CONNECTIONS", "1000000"}});
  EXPECT_NE(service.server().err().find(std::to_string(fitting) +
                                        " connections at most (TALLY_MAX_CONNECTIONS is 1000000)"),
            std::string::npos)
      << service.server().err();
  EXPECT_EQ(statusOf(fetchFrom(service.port(), "127.0.0.1", "/getTasks")), 200);
}

struct CapCase {
  const char* name;
  std::map<std::string, std::string> env;
  std::vector<std::string> holders;  // the address of each busy connection that fills the cap
  std::string newcomer;              // refused
  std::string logged;                // in the refusal's log line
};

std::ostream& operator<<(std::ostream& out, const CapCase& c) { return out << c.name; }

class ConnectionCaps : public ::testing::TestWithParam<CapCase> {};

// The caps hold whichever address comes over them; the connections already
// open go on being served, as does another address under the per-client cap,
// and everything the refused connections took comes back.
TEST_P(ConnectionCaps, TheConnectionOverTheCapIsRefusedAndOthersAreServed) {
  const CapCase& c = GetParam();
  RunningService service(c.env);
  const int port = service.port();
  warmUpOneAtATime(port);
  const std::size_t baseline = otherDescriptors(service.pid());

  std::vector<RawSocket> holders;
  for (const std::string& address : c.holders) holders.push_back(busyConnection(port, address));
  {
    RawSocket newcomer(port, c.newcomer);
    expectRefused(newcomer);
  }
  if (c.newcomer != kOther && c.holders.back() != kOther) {
    EXPECT_EQ(statusOf(fetchFrom(port, kOther, "/getTasks")), 200) << "another address was kept out";
  }
  // A connection that holds a place finishes its request and is answered.
  holders.back().send("st: localhost\r\n\r\n");
  EXPECT_EQ(statusOf(holders.back().readUntil("\r\n\r\n", 10s)), 200);

  ASSERT_TRUE(service.server().waitForOutput(c.logged, 10s)) << service.server().out();
  holders.clear();
  EXPECT_TRUE(eventually([&] { return otherDescriptors(service.pid()) <= baseline; }, 10s))
      << describeDescriptors(service.pid());
  EXPECT_EQ(statusOf(fetchFrom(port, c.newcomer, "/getTasks")), 200)
      << "the refused address is still kept out";
}

INSTANTIATE_TEST_SUITE_P(
    Caps, ConnectionCaps,
    ::testing::Values(
        CapCase{"PerClient",
                {{"TALLY_MAX_CONNECTIONS_PER_CLIENT", "10"}, {"TALLY_MAX_CONNECTIONS", "100"}},
                std::vector<std::string>(10, "127.0.0.1"),
                "127.0.0.1",
                "refused 1 connections over TALLY_MAX_CONNECTIONS_PER_CLIENT=10 (most from 127.0.0.1: 1)"},
        CapCase{"Total",
                {{"TALLY_MAX_CONNECTIONS_PER_CLIENT", "100"}, {"TALLY_MAX_CONNECTIONS", "10"}},
                {"127.0.0.1", "127.0.0.1", "127.0.0.1", "127.0.0.1", "127.0.0.1", "127.0.0.3", "127.0.0.3",
                 "127.0.0.3", "127.0.0.3", kOther},
                "127.0.0.4",
                "refused 1 connections over TALLY_MAX_CONNECTIONS=10"}),
    [](const auto& info) { return std::string(info.param.name); });

// A connection the server has closed no longer counts by the time its
// client sees the close: a client at its cap that opens the next connection
// at once (as every browser and test does after `Connection: close`) is
// served, not refused.
TEST(ConnectionRoom, AConnectionNoLongerCountsOnceItsClientSeesItClosed) {
  RunningService service({{"TALLY_MAX_CONNECTIONS_PER_CLIENT", "1"}, {"TALLY_MAX_CONNECTIONS", "1"}});
  const int port = service.port();
  int refused = 0;
  for (int i = 0; i < 300; ++i) refused += statusOf(fetchFrom(port, "127.0.0.1", "/getTasks")) != 200;
  EXPECT_EQ(refused, 0) << "connections refused right after the one before was closed";
}

// Idle sockets cannot keep a client with a request out: at the cap, the
// connection idle for longest is closed to make room, whether it never sent
// a byte or waits kept alive for its next request. (Which of two kept-alive
// connections idled first depends on when the server came back to each
// after its reply; the unit test of the limits checks the order.)
TEST(ConnectionRoom, AtTheCapTheLongestIdleConnectionMakesRoom) {
  RunningService service({{"TALLY_MAX_CONNECTIONS", "8"}, {"TALLY_MAX_CONNECTIONS_PER_CLIENT", "8"}});
  const int port = service.port();
  std::vector<RawSocket> idle;
  idle.emplace_back(port);  // sends nothing: idle from the start, the longest
  for (int i = 0; i < 7; ++i) idle.push_back(idleConnection(port, "127.0.0.1"));
  // A connection counts as idle once the server is back to waiting on it,
  // a moment after its client has the reply: on a loaded machine, long
  // enough for a newcomer to find none idle yet.
  std::this_thread::sleep_for(500ms);

  RawSocket newcomer = idleConnection(port, kOther);
  EXPECT_TRUE(idle[0].closedByServer(10s)) << "the connection that never sent a byte stayed";
  EXPECT_EQ(statusOf(fetchFrom(port, kOther, "/getTasks")), 200);
  std::vector<bool> closed(idle.size(), false);
  const auto closedKeptAlive = [&] {
    for (std::size_t i = 1; i < idle.size(); ++i) closed[i] = closed[i] || idle[i].closedByServer(0ms);
    return std::count(closed.begin(), closed.end(), true);
  };
  EXPECT_TRUE(eventually([&] { return closedKeptAlive() >= 1; }, 10s))
      << "no kept-alive connection made room";
  EXPECT_EQ(closedKeptAlive(), 1);
  for (std::size_t i = 1; i < idle.size(); ++i) {
    if (closed[i]) continue;
    SCOPED_TRACE(i);
    idle[i].send(getRequest("/getTasks", false));
    EXPECT_EQ(statusOf(idle[i].readUntil("\r\n\r\n", 10s)), 200) << "a kept-alive connection was not served";
  }
  EXPECT_FALSE(newcomer.closedByServer(0ms));
  EXPECT_TRUE(service.server().waitForOutput("closed 2 idle connections to make room", 10s))
      << service.server().out();
}

// Thousands of connections from one address at once: no more of them are
// served than its cap, each of the rest is refused or closed, the refusals
// are one line or two in the log, another address is served throughout, and
// the descriptors all come back.
TEST(ConnectionFlood, IsRefusedInAFewLogLinesAndItsDescriptorsComeBack) {
  constexpr int kCap = 50;
  constexpr int kFlood = 2000;
  raiseDescriptorLimit(kFlood + 200);
  RunningService service({{"TALLY_MAX_CONNECTIONS_PER_CLIENT", std::to_string(kCap)}});
  const int port = service.port();
  warmUpConnections(port);
  const std::size_t baseline = otherDescriptors(service.pid());

  std::vector<RawSocket> flood;
  for (int i = 0; i < kFlood; ++i) {
    flood.emplace_back(port);
    flood.back().send("GET /getTasks HTTP/1.1\r\nHo");
  }
  EXPECT_EQ(statusOf(fetchFrom(port, kOther, "/getTasks")), 200);
  std::size_t answered503 = 0;
  std::size_t closedBare = 0;
  std::size_t open = 0;
  for (RawSocket& socket : flood) {
    const std::string reply = socket.readUntilClosed(100ms);
    if (statusOf(reply) == 503) {
      ++answered503;
    } else if (reply.empty() && socket.closedByServer(100ms)) {
      ++closedBare;
    } else {
      open += reply.empty();
    }
  }
  EXPECT_EQ(open, std::size_t{kCap});
  EXPECT_EQ(answered503 + closedBare, std::size_t{kFlood - kCap});
  EXPECT_GT(answered503, 0u);

  ASSERT_TRUE(service.server().waitForOutput("refused ", 10s));
  std::this_thread::sleep_for(2s);
  const std::string out = service.server().out();
  const std::size_t lines = countOf(out, "connections over TALLY_MAX_CONNECTIONS_PER_CLIENT=50");
  EXPECT_GE(lines, 1u);
  EXPECT_LE(lines, 3u) << out;
  flood.clear();
  EXPECT_TRUE(eventually([&] { return otherDescriptors(service.pid()) <= baseline; }, 10s))
      << describeDescriptors(service.pid());
  std::printf(
      "flood of %d connections from one address at a cap of %d: %zu answered 503, %zu closed without "
      "a reply, %zu served, %zu log lines\n",
      kFlood, kCap, answered503, closedBare, open, lines);
}

struct FirstByteCase {
  const char* name;
  std::string sent;  // before waiting
  bool readsReply;
  bool closed;  // by the first-byte timeout
};

// A socket that sends nothing is closed by the first-byte timeout; one whose
// request has begun has the head timeout, and a kept-alive one the idle
// timeout, both far longer here.
TEST(FirstByteTimeout, ClosesConnectionsThatNeverSendAByteOnly) {
  RunningService service({{"TALLY_FIRST_BYTE_TIMEOUT_SECONDS", "1"},
                          {"TALLY_HEAD_TIMEOUT_SECONDS", "60"},
                          {"TALLY_IDLE_TIMEOUT_SECONDS", "60"}});
  const int port = service.port();
  const std::vector<FirstByteCase> cases{
      {"sent nothing", "", false, true},
      {"sent part of a head", "GET /getTasks HTTP/1.1\r\nHo", false, false},
      {"kept alive after a request", getRequest("/nowhere", false), true, false},
  };
  constexpr int kEach = 50;
  std::vector<std::vector<RawSocket>> sockets(cases.size());
  for (std::size_t c = 0; c < cases.size(); ++c) {
    for (int i = 0; i < kEach; ++i) {
      sockets[c].emplace_back(port);
      if (!cases[c].sent.empty()) sockets[c].back().send(cases[c].sent);
      if (cases[c].readsReply) sockets[c].back().readUntil("404 page not found", 10s);
    }
  }
  const auto start = Clock::now();
  std::size_t closedSilent = 0;
  for (RawSocket& s : sockets[0]) closedSilent += s.closedByServer(20s);
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
  EXPECT_EQ(closedSilent, std::size_t{kEach}) << cases[0].name;
  for (std::size_t c = 1; c < cases.size(); ++c) {
    SCOPED_TRACE(cases[c].name);
    std::size_t closed = 0;
    for (RawSocket& s : sockets[c]) closed += s.closedByServer(0ms);
    EXPECT_EQ(closed, 0u);
  }
  std::printf("first-byte timeout of 1 s: %d silent connections closed %lld ms after the last was opened\n",
              kEach, static_cast<long long>(took.count()));
}

// ---------------------------------------------------------------------------
// Replies that nobody reads

struct NonReaderCase {
  const char* name;
  std::string request;            // each non-reader's one request
  std::vector<std::string> from;  // their addresses, taken in turn
};

std::ostream& operator<<(std::ostream& out, const NonReaderCase& c) { return out << c.name; }

class ReplyMemory : public ::testing::TestWithParam<NonReaderCase> {
 protected:
  static constexpr std::size_t kBudget = 16 << 20;
  static constexpr int kNonReaders = 300;
  // What a connection that waits costs beside the replies: its buffers and
  // state, with a wide margin.
  static constexpr std::size_t kConnectionKb = 64;
  // What the allocator keeps beside what is in use.
  static constexpr std::size_t kSlackKb = 8 * 1024;

  void SetUp() override {
    if (kSanitizedBuild) GTEST_SKIP() << "memory is measured in the plain build";
    raiseDescriptorLimit(kNonReaders + 200);
    runSql(service_.database(),
           "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 10000) "
           "INSERT INTO history SELECT 7, 1, '2029-06-01T12:00:00.000Z', 2 FROM n;");
  }

  RunningService service_{{{"TALLY_MAX_PENDING_REPLY_BYTES", std::to_string(kBudget)},
                           {"TALLY_MAX_CONNECTIONS_PER_CLIENT", "1000"},
                           {"TALLY_IO_THREADS", "2"},
                           {"TALLY_WORKERS", "4"}}};
};

// Many clients that send a request and never read: what they make the
// server hold stays within the budget (what the connections themselves cost
// aside), while they keep their connections open; clients elsewhere are
// served meanwhile when the non-readers come from one address, whose share
// of the budget is a quarter.
TEST_P(ReplyMemory, NonReadingClientsStayWithinTheBudget) {
  const NonReaderCase& c = GetParam();
  const int port = service_.port();
  const std::string whole = fetchFrom(port, kOther, kBuiltHistory);
  ASSERT_EQ(statusOf(whole), 200);
  warmUpConnections(port);
  std::this_thread::sleep_for(server::IdleMemory::kDelay + 1s);
  const std::size_t baseline = residentKb(service_.pid());

  std::vector<RawSocket> nonReaders;
  for (int i = 0; i < kNonReaders; ++i) nonReaders.emplace_back(port, c.from[i % c.from.size()], 4096);
  // All at once, as far as the server reads them: one that waits for room
  // has its request left unread in its socket.
  std::vector<std::size_t> sent(nonReaders.size(), 0);
  for (const auto until = Clock::now() + 5s; Clock::now() < until;) {
    bool all = true;
    for (std::size_t i = 0; i < nonReaders.size(); ++i) {
      if (sent[i] == c.request.size()) continue;
      sent[i] += nonReaders[i].sendSome(std::string_view(c.request).substr(sent[i]));
      all = all && sent[i] == c.request.size();
    }
    if (all) break;
    std::this_thread::sleep_for(1ms);
  }
  const std::size_t others = c.from.size() == 1 ? 5 : 0;
  for (std::size_t i = 0; i < others; ++i) {
    EXPECT_EQ(statusOf(fetchFrom(port, kOther, "/getTasks")), 200);
    EXPECT_EQ(fetchFrom(port, kOther, kBuiltHistory).size(), whole.size());
  }
  std::size_t highest = 0;
  for (const auto until = Clock::now() + 3s; Clock::now() < until;) {
    highest = std::max(highest, residentKb(service_.pid()));
    std::this_thread::sleep_for(20ms);
  }
  const std::size_t bound = baseline + kBudget / 1024 + kNonReaders * kConnectionKb + kSlackKb;
  EXPECT_LE(highest, bound) << "baseline " << baseline << " kB";
  std::printf(
      "%s: %d non-readers from %zu address(es), budget %zu kB: resident %zu kB before, at most %zu kB "
      "while they waited (bound %zu kB), peak %zu kB; a whole history is %zu bytes\n",
      c.name, kNonReaders, c.from.size(), kBudget / 1024, baseline, highest, bound,
      peakResidentKb(service_.pid()), whole.size());

  // Once they go, their replies go, and the server answers every client.
  nonReaders.clear();
  EXPECT_EQ(statusOf(fetchFrom(port, kOther, "/getTasks")), 200);
}

// Pipelined, so that what the kernel takes of the first replies (megabytes
// when it is left to size the socket's send queue) does not hide the rest.
// One user's list is made in batches as the whole history is, but holds no
// turn while its client does not read.
std::string threeWholeHistories() {
  const std::string one = getRequest(kBuiltHistory, false);
  return one + one + one;
}

std::string loginEcho() {
  const std::string body = R"({"name":")" + std::string(1'040'000, 'A') + R"(","password":1})";
  return "POST /login HTTP/1.1\r\nHost: localhost\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\n\r\n" + body;
}

INSTANTIATE_TEST_SUITE_P(
    NonReaders, ReplyMemory,
    ::testing::Values(NonReaderCase{"WholeHistory", threeWholeHistories(), {"127.0.0.1"}},
                      NonReaderCase{"LoginEcho", loginEcho(), {"127.0.0.1"}},
                      NonReaderCase{"WholeHistoryFromManyAddresses",
                                    threeWholeHistories(),
                                    {"127.0.1.1", "127.0.1.2", "127.0.1.3", "127.0.1.4", "127.0.1.5",
                                     "127.0.1.6", "127.0.1.7", "127.0.1.8"}}),
    [](const auto& info) { return std::string(info.param.name); });

// Many sockets of one client ask for a large list each and read nothing,
// on a server with many workers that has not yet seen how large the list
// is: what they make it hold stays within the budget, as every such list is
// made in batches, and another client is served at once (while those of the
// one client wait for their share): from another address, or behind the
// same trusted proxy, where every user comes from one address.
TEST(ReplyMemoryOfOneAddress, LargeListsNobodyReadsStayWithinTheBudgetAndOthersAreServed) {
  constexpr std::size_t kBudget = 16 << 20;
  constexpr int kNonReaders = 50;
  raiseDescriptorLimit(kNonReaders + 200);
  struct Case {
    const char* name;
    const char* proxies;    // TALLY_TRUSTED_PROXIES
    const char* forwarded;  // the non-readers' header lines
    const char* other;      // the other client's address
    const char* otherForwarded;
  };
  const Case cases[] = {
      {"one address", "", "", kOther, ""},
      {"behind a proxy", "127.0.0.1", "X-Forwarded-For: 10.0.0.1\r\n", "127.0.0.1",
       "X-Forwarded-For: 10.0.0.2\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RunningService service({{"TALLY_MAX_PENDING_REPLY_BYTES", std::to_string(kBudget)},
                            {"TALLY_MAX_CONNECTIONS_PER_CLIENT", "1000"},
                            {"TALLY_WORKERS", "16"},
                            {"TALLY_HEAD_TIMEOUT_SECONDS", "120"},
                            {"TALLY_TRUSTED_PROXIES", c.proxies}});
    const int port = service.port();
    // About 3.5 MB of JSON: most of the budget, and far over a client's share.
    runSql(service.database(),
           "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 25000) "
           "INSERT INTO history SELECT 7, 1, '2029-06-01T12:00:00.000Z', 2 FROM n;");
    warmUpConnections(port);
    std::this_thread::sleep_for(server::IdleMemory::kDelay + 1s);
    const std::size_t baseline = residentKb(service.pid());
    const auto get = [](const char* target, const char* lines, bool close) {
      return std::string("GET ") + target + " HTTP/1.1\r\nHost: localhost\r\n" + lines +
             (close ? "Connection: close\r\n" : "") + "\r\n";
    };

    std::vector<RawSocket> nonReaders;
    for (int i = 0; i < kNonReaders; ++i) {
      nonReaders.emplace_back(port, "127.0.0.1", 4096);
      ASSERT_TRUE(nonReaders.back().send(get(kBuiltHistory, c.forwarded, false)));
    }
    std::size_t highest = 0;
    for (const auto until = Clock::now() + 3s; Clock::now() < until;) {
      highest = std::max(highest, residentKb(service.pid()));
      std::this_thread::sleep_for(20ms);
    }
    // Far under the head timeout, which is how long the client would wait
    // if the non-readers' replies counted as its own.
    RawSocket other(port, c.other);
    other.send(get("/getTasks", c.otherForwarded, true));
    EXPECT_EQ(statusOf(other.readUntil("\r\n\r\n", 20s)), 200) << "another client was kept waiting";
    RawSocket list(port, c.other);
    list.send(get(kBuiltHistory, c.otherForwarded, true));
    const std::string whole = list.readUntilClosed(60s);
    EXPECT_EQ(statusOf(whole), 200);
    EXPECT_TRUE(whole.ends_with("]\n}\r\n0\r\n\r\n")) << "the list was cut";

    // Twice the budget, for what the store's connections cache beside the
    // replies (each walk reads on a thread and a connection of its own),
    // with what a connection that waits costs and what the allocator keeps,
    // as ReplyMemory has them: far under what the lists would take if they
    // were built whole, some 150 MB.
    const std::size_t bound = baseline + 2 * kBudget / 1024 + kNonReaders * 64 + 8 * 1024;
    if (!kSanitizedBuild) {
      EXPECT_LE(highest, bound) << "baseline " << baseline << " kB";
    }
    std::printf(
        "%s: %d non-readers of a %zu-byte list, budget %zu kB: resident %zu kB before, at most %zu kB "
        "while they waited (bound %zu kB)\n",
        c.name, kNonReaders, whole.size(), kBudget / 1024, baseline, highest, bound);
  }
}

// Past the budget the server reads no new request; once it falls again, a
// request that waited is served.
TEST(ReplyMemoryFull, ARequestWaitsUntilTheBudgetFallsAgain) {
  RunningService service({{"TALLY_MAX_PENDING_REPLY_BYTES", std::to_string(3 << 20)},
                          {"TALLY_MAX_CONNECTIONS_PER_CLIENT", "1000"}});
  const int port = service.port();
  // The list of activities, built whole: 1.2 MB of names.
  runSql(service.database(),
         "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 2000) "
         "INSERT INTO activities (name, points) SELECT printf('%.600c', 'a'), 1 FROM n;");
  const std::string list = fetchFrom(port, kOther, "/getTasks");
  ASSERT_EQ(statusOf(list), 200);
  ASSERT_NE(list.find("Content-Length"), std::string::npos);
  ASSERT_GT(list.size(), 1'000'000u);

  // Each address may hold one reply of 1.2 MB, though that is over its
  // share (a quarter of 3 MiB); two of them fill the budget for a third,
  // which waits ahead of the request below.
  std::vector<RawSocket> nonReaders;
  for (int i = 0; i < 3; ++i) {
    nonReaders.emplace_back(port, "127.0.1." + std::to_string(1 + i), 4096);
    nonReaders.back().send(getRequest("/getTasks", false));
  }
  std::this_thread::sleep_for(1s);
  RawSocket waiting(port, kOther);
  waiting.send(getRequest("/"));
  EXPECT_EQ(waiting.readUntil("\r\n\r\n", 2s), "") << "a request was served while the budget was full";
  nonReaders.clear();
  EXPECT_EQ(statusOf(waiting.readUntil("\r\n\r\n", 10s)), 200);
}

}  // namespace
}  // namespace tally::testing
