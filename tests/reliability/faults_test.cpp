// Faults around a running service: a database that another process locks,
// a database folder that goes and comes back, clients that vanish halfway.
// The service runs throughout and must answer every request once the fault ends.

#include "support/reliability.hpp"
#include "support/test_support.hpp"

#include "support/http_client.hpp"

#include "store/connection.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace tally::testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// With a rollback journal an exclusive lock keeps readers out as well; the
// WAL file that `tally-admin init` makes would let them read on.
void useRollbackJournal(const fs::path& dir) {
  runSql(dir / "database/data.db", "PRAGMA journal_mode=DELETE;");
}

std::vector<std::future<int>> startReads(int port, int each) {
  std::vector<std::future<int>> replies;
  for (int i = 0; i < each; ++i) {
    for (const char* path : {"/getTasks", "/getHistory"}) {
      replies.push_back(
          std::async(std::launch::async, [port, path] { return request(port, "GET", path).status; }));
    }
  }
  return replies;
}

std::size_t pending(std::vector<std::future<int>>& replies) {
  std::size_t count = 0;
  for (auto& r : replies) count += r.wait_for(0ms) == std::future_status::timeout;
  return count;
}

// The group of markerTime that the completions of `tag` are timed in.
int groupOf(const std::string& tag) {
  static const std::map<std::string, int> groups{{"short-lock-", 1}, {"long-lock-", 2},  {"after-lock-", 3},
                                                 {"before-", 4},     {"while-gone-", 5}, {"after-", 6}};
  return groups.at(tag);
}

// Starts `each` posts to each write route at once, every one with a name
// or time of its own (`tag` and a number, markerTime(groupOf(tag), number))
// to find its row by.
std::vector<std::future<int>> startWrites(int port, const std::string& cookie, const std::string& tag,
                                          int each) {
  const std::vector<std::pair<std::string, std::string>> headers{{"Cookie", cookie}};
  std::vector<std::future<int>> replies;
  for (int i = 0; i < each; ++i) {
    const std::string task = R"({"name":")" + tag + std::to_string(i) + R"(","points":1})";
    const std::string done =
        R"({"uid":1,"tid":1,"time":")" + markerTime(groupOf(tag), i) + R"(","pointsGained":1})";
    replies.push_back(std::async(std::launch::async,
                                 [=] { return request(port, "POST", "/addTask", task, headers).status; }));
    replies.push_back(std::async(
        std::launch::async, [=] { return request(port, "POST", "/completeTask", done, headers).status; }));
  }
  return replies;
}

class DatabaseLock : public ::testing::Test {
 protected:
  void SetUp() override {
    cookie_ = service_.cookie();
    ASSERT_EQ(request(service_.port(), "GET", "/getTasks").status, 200);
  }
  void lock() { holder_.exec("BEGIN EXCLUSIVE;"); }
  void unlock() { holder_.exec("COMMIT;"); }
  long long rowsTagged(const std::string& tag) {
    return countRows(service_.database(), "SELECT count(*) FROM activities WHERE name LIKE '" + tag + "%'") +
           countRows(service_.database(), "SELECT count(*) FROM history WHERE time LIKE '" +
                                              markerGroupPrefix(groupOf(tag)) + "%'");
  }

  RunningService service_{{}, useRollbackJournal};
  store::Connection holder_{service_.database().string(), store::kBusyTimeoutMs};
  std::string cookie_;
};

TEST_F(DatabaseLock, ALockShorterThanTheBusyTimeoutIsWaitedOut) {
  lock();
  auto reads = startReads(service_.port(), 10);
  auto writes = startWrites(service_.port(), cookie_, "short-lock-", 5);
  auto login = std::async(std::launch::async, [this] {
    return request(
               service_.port(), "POST", "/login",
               R"({"name":"tester","password":")" + std::string(RunningService::kTesterPassword) + R"("})")
        .status;
  });
  std::this_thread::sleep_for(3s);
  EXPECT_EQ(pending(reads), reads.size()) << "a read got past the lock";
  EXPECT_EQ(pending(writes), writes.size()) << "a write got past the lock";
  unlock();
  for (auto& r : reads) EXPECT_EQ(r.get(), 200);
  for (auto& w : writes) EXPECT_EQ(w.get(), 200);
  EXPECT_EQ(login.get(), 200);
  EXPECT_EQ(rowsTagged("short-lock-"), 10);
}

