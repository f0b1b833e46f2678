#include "support/http_client.hpp"
#include "support/server_process.hpp"
#include "support/test_support.hpp"

#include "store/connection.hpp"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/socket.h>
#include <netinet/in.h>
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
  for (const auto& [method, path] : std::vector<std::pair<std::string, std::string>>{
           {"PUT", "/login"}, {"DELETE", "/getTasks"}, {"GET", "/nowhere"}, {"GET", "/login"}, {"POST", "/getTasks"}}) {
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

  ASSERT_TRUE(server_->waitForOutput("redirecting request 307: /login --> /login\n", 5s));
  const std::string out = server_->out();
  EXPECT_NE(out.find("[TALLY-debug] redirecting request 301: /getTasks --> /getTasks?x=1\n"), std::string::npos);
  EXPECT_EQ(out.find("\"/getTasks/"), std::string::npos) << "a redirect was logged as a request";
}

TEST_F(Serving, EveryRequestIsLoggedOnStandardOutput) {
  request(port(), "GET", "/getTasks?a=b");
  request(port(), "GET", "/nowhere");
  // A line is written once its reply is out, so the client may be served
  // before the line of its previous request is: wait for both.
  ASSERT_TRUE(server_->waitForOutput("\"/nowhere\"\n", 5s));
  ASSERT_TRUE(server_->waitForOutput("\"/getTasks?a=b\"\n", 5s));
  const std::string out = server_->out();
  const std::regex line(
      R"(\[TALLY\] \d{4}/\d\d/\d\d - \d\d:\d\d:\d\d \| 200 \| {0,12}[0-9.]+(ns|µs|ms|s) \|       127\.0\.0\.1 \| GET      "/getTasks\?a=b"\n)");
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
  EXPECT_NE(err.find("panic recovered:\nGET /getTasks HTTP/1.1\r\n"), std::string::npos) << err;
  EXPECT_NE(err.find("no such table: activities"), std::string::npos) << err;
}

TEST_F(Serving, HeadsAndBodiesOverTheLimitsAreRefused) {
  const std::string bigHead = "GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(70 * 1024, 'a') + "\r\n\r\n";
  EXPECT_EQ(rawExchange(port(), bigHead).substr(0, 12), "HTTP/1.1 431");

  const std::string declared = "POST /addTask HTTP/1.1\r\nHost: x\r\nContent-Length: 2000000\r\n\r\n{";
  EXPECT_EQ(rawExchange(port(), declared).substr(0, 12), "HTTP/1.1 413");

  std::string chunked = "POST /addTask HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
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
  for (const char* miss : {"/scripts/", "/scripts/missing.js", "/scripts/../database/data.db",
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
         "CREATE TABLE activities (id INTEGER PRIMARY KEY, name TEXT, points INTEGER);"
         "INSERT INTO activities (name, points) VALUES ('x', 1);");
  store::Connection holder((dir_ / "database/data.db").string(), 5000);
  holder.exec("BEGIN EXCLUSIVE;");

  std::vector<std::future<int>> blocked;
  for (int i = 0; i < 40; ++i) {
    blocked.push_back(std::async(std::launch::async, [this] { return request(port(), "GET", "/getTasks").status; }));
  }
  std::this_thread::sleep_for(300ms);
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(request(port(), "GET", "/").status, 200);
    EXPECT_EQ(request(port(), "GET", "/scripts/tally.js").status, 200);
  }
  int stillWaiting = 0;
  for (auto& f : blocked) stillWaiting += f.wait_for(0ms) == std::future_status::timeout;
  EXPECT_EQ(stillWaiting, 40) << "the page was served only after the lock went";

  std::this_thread::sleep_for(2700ms);
  holder.exec("COMMIT;");
  for (auto& f : blocked) EXPECT_EQ(f.get(), 200);
}

TEST_F(Serving, AThousandIdleConnectionsDoNotKeepNewClientsOut) {
  rlimit limit{};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_cur = limit.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &limit);
  ASSERT_GE(limit.rlim_cur, 1100u);
  // All from one address, beyond what its cap lets one client keep open by
  // default: the connections are to stay, not to make room for the others.
  server_ = std::make_unique<ServerProcess>(dir_.path(),
                                            std::map<std::string, std::string>{{"TALLY_MAX_CONNECTIONS_PER_CLIENT", "2000"}});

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
  const std::string get = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
  for (std::size_t i = 0; i < idle.size(); i += 2) ASSERT_EQ(::send(idle[i], get.data(), get.size(), 0), ssize_t(get.size()));

  for (int i = 0; i < 10; ++i) EXPECT_EQ(request(port(), "GET", "/getTasks").status, 200);
  for (int s : idle) ::close(s);
}

}  // namespace
}  // namespace tally::testing
