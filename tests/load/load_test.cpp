// The service under wrk with every route mixed at 256 connections
// (tests/load/mix.lua). Afterwards: no reply outside its route's statuses,
// no socket errors, one history row per 200 reply to /completeTask, no
// memory that rises with the requests in both halves of the run, and no
// descriptor more than before.
//
// TALLY_LOAD_SECONDS sets the length of the measured run (default 60);
// tools/soak.sh runs it for an hour. The tests run alone (tests/load/
// CMakeLists.txt), so that their figures are the service's and not those of
// other tests sharing the machine.

#include "support/reliability.hpp"

#include "server/idle_memory.hpp"
#include "support/http_client.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace tally::testing {
namespace {

using namespace std::chrono_literals;

constexpr int kConnections = 256;
constexpr const char* kLoader = "loader";
constexpr const char* kLoaderPassword = "Loader-Password-2718";

struct WrkRun {
  int status = -1;
  std::string output;
  long long completed = -1;
  long long unexpected = -1;
  long long requests = -1;
  std::map<std::string, long long> errors;  // connect, read, write, timeout
};

long long numberAfter(const std::string& text, const std::string& label) {
  const auto at = text.find(label);
  if (at == std::string::npos) return -1;
  return std::stoll(text.substr(at + label.size()));
}

// wrk's own count: "  123456 requests in 60.00s, ...".
long long requestsServed(const std::string& output) {
  const auto at = output.find(" requests in ");
  if (at == std::string::npos) return -1;
  auto start = at;
  while (start > 0 && std::isdigit(static_cast<unsigned char>(output[start - 1]))) --start;
  return start == at ? -1 : std::stoll(output.substr(start, at - start));
}

WrkRun runWrk(int port, const std::string& cookie, int seconds) {
  // A completion may wait out the busy timeout of 5 s and still succeed;
  // the last ten seconds send none, so that every one sent is answered.
  const int quietFrom = seconds > 20 ? seconds - 10 : seconds / 2;
  const unsigned threads = std::min(4u, std::max(1u, std::thread::hardware_concurrency()));
  const std::string command = "wrk -t " + std::to_string(threads) + " -c " + std::to_string(kConnections) +
                              " -d " + std::to_string(seconds) + "s --timeout 30s -s " + TALLY_SOURCE_DIR +
                              "/tests/load/mix.lua http://127.0.0.1:" + std::to_string(port) + " -- '" +
                              cookie + "' " + std::to_string(quietFrom) + " " + kLoaderPassword + " 2>&1";
  WrkRun run;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return run;
  char chunk[4096];
  for (std::size_t n; (n = std::fread(chunk, 1, sizeof chunk, pipe)) > 0;) run.output.append(chunk, n);
  run.status = ::pclose(pipe);
  run.completed = numberAfter(run.output, "COMPLETED ");
  run.unexpected = numberAfter(run.output, "UNEXPECTED ");
  run.requests = requestsServed(run.output);
  for (const char* kind : {"connect", "read", "write", "timeout"}) {
    run.errors[kind] = numberAfter(run.output, std::string(kind) + "=");
  }
  return run;
}

void expectClean(const WrkRun& run, const char* what) {
  SCOPED_TRACE(what);
  ASSERT_EQ(run.status, 0) << run.output;
  EXPECT_GT(run.completed, 0) << run.output;
  EXPECT_EQ(run.unexpected, 0) << run.output;
  for (const auto& [kind, count] : run.errors) EXPECT_EQ(count, 0) << kind << " errors\n" << run.output;
}

// What each route may answer in this mix; a logged request of any other
// method and path is itself unexpected.
const std::map<std::string, std::set<int>>& allowedStatuses() {
  static const std::map<std::string, std::set<int>> allowed{
      {"GET /getTasks", {200}},
      {"GET /getHistory", {200}},
      {"GET /", {200}},
      {"GET /scripts/tally.js", {200, 206}},
      {"GET /scripts/tally.css", {200}},
      {"HEAD /scripts/tally.css", {200}},
      {"GET /scripts/none.js", {404}},
      {"POST /completeTask", {200, 400, 401}},
      {"POST /undoCompletion", {404, 422}},
      {"POST /addTask", {200, 401}},
      {"POST /login", {200, 404, 429}},
      {"POST /logout", {204}},
      {"GET /getSession", {200}},
      {"GET /getSeries", {200}},
      {"GET /openapi.json", {200, 304}},
      {"GET /export", {200}},
      {"GET /getRewards", {200}},
      {"GET /getBalance", {200}},
      {"POST /redeemReward", {401, 404}},
      {"POST /withdrawClaim", {401, 404}},
      {"GET /nowhere", {404}},
      {"GET /getActivities", {200}},
      {"GET /getPeople", {200}},
      {"GET /getBonusReasons", {200}},
      {"GET /getRedemptions", {200}},
      {"GET /getClaims", {200}},
      {"GET /getSuggestions", {200}},
      {"GET /getMySessions", {200}},
      {"GET /getAuditLog", {200}},
      {"POST /giveBonus", {400}},
      {"GET /getHousehold", {200}},
      {"GET /getPeriods", {200}},
      {"POST /updateHousehold", {400}},
      {"POST /createTask", {401}},
      {"GET /metrics", {200}},
  };
  return allowed;
}

struct LogCounts {
  std::map<std::string, std::map<int, long long>> byRoute;  // "METHOD /path" -> status -> count
  long long lines = 0;
};

// Reads the request log: "[TALLY] date - time | 200 | 1.2ms | 127.0.0.1 | GET      "/path?query"".
LogCounts countLog(const std::string& log) {
  LogCounts counts;
  std::istringstream in(log);
  for (std::string line; std::getline(in, line);) {
    if (!line.starts_with("[TALLY] ")) continue;
    std::vector<std::string> parts;
    for (std::size_t from = 0;;) {
      const auto bar = line.find(" | ", from);
      parts.push_back(line.substr(from, bar == std::string::npos ? std::string::npos : bar - from));
      if (bar == std::string::npos) break;
      from = bar + 3;
    }
    if (parts.size() != 5) continue;
    const std::string& request = parts[4];
    const auto quote = request.find('"');
    const std::string method = request.substr(0, request.find(' '));
    std::string path = request.substr(quote + 1, request.rfind('"') - quote - 1);
    path = path.substr(0, path.find('?'));
    ++counts.byRoute[method + " " + path][std::stoi(parts[1])];
    ++counts.lines;
  }
  return counts;
}

void seedHistory(const RunningService& service, int rows) {
  runSql(service.database(), "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
                                 std::to_string(rows) +
                                 ") INSERT INTO history SELECT 7, 1, '2029-06-01T12:00:00.000Z', 2 FROM n;");
}

// Many reads through the whole history at once, more than there are threads
// to run them, so that the connections start the warm-up with full caches.
void fillEveryDatabaseConnection(int port) {
  for (int round = 0; round < 3; ++round) {
    std::vector<RawSocket> sockets;
    for (int i = 0; i < 64; ++i) {
      sockets.emplace_back(port);
      sockets.back().send(
          "GET /getHistory?uid=424242 HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n");
    }
    for (RawSocket& socket : sockets) EXPECT_EQ(statusOf(socket.readUntilClosed(30s)), 200);
  }
}

long long historyRows(const RunningService& service) {
  return countRows(service.database(), "SELECT count(*) FROM history");
}

TEST(Load, EveryRouteAt256ConnectionsKeepsItsAnswersItsRowsAndItsMemory) {
  if (kSanitizedBuild) GTEST_SKIP() << "load runs in the plain build";
  if (std::system("command -v wrk >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "wrk is not installed";
  }
  const char* setting = std::getenv("TALLY_LOAD_SECONDS");
  const int seconds = setting != nullptr ? std::atoi(setting) : 60;
  ASSERT_GT(seconds, 0);

  // Few threads, of a fixed number whatever the machine: each runs at most
  // one database call at a time, and each database connection caches up to
  // 2 MB of pages. The pool hands out the connection used last, so with many
  // threads the ones that only peaks of load need would fill their caches
  // late in a run, and memory would grow in 2 MB steps for that alone; with
  // few, every connection is busy from the first seconds of the warm-up.
  RunningService service({{"TALLY_MODE", "release"},
                          {"TALLY_ADDR", "127.0.0.1:" + std::to_string(freePort())},
                          {"TALLY_IO_THREADS", "2"},
                          {"TALLY_WORKERS", "4"},
                          {"TALLY_METRICS", "loopback"}});
  const int port = service.port();
  ASSERT_EQ(runAdmin(service.dir(), {"user", "add", kLoader}, std::string(kLoaderPassword) + "\n").status, 0);
  // A history beyond what a connection caches (2 MB of pages), so that the
  // memory the run starts from is that of a database in use, not an empty one.
  seedHistory(service, 60000);
  const std::string cookie = service.cookie();
  warmUpConnections(port);
  fillEveryDatabaseConnection(port);
  const std::size_t descriptors = otherDescriptors(service.pid());
  const long long rowsBefore = historyRows(service);

  // Memory is measured when the service is idle again: every connection of
  // the run closed, every request done, and what the allocator kept of it
  // given back, as an idle service does. It is the process's own memory,
  // without the files it maps: the write-ahead log's index grows with the
  // log, and the program's and libraries' pages follow the page cache.
  const auto settled = [&] {
    EXPECT_TRUE(eventually([&] { return otherDescriptors(service.pid()) <= descriptors; }, 30s))
        << descriptors << " before: " << describeDescriptors(service.pid());
    std::this_thread::sleep_for(server::IdleMemory::kDelay + 1s);
    return anonymousResidentKb(service.pid());
  };

  // The warm-up runs the mix in rounds, and the memory it is measured
  // against is the most the idle service held after any of them: what the
  // allocator keeps and what it can give back moves by a few percent from
  // one idle moment to the next, and a leak is what rises above all of them.
  constexpr int kWarmRoundSeconds = 20;
  constexpr int kWarmRounds = 3;
  long long warmCompleted = 0;
  long long warmRequests = 0;
  std::size_t warmKb = 0;
  std::vector<std::size_t> idleKb;
  for (int round = 0; round < kWarmRounds; ++round) {
    const WrkRun warm = runWrk(port, cookie, kWarmRoundSeconds);
    expectClean(warm, "warm-up");
    warmCompleted += warm.completed;
    warmRequests += warm.requests;
    idleKb.push_back(settled());
    warmKb = std::max(warmKb, idleKb.back());
  }

  // The measured run, in two equal halves, each measured idle after it.
  // HEAD is sent from here: wrk cannot read a reply that announces a body it
  // does not carry.
  struct Half {
    WrkRun run;
    long long heads = 0;
    long long badHeads = 0;
    std::size_t idleKb = 0;
  };
  const auto half = [&](int halfSeconds) {
    std::atomic<bool> stop{false};
    std::atomic<long long> heads{0};
    std::atomic<long long> badHeads{0};
    std::thread head([&] {
      while (!stop) {
        try {
          ++(request(port, "HEAD", "/scripts/tally.css").status == 200 ? heads : badHeads);
        } catch (const std::exception&) {
          ++badHeads;
        }
      }
    });
    Half done;
    done.run = runWrk(port, cookie, halfSeconds);
    stop = true;
    head.join();
    done.heads = heads;
    done.badHeads = badHeads;
    expectClean(done.run, "measured run");
    done.idleKb = settled();
    return done;
  };
  const int halfSeconds = std::max(1, seconds / 2);
  const Half first = half(halfSeconds);
  const Half second = half(halfSeconds);
  EXPECT_GT(first.heads + second.heads, 0);
  EXPECT_EQ(first.badHeads + second.badHeads, 0);
  const long long completed = first.run.completed + second.run.completed;
  const long long requests = first.run.requests + second.run.requests;

  const long long added = historyRows(service) - rowsBefore;
  EXPECT_EQ(added, warmCompleted + completed) << "history rows against 200 replies to /completeTask";

  // A leak grows memory with the requests served, in each half alike, each
  // time above the most the idle service held before. What the allocator
  // keeps, and the page caches of the database connections that peaks of
  // load opened, move it by megabytes from one idle moment to the next
  // (from 17 to 22 MB and back between rounds of the warm-up on two cores),
  // whatever the length of the run; a rise of that kind shows in one half,
  // not in both. So a leak is a rise in both halves of more than
  // kLeakBytesPerRequest for each request the half served.
  constexpr long long kLeakBytesPerRequest = 16;
  const auto rise = [](std::size_t after, std::size_t before) {
    return (static_cast<long long>(after) - static_cast<long long>(before)) * 1024;
  };
  const long long firstRise = rise(first.idleKb, warmKb);
  const long long secondRise = rise(second.idleKb, std::max(warmKb, first.idleKb));
  const long long firstServed = first.run.requests + first.heads;
  const long long secondServed = second.run.requests + second.heads;
  std::printf(
      "load memory: own resident memory when idle after the warm-up's rounds %zu, %zu, %zu kB, after the "
      "measured halves %zu and %zu kB (%lld and %lld requests)\n",
      idleKb[0], idleKb[1], idleKb[2], first.idleKb, second.idleKb, firstServed, secondServed);
  EXPECT_FALSE(firstRise > kLeakBytesPerRequest * firstServed &&
               secondRise > kLeakBytesPerRequest * secondServed)
      << "memory rose in both halves: by " << firstRise / 1024 << " kB over " << firstServed
      << " requests, then by " << secondRise / 1024 << " kB over " << secondServed << " requests";
  EXPECT_LE(databaseDescriptors(service.pid()), kMaxDatabaseDescriptors);

  // Every request the server saw, by route and status, from its log.
  LogCounts log;
  EXPECT_TRUE(eventually(
      [&] {
        log = countLog(service.server().out());
        return log.byRoute["POST /completeTask"][200] == added;
      },
      30s))
      << "the log shows " << log.byRoute["POST /completeTask"][200] << " stored completions of " << added;
  for (const auto& [route, statuses] : log.byRoute) {
    const auto allowed = allowedStatuses().find(route);
    for (const auto& [status, count] : statuses) {
      const bool expected = allowed != allowedStatuses().end() && allowed->second.contains(status);
      EXPECT_TRUE(expected) << count << " x " << status << " for " << route;
    }
  }
  EXPECT_EQ(allowedStatuses().size(), log.byRoute.size()) << "a route of the mix was never logged";
  std::error_code noWal;
  const auto walBytes = std::filesystem::file_size(service.database().string() + "-wal", noWal);
  std::printf(
      "load: %d s at %d connections after %d s of warm-up: %lld requests (%lld in the warm-up, %lld HEAD), "
      "%lld completions stored, own resident memory %zu kB after warm-up and %zu kB after, %lld log lines, "
      "write-ahead log %llu kB\n",
      2 * halfSeconds, kConnections, kWarmRounds * kWarmRoundSeconds, requests, warmRequests,
      first.heads + second.heads, added, warmKb, second.idleKb, log.lines,
      noWal ? 0ull : static_cast<unsigned long long>(walBytes / 1024));
}

// The whole history is one reply of some megabytes. What it takes must come
// back once it is sent: rounds of such replies, each on every thread at
// once, leave the idle service with most of their peak given back (what
// stays is chiefly the page cache of each connection that read the rows),
// and more rounds leave it where the first ones did.
TEST(Load, TheWholeHistoryTakesItsMemoryOnlyWhileItIsSent) {
  if (kSanitizedBuild) GTEST_SKIP() << "memory is measured in the plain build";
  RunningService service;
  seedHistory(service, 60000);
  const int port = service.port();
  const auto round = [port](const std::string& target, std::size_t atLeast) {
    std::vector<std::future<HttpReply>> replies;
    for (int i = 0; i < 32; ++i) {
      replies.push_back(
          std::async(std::launch::async, [port, target] { return request(port, "GET", target); }));
    }
    for (auto& r : replies) {
      const HttpReply reply = r.get();
      EXPECT_EQ(reply.status, 200);
      EXPECT_GE(reply.body.size(), atLeast);
    }
  };
  const auto idle = [&service] {
    std::this_thread::sleep_for(server::IdleMemory::kDelay + 1s);
    return residentKb(service.pid());
  };
  round("/getHistory?uid=424242", 0);
  const std::size_t before = idle();
  for (int i = 0; i < 2; ++i) round("/getHistory", 60000u * 100);
  const std::size_t settled = idle();
  for (int i = 0; i < 4; ++i) round("/getHistory", 60000u * 100);
  const std::size_t after = idle();
  const std::size_t peak = peakResidentKb(service.pid());
  EXPECT_LE(after, settled + settled / 10) << "after two rounds " << settled << " kB";
  // Streamed, 32 whole replies at once hold a few pieces each, not the
  // list: the peak stays far below one list per reply (6 MB each here).
  constexpr std::size_t kStreamedPeakKb = 64 * 1024;
  EXPECT_LE(peak - std::min(peak, before), kStreamedPeakKb) << "before the rounds " << before << " kB";
  // What stays after them is what serving any read leaves (the
  // connections' page caches, the threads' allocator arenas), within the
  // larger of half the peak's growth and an allowance for those.
  constexpr std::size_t kKeptKb = 32 * 1024;
  EXPECT_LE(after - std::min(after, before), std::max((peak - before) / 2, kKeptKb))
      << "before the rounds " << before << " kB, at the peak " << peak << " kB";
  std::printf(
      "whole history of 60000 rows, rounds of 32: resident memory %zu kB before, %zu kB after 2, %zu kB "
      "after 6, "
      "%zu kB at the peak\n",
      before, settled, after, peak);
}

}  // namespace
}  // namespace tally::testing