TEST_F(DatabaseLock, ALockLongerThanTheBusyTimeoutFailsRequestsAndThenTheyRecover) {
  lock();
  const auto locked = std::chrono::steady_clock::now();
  auto reads = startReads(service_.port(), 10);
  auto writes = startWrites(service_.port(), cookie_, "long-lock-", 5);
  // Every request gives up after the busy timeout, while the lock still holds.
  for (auto& r : reads) EXPECT_EQ(r.get(), 500);
  for (auto& w : writes) EXPECT_EQ(w.get(), 304);
  std::this_thread::sleep_until(locked + 6s);
  unlock();
  EXPECT_EQ(rowsTagged("long-lock-"), 0);

  for (auto& r : startReads(service_.port(), 5)) EXPECT_EQ(r.get(), 200);
  for (auto& w : startWrites(service_.port(), cookie_, "after-lock-", 3)) EXPECT_EQ(w.get(), 200);
  EXPECT_EQ(rowsTagged("after-lock-"), 6);
  EXPECT_NE(service_.server().err().find("database is locked"), std::string::npos);
}

// A lock held past the busy timeout, by route: the ledger's first writes
// answer 304 as they always have; the later write routes (a claim, a
// redemption, a person, an activity) answer 503 with Retry-After; none of
// them stores anything. The writes take the process's write turn one after
// another, each waiting out the timeout.
TEST_F(DatabaseLock, ALockPastTheBusyTimeoutIs503WithRetryAfterOnTheLaterWrites) {
  struct Case {
    const char* path;
    const char* body;
    int status;
  };
  const Case cases[] = {
      {"/addTask", R"({"name":"locked-task","points":1})", 304},
      {"/claimTask", R"({"tid":1})", 503},
      {"/redeemReward", R"({"rewardId":1})", 503},
      {"/renamePerson", R"({"uid":2,"name":"Locked Out"})", 503},
      {"/createTask", R"({"name":"locked-activity","points":2})", 503},
  };
  const std::vector<std::pair<std::string, std::string>> headers{{"Cookie", cookie_}};
  lock();
  std::vector<std::future<HttpReply>> replies;
  for (const Case& c : cases) {
    replies.push_back(std::async(
        std::launch::async, [&, c] { return request(service_.port(), "POST", c.path, c.body, headers); }));
  }
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const HttpReply reply = replies[i].get();
    EXPECT_EQ(reply.status, cases[i].status) << cases[i].path;
    EXPECT_EQ(reply.header("Retry-After"), cases[i].status == 503 ? "1" : "") << cases[i].path;
    EXPECT_EQ(reply.body, "") << cases[i].path;
  }
  unlock();
  EXPECT_EQ(countRows(service_.database(), "SELECT count(*) FROM activities WHERE name LIKE 'locked-%'"), 0);
  EXPECT_EQ(countRows(service_.database(), "SELECT count(*) FROM users WHERE name = 'Locked Out'"), 0);
  EXPECT_EQ(countRows(service_.database(), "SELECT count(*) FROM claims"), 0);
  EXPECT_EQ(countRows(service_.database(), "SELECT count(*) FROM redemptions"), 0);
}

// SQLite treats a file whose header's write version (byte 18) is above 2 as
// read-only, for every process: a read-only file that root cannot write
// either, as the tests run as root in CI, where a mode of 0444 or a folder
// without write permission would change nothing. The change counter (bytes
// 24 to 27) moves with it so that open connections read the header again.
void setWriteVersion(const fs::path& file, char version) {
  std::fstream bytes(file, std::ios::in | std::ios::out | std::ios::binary);
  bytes.seekp(18);
  bytes.put(version);
  bytes.seekg(24);
  unsigned char counter[4] = {};
  bytes.read(reinterpret_cast<char*>(counter), 4);
  for (int i = 3; i >= 0 && ++counter[i] == 0; --i) {
  }
  bytes.seekp(24);
  bytes.write(reinterpret_cast<const char*>(counter), 4);
}

