#include "support/http_client.hpp"
#include "support/server_process.hpp"
#include "support/test_support.hpp"

#include "store/defaults.hpp"

#include "store/connection.hpp"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <map>
#include <regex>
#include <thread>

namespace tally::testing {
namespace {

using namespace std::chrono_literals;

class Serving : public ::testing::Test {
 protected:
  void SetUp() override {
    makeWorkdir(dir_.path(), true);
    server_ = std::make_unique<ServerProcess>(dir_.path());
  }

  int port() const { return server_->port(); }

  TempDir dir_;
  std::unique_ptr<ServerProcess> server_;
};

TEST_F(Serving, PathsWithoutARouteGetThePlain404) {
  for (const auto& [method, path] : std::vector<std::pair<std::string, std::string>>{{"PUT", "/login"},
                                                                                     {"DELETE", "/getTasks"},
                                                                                     {"GET", "/nowhere"},
                                                                                     {"GET", "/login"},
                                                                                     {"POST", "/getTasks"}}) {
    SCOPED_TRACE(method + " " + path);
    const HttpReply r = request(port(), method, path);
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(r.body, "404 page not found");
    EXPECT_EQ(r.header("Content-Type"), "text/plain");
  }
  const HttpReply head = request(port(), "HEAD", "/");
  EXPECT_EQ(head.status, 404);
  EXPECT_EQ(head.body, "");
}

TEST_F(Serving, TrailingSlashesRedirectWithoutALogLine) {
  const HttpReply get = request(port(), "GET", "/getTasks/?x=1");
  EXPECT_EQ(get.status, 301);
  EXPECT_EQ(get.header("Location"), "/getTasks?x=1");
  const HttpReply post = request(port(), "POST", "/login/", "{}");
  EXPECT_EQ(post.status, 307);
  EXPECT_EQ(post.header("Location"), "/login");

  ASSERT_TRUE(server_->waitForOutput("redirecting request 307: \"/login\" --> \"/login\"\n", 5s));
  const std::string out = server_->out();
  EXPECT_NE(out.find("[TALLY-debug] redirecting request 301: \"/getTasks\" --> \"/getTasks?x=1\"\n"),
            std::string::npos);
  EXPECT_EQ(out.find("\"/getTasks/"), std::string::npos) << "a redirect was logged as a request";
}

// What the API sends holds personal data: no cache keeps it and no browser
// guesses another type for it, whatever the status and with or without a
// body. The page and the scripts keep their own caching.
TEST_F(Serving, APIRepliesAreNeitherStoredNorSniffed) {
  struct Case {
    const char* method;
    const char* target;
    std::string body;
    int status;
    const char* cacheControl;
  };
  const Case cases[] = {
      {"GET", "/getTasks", "", 200, "no-store"},
      {"GET", "/getHistory", "", 200, "no-store"},
      {"GET", "/getHistory?uid=x", "", 400, "no-store"},
      {"GET", "/getUsers", "", 401, "no-store"},
      {"GET", "/getLeaderboard", "", 401, "no-store"},
      {"POST", "/addTask", R"({"tid": 0, "name": "x", "points": 1})", 401, "no-store"},
      {"POST", "/completeTask", "{}", 401, "no-store"},
      {"POST", "/login", "{", 400, "no-store"},
      {"POST", "/login", R"({"name": "nobody", "password": "x"})", 404, "no-store"},
      {"POST", "/logout", "", 204, "no-store"},
      {"GET", "/nowhere", "", 404, "no-store"},
      {"DELETE", "/getTasks", "", 404, "no-store"},
      {"GET", "/", "", 200, ""},
      {"GET", "/scripts/tally.js", "", 200, "no-cache"},
      {"GET", "/scripts/missing.js", "", 404, "no-cache"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    const HttpReply r = request(port(), c.method, c.target, c.body);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.header("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(r.header("Cache-Control"), c.cacheControl);
  }
  runSql(dir_ / "database/data.db", "DROP TABLE activities;");
  const HttpReply failed = request(port(), "GET", "/getTasks");
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(failed.header("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(failed.header("Cache-Control"), "no-store");
}

TEST_F(Serving, EveryRequestIsLoggedOnStandardOutput) {
  request(port(), "GET", "/getTasks?a=b");
  request(port(), "GET", "/nowhere");
  // A line is written once its reply is out, so the client may be served
  // before the line of its previous request is: wait for both.
  ASSERT_TRUE(server_->waitForOutput("\"/nowhere\"\n", 5s));
  ASSERT_TRUE(server_->waitForOutput("\"/getTasks?a=b\"\n", 5s));
  const std::string out = server_->out();
  const std::regex line(R"(\[TALLY\] \d{4}/\d\d/\d\d - \d\d:\d\d:\d\d \| 200 \| {0,12}[0-9.]+(ns|µs|ms|s) \|)"
                        R"(       127\.0\.0\.1 \| GET      "/getTasks\?a=b"\n)");
  EXPECT_TRUE(std::regex_search(out, line)) << out;
  EXPECT_NE(out.find("| 404 |"), std::string::npos);
}

TEST_F(Serving, AFailingHandlerIs500WithAReportAndTheServerGoesOn) {
  runSql(dir_ / "database/data.db", "DROP TABLE activities;");
  const HttpReply failed = request(port(), "GET", "/getTasks");
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(failed.body, "");
  EXPECT_EQ(request(port(), "GET", "/getHistory").status, 200);
  ASSERT_TRUE(server_->waitForOutput("\"/getHistory\"", 5s));
  EXPECT_TRUE(server_->waitForOutput("| 500 |", 5s));
  const std::string err = server_->err();
  EXPECT_NE(err.find("panic recovered:\nGET \"/getTasks\" HTTP/1.1\r\n"), std::string::npos) << err;
  EXPECT_NE(err.find("no such table: activities"), std::string::npos) << err;
}

// The failure report goes to a terminal as often as the log does: what a
// client sent reaches it quoted, and its credentials not at all.
TEST_F(Serving, TheFailureReportQuotesTheHeadAndHidesCredentials) {
  runSql(dir_ / "database/data.db", "DROP TABLE activities;");
  const HttpReply failed = request(port(), "GET", "/getTasks", "",
                                   {{"User-Agent",
                                     "\xc2\x9b"
                                     "2J \xff"},
                                    {"Proxy-Authorization", "Basic cHJveHktc2VjcmV0"},
                                    {"X-Api-Key", "key-secret"},
                                    {"X-CSRF-Token", "csrf-secret"}});
  EXPECT_EQ(failed.status, 500);
  ASSERT_TRUE(server_->waitForOutput("| 500 |", 5s));
  const std::string err = server_->err();
  // (The parser refuses other controls in a head; bytes from 0x80 on it
  // lets through, and U+009B alone is a CSI to many terminals.)
  EXPECT_NE(err.find("User-Agent: \"\\u009b2J \\xff\"\r\n"), std::string::npos) << err;
  EXPECT_EQ(err.find("\xc2\x9b"), std::string::npos) << err;
  EXPECT_EQ(err.find("\xff"), std::string::npos) << err;
  for (const char* masked : {"Proxy-Authorization: *\r\n", "X-Api-Key: *\r\n", "X-CSRF-Token: *\r\n"}) {
    EXPECT_NE(err.find(masked), std::string::npos) << masked << "\n" << err;
  }
  EXPECT_EQ(err.find("secret"), std::string::npos) << err;
  EXPECT_EQ(err.find("cHJveHktc2VjcmV0"), std::string::npos) << err;
}

TEST_F(Serving, HeadsAndBodiesOverTheLimitsAreRefused) {
  const std::string bigHead =
      "GET / HTTP/1.1\r\nHost: localhost\r\nX-Big: " + std::string(70 * 1024, 'a') + "\r\n\r\n";
  EXPECT_EQ(rawExchange(port(), bigHead).substr(0, 12), "HTTP/1.1 431");

  const std::string declared =
      "POST /addTask HTTP/1.1\r\nHost: localhost\r\nContent-Length: 2000000\r\n\r\n{";
  EXPECT_EQ(rawExchange(port(), declared).substr(0, 12), "HTTP/1.1 413");

  // To a route that reads every body: /addTask would refuse one without a session unread.
  std::string chunked = "POST /login HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: chunked\r\n\r\n";
  for (int i = 0; i < 20; ++i) chunked += "10000\r\n" + std::string(0x10000, ' ') + "\r\n";
  chunked += "0\r\n\r\n";
  EXPECT_EQ(rawExchange(port(), chunked).substr(0, 12), "HTTP/1.1 413");

  EXPECT_EQ(rawExchange(port(), "NOT HTTP AT ALL\r\n\r\n").substr(0, 12), "HTTP/1.1 400");
  EXPECT_EQ(request(port(), "GET", "/getTasks").status, 200);
}

TEST_F(Serving, StaticFilesAndTheirMisses) {
  const HttpReply script = request(port(), "GET", "/scripts/tally.js");
  EXPECT_EQ(script.status, 200);
  EXPECT_EQ(script.body, readFile(dir_ / "scripts/tally.js"));
  EXPECT_TRUE(script.hasHeader("Last-Modified"));
  for (const char* miss : {"/scripts/", "/scripts/tally.js/", "/scripts/tally.js%2f", "/scripts/tally.js/.",
                           "/scripts/missing.js", "/scripts/../database/data.db",
                           "/scripts/%2e%2e/database/data.db", "/scripts/..%2fdatabase%2fdata.db"}) {
    SCOPED_TRACE(miss);
    const HttpReply r = request(port(), "GET", miss);
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(r.body, "");
  }
}

// A database call may wait up to the busy timeout; pages and scripts must not
// wait with it, even when every worker is stuck behind the lock.
TEST_F(Serving, ALockedDatabaseDelaysNoRequestThatDoesNotNeedIt) {
  // A rollback-journal file, so that an exclusive lock keeps readers out too.
  std::filesystem::remove(dir_ / "database/data.db");
  runSql(dir_ / "database/data.db",
         versionZeroTables() + "INSERT INTO activities (name, points) VALUES ('x', 1);");
  store::Connection holder((dir_ / "database/data.db").string(), store::kBusyTimeoutMs);
  holder.exec("BEGIN EXCLUSIVE;");
  // The lock is held 3 s from here, well inside the busy timeout, however long
  // the page requests below take (a sanitizer build makes them slow).
  const auto release = std::chrono::steady_clock::now() + 3000ms;

  std::vector<std::future<int>> blocked;
  for (int i = 0; i < 40; ++i) {
    blocked.push_back(
        std::async(std::launch::async, [this] { return request(port(), "GET", "/getTasks").status; }));
  }
  std::this_thread::sleep_for(300ms);
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(request(port(), "GET", "/").status, 200);
    EXPECT_EQ(request(port(), "GET", "/scripts/tally.js").status, 200);
  }
  int stillWaiting = 0;
  for (auto& f : blocked) stillWaiting += f.wait_for(0ms) == std::future_status::timeout;
  EXPECT_EQ(stillWaiting, 40) << "the page was served only after the lock went";

  std::this_thread::sleep_until(release);
  holder.exec("COMMIT;");
  for (auto& f : blocked) EXPECT_EQ(f.get(), 200);
}

// A log latency as formatLogLine writes it ("850ns", "48.3µs", "1.5ms",
// "2.0041s", "1m5s"), in seconds.
double loggedSeconds(const std::string& text) {
  std::smatch m;
  if (std::regex_match(text, m, std::regex(R"(([0-9.]+)(ns|µs|ms|s))"))) {
    const double value = std::stod(m[1]);
    const std::string unit = m[2];
    return unit == "ns" ? value / 1e9 : unit == "µs" ? value / 1e6 : unit == "ms" ? value / 1e3 : value;
  }
  if (std::regex_match(text, m, std::regex(R"((\d+)m([0-9.]+)s)")))
    return std::stod(m[1]) * 60 + std::stod(m[2]);
  ADD_FAILURE() << "not a logged latency: " << text;
  return 0;
}

// Every worker stuck behind another process's lock, and more writes queued
// behind them for a worker: the log must show what each client waited, the
// queue included, not only the time since a worker took the request.
TEST_F(Serving, TheLoggedLatencyIncludesTheWaitForAWorker) {
  constexpr int kWorkers = 32;
  constexpr int kWrites = 48;
  constexpr const char* kPassword = "a password for the lock";
  server_.reset();
  // A rollback journal, so that the exclusive lock below holds every write.
  runSql(dir_ / "database/data.db", "PRAGMA journal_mode=DELETE;");
  ASSERT_EQ(runAdmin(dir_.path(), {"user", "add", "writer", "--role", "admin"}, std::string(kPassword) + "\n")
                .status,
            0);
  server_ = std::make_unique<ServerProcess>(
      dir_.path(), std::map<std::string, std::string>{{"TALLY_WORKERS", std::to_string(kWorkers)}});
  const HttpReply in =
      request(port(), "POST", "/login", std::string(R"({"name":"writer","password":")") + kPassword + "\"}");
  ASSERT_EQ(in.status, 200);
  const std::string cookie = in.header("Set-Cookie").substr(0, in.header("Set-Cookie").find(';'));

  store::Connection holder((dir_ / "database/data.db").string(), store::kBusyTimeoutMs);
  holder.exec("BEGIN EXCLUSIVE;");
  const auto locked = std::chrono::steady_clock::now();
  struct Outcome {
    int status = 0;
    double seconds = 0;
  };
  std::vector<std::future<Outcome>> writes;
  for (int n = 0; n < kWrites; ++n) {
    writes.push_back(std::async(std::launch::async, [&, n] {
      const auto start = std::chrono::steady_clock::now();
      const int status = request(port(), "POST", "/addTask?n=" + std::to_string(n),
                                 R"({"tid": 0, "name": "queued", "points": 1})", {{"Cookie", cookie}})
                             .status;
      return Outcome{status, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count()};
    }));
  }
  std::this_thread::sleep_until(locked + 2s);
  holder.exec("COMMIT;");

  std::vector<Outcome> outcomes;
  for (auto& w : writes) outcomes.push_back(w.get());
  for (int n = 0; n < kWrites; ++n) {
    ASSERT_TRUE(server_->waitForOutput("\"/addTask?n=" + std::to_string(n) + "\"\n", 5s)) << n;
  }
  const std::string out = server_->out();
  const std::regex line(R"re(\| 200 \| +(\S+) \| +\S+ \| POST +"/addTask\?n=(\d+)"\n)re");
  std::map<int, double> logged;
  for (std::sregex_iterator it(out.begin(), out.end(), line), end; it != end; ++it) {
    logged[std::stoi((*it)[2])] = loggedSeconds((*it)[1]);
  }
  ASSERT_EQ(logged.size(), static_cast<std::size_t>(kWrites)) << out;
  for (int n = 0; n < kWrites; ++n) {
    SCOPED_TRACE("write " + std::to_string(n));
    EXPECT_EQ(outcomes[n].status, 200);
    // The client's time adds connecting, sending and reading, which can be half
    // a second of it with 80 threads on two cores under a sanitizer. Without
    // the queue's wait the 16 writes that found no free worker would log
    // milliseconds, so half of the client's time still tells the two apart.
    EXPECT_GE(logged[n], outcomes[n].seconds * 0.5) << "the client waited " << outcomes[n].seconds << " s";
  }
}

TEST_F(Serving, AThousandIdleConnectionsDoNotKeepNewClientsOut) {
  rlimit limit{};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_cur = limit.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &limit);
  ASSERT_GE(limit.rlim_cur, 1100u);
  // All from one address, beyond what its cap lets one client keep open by
  // default: the connections are to stay, not to make room for the others.
  server_ = std::make_unique<ServerProcess>(
      dir_.path(), std::map<std::string, std::string>{{"TALLY_MAX_CONNECTIONS_PER_CLIENT", "2000"}});

  std::vector<int> idle;
  for (int i = 0; i < 1000; ++i) {
    const int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port()));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    idle.push_back(s);
  }
  // Half of them finish a request and stay open for more.
  const std::string get = "GET / HTTP/1.1\r\nHost: localhost\r\n\r\n";
  for (std::size_t i = 0; i < idle.size(); i += 2)
    ASSERT_EQ(::send(idle[i], get.data(), get.size(), 0), ssize_t(get.size()));

  for (int i = 0; i < 10; ++i) EXPECT_EQ(request(port(), "GET", "/getTasks").status, 200);
  for (int s : idle) ::close(s);
}

}  // namespace
}  // namespace tally::testing