// Logins whose session cannot be stored are the service's trouble, not the
// caller's: 503 with Retry-After, one line in the log for the whole run and
// none of the recovery's reports; the first login that works again says so.
TEST(UnwritableFile, LoginsAnswer503WithOneLineForTheRunAndWorkOnceTheFileDoes) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> spoil;
    std::function<void(const fs::path&)> mend;  // empty: stays spoilt
    std::string why;
  };
  const std::vector<Case> cases{
      {"a read-only file", [](const fs::path& f) { setWriteVersion(f, 3); },
       [](const fs::path& f) { setWriteVersion(f, 1); }, "attempt to write a readonly database"},
      {"the sessions' first page damaged",
       [](const fs::path& f) { damageFirstPage(f, "sessions"); },
       {},
       "database disk image is malformed"},
  };
  const std::string body = R"({"name":"plain","password":"Plain-Password-1"})";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RunningService service({}, [&c](const fs::path& dir) {
      const fs::path file = dir / "database/data.db";
      runSql(file,
             "PRAGMA journal_mode=DELETE; INSERT INTO users VALUES ('plain', 'Plain-Password-1', 50, "
             "'member');");
      c.spoil(file);
    });
    for (int i = 0; i < 5; ++i) {
      const HttpReply refused = request(service.port(), "POST", "/login", body);
      EXPECT_EQ(refused.status, 503);
      EXPECT_EQ(refused.header("Retry-After"), "1");
      EXPECT_EQ(refused.header("Set-Cookie"), "");
    }
    const std::string err = service.server().err();
    EXPECT_EQ(err.find("panic recovered"), std::string::npos) << err;
    const auto first = err.find("login: cannot store the session: ");
    ASSERT_NE(first, std::string::npos) << err;
    EXPECT_EQ(err.find("login: cannot store the session: ", first + 1), std::string::npos) << err;
    EXPECT_NE(err.find(c.why), std::string::npos) << err;
    if (!c.mend) continue;
    c.mend(service.database());
    EXPECT_EQ(request(service.port(), "POST", "/login", body).status, 200);
    EXPECT_NE(service.server().err().find(
                  "login: cannot store the session: works again, after 5 requests answered 503"),
              std::string::npos)
        << service.server().err();
  }
}

// The folder can be missing at start, made later, lose its file to an
// operator's mistake and get it back: the service follows without a restart
// and never answers from a file that is no longer there.
TEST(DatabaseFolder, MissingThenCreatedThenFilledThenGoneAndBack) {
  const fs::path source(TALLY_SOURCE_DIR);
  RunningService service({},
                         [](const fs::path& dir) { fs::rename(dir / "database", dir / "database.made"); });
  const int port = service.port();
  const fs::path folder = service.dir() / "database";
  const auto reads = [port] {
    return std::vector<int>{request(port, "GET", "/getTasks").status,
                            request(port, "GET", "/getHistory").status};
  };
  const auto login = [port] {
    return request(port, "POST", "/login", R"({"name":"demo","password":"x"})").status;
  };

  EXPECT_EQ(reads(), (std::vector<int>{500, 500}));
  EXPECT_EQ(login(), 500);
  fs::create_directory(folder);
  EXPECT_EQ(reads(), (std::vector<int>{500, 500})) << "an empty file has no tables";
  EXPECT_EQ(login(), 500);
  EXPECT_TRUE(fs::exists(folder / "data.db"));

  runSql(folder / "data.db", readFile(source / "database/schema.sql") +
                                 "INSERT INTO activities (name, points) VALUES ('Water the plants', 3);");
  EXPECT_EQ(reads(), (std::vector<int>{200, 200}));
  EXPECT_NE(request(port, "GET", "/getTasks").body.find("Water the plants"), std::string::npos);

  // The database that was made before the start, with its users, put in place.
  fs::remove_all(folder);
  fs::rename(service.dir() / "database.made", folder);
  EXPECT_EQ(reads(), (std::vector<int>{200, 200}));
  const std::string cookie = service.cookie();
  for (auto& w : startWrites(port, cookie, "before-", 2)) EXPECT_EQ(w.get(), 200);

  // Several connections stay in the pool; each must notice the file is gone.
  for (auto& r : startReads(port, 8)) EXPECT_EQ(r.get(), 200);
  fs::rename(folder, service.dir() / "database.away");
  for (auto& r : startReads(port, 8)) EXPECT_EQ(r.get(), 500);
  for (auto& w : startWrites(port, cookie, "while-gone-", 4)) EXPECT_EQ(w.get(), 304);
  fs::rename(service.dir() / "database.away", folder);
  EXPECT_EQ(reads(), (std::vector<int>{200, 200}));
  for (auto& w : startWrites(port, cookie, "after-", 2)) EXPECT_EQ(w.get(), 200);
  EXPECT_EQ(countRows(folder / "data.db", "SELECT count(*) FROM history WHERE time LIKE '" +
                                              markerGroupPrefix(groupOf("while-gone-")) + "%'"),
            0);
  EXPECT_EQ(countRows(folder / "data.db", "SELECT count(*) FROM history WHERE time LIKE '" +
                                              markerGroupPrefix(groupOf("before-")) + "%' OR time LIKE '" +
                                              markerGroupPrefix(groupOf("after-")) + "%'"),
            4);
}

struct Departure {
  const char* name;
  std::string bytes;
  bool readSome;  // waits for the first bytes of the reply before leaving
};

TEST(Disconnects, ClientsThatLeaveMidRequestOrMidReplyLeakNothing) {
  RunningService service;
  const int port = service.port();
  writeFile(service.dir() / "scripts/big.bin", std::string(8 * 1024 * 1024, 'b'));
  const std::string big = "GET /scripts/big.bin HTTP/1.1\r\nHost: localhost\r\n\r\n";
  const std::string login = R"({"name":"nobody","password":"x"})";
  const std::vector<Departure> departures{
      {"in the request line", "GET /getTa", false},
      {"in the headers", "GET /getTasks HTTP/1.1\r\nHost: localhost\r\nX-Pad", false},
      {"in a body", "POST /login HTTP/1.1\r\nHost: localhost\r\nContent-Length: 100\r\n\r\n{\"name\"", false},
      {"in a chunked body",
       "POST /login HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: chunked\r\n\r\n20\r\n{\"na", false},
      {"as soon as the request is sent",
       "POST /login HTTP/1.1\r\nHost: localhost\r\nContent-Length: " + std::to_string(login.size()) +
           "\r\n\r\n" + login,
       false},
      {"before reading a large reply", big, false},
      {"in the middle of a large reply", big, true},
      {"between two requests", "GET /getTasks HTTP/1.1\r\nHost: localhost\r\n\r\nGET /getHis", true},
  };

  ASSERT_EQ(request(port, "GET", "/getTasks").status, 200);
  ASSERT_EQ(request(port, "GET", "/scripts/big.bin").status, 200);
  warmUpConnections(port);
  const std::size_t baseline = otherDescriptors(service.pid());
  const std::string before = describeDescriptors(service.pid());

  for (const Departure& d : departures) {
    SCOPED_TRACE(d.name);
    for (int round = 0; round < 20; ++round) {
      RawSocket socket(port);
      socket.send(d.bytes);
      if (d.readSome) {
        EXPECT_FALSE(socket.readUntil("HTTP/1.1 200", 10s).empty());
      }
      if (round % 2 == 0) {
        socket.reset();
      } else {
        socket.close();
      }
    }
    EXPECT_EQ(request(port, "GET", "/getTasks").status, 200);
  }
  EXPECT_EQ(request(port, "GET", "/scripts/big.bin").body.size(), 8u * 1024 * 1024);
  EXPECT_TRUE(eventually([&] { return otherDescriptors(service.pid()) <= baseline; }, 15s))
      << "before: " << before << "\nafter: " << describeDescriptors(service.pid());
  EXPECT_LE(databaseDescriptors(service.pid()), kMaxDatabaseDescriptors);
}

}  // namespace
}  // namespace tally::testing
