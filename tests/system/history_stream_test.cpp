// The whole history of a real file, streamed by the running service: the
// body is the very list of one user's rows (every row is theirs), which is
// walked by other batches, over HTTP/1.1 chunks and HTTP/1.0; a client that reads nothing holds no read on
// the file, so writers go on; beyond TALLY_HISTORY_STREAMS the others wait
// their turn and are served; a row that cannot be read past the first batch
// cuts the reply and the service goes on.

#include "support/http_client.hpp"
#include "support/reliability.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <map>
#include <sstream>
#include <string>
#include <thread>

namespace tally::testing {
namespace {

using namespace std::chrono_literals;

// `n` rows of user 7 whose texts need escapes, unicode and ill-formed UTF-8,
// with points up to the integer limits.
std::string oddRows(int n) {
  return "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " + std::to_string(n) +
         ") INSERT INTO history SELECT 7, i % 5, "
         "CASE i % 4 WHEN 0 THEN 'q\"\\' || i || char(1, 8232) WHEN 1 THEN '<b>&' || i || ' Zoë 😀' "
         "WHEN 2 THEN CAST(X'FF' AS TEXT) || i ELSE '2026-12-21T08:00:00.000Z' END, "
         "CASE i % 3 WHEN 0 THEN 9223372036854775807 - i WHEN 1 THEN -9223372036854775807 + i ELSE i END "
         "FROM n;";
}

std::string bodyOf(const std::string& raw) {
  const auto end = raw.find("\r\n\r\n");
  return end == std::string::npos ? std::string() : raw.substr(end + 4);
}

std::string headOf(const std::string& raw) { return raw.substr(0, raw.find("\r\n\r\n")); }

// The service's count of attempts in place given up for a worker, or -1
// when /metrics does not show it.
double inPlaceRetries(int port) {
  std::istringstream lines(request(port, "GET", "/metrics").body);
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("tally_http_in_place_retries_total"))
      return std::stod(line.substr(line.rfind(' ') + 1));
  }
  return -1;
}

TEST(HistoryStream, TheStreamedBodyIsTheListBuiltWhole) {
  RunningService service;
  runSql(service.database(), oddRows(5000));
  const int port = service.port();
  const HttpReply built = request(port, "GET", "/getHistory?uid=7");
  ASSERT_EQ(built.status, 200);
  EXPECT_EQ(built.header("Transfer-Encoding"), "chunked");
  const HttpReply streamed = request(port, "GET", "/getHistory");
  EXPECT_EQ(streamed.status, 200);
  EXPECT_EQ(streamed.header("Transfer-Encoding"), "chunked");
  EXPECT_EQ(streamed.header("Content-Type"), built.header("Content-Type"));
  EXPECT_EQ(streamed.header("Cache-Control"), "no-store");
  EXPECT_EQ(streamed.body, built.body);

  RawSocket old(port);
  ASSERT_TRUE(old.send("GET /getHistory HTTP/1.0\r\n\r\n"));
  const std::string raw = old.readUntilClosed(20s);
  EXPECT_TRUE(raw.starts_with("HTTP/1.0 200")) << headOf(raw);
  EXPECT_EQ(headOf(raw).find("Transfer-Encoding"), std::string::npos) << headOf(raw);
  EXPECT_EQ(bodyOf(raw), built.body);
}

TEST(HistoryStream, AHistoryInOneBatchIsAnsweredWhole) {
  RunningService service;
  runSql(service.database(), oddRows(10));
  const HttpReply reply = request(service.port(), "GET", "/getHistory");
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.header("Content-Length"), std::to_string(reply.body.size()));
  EXPECT_FALSE(reply.hasHeader("Transfer-Encoding"));
  EXPECT_EQ(reply.body, request(service.port(), "GET", "/getHistory?uid=7").body);
}

// A history longer than an attempt in place may step goes to a worker
// straight away: no attempt gives up on it. One user's list of the same
// rows is still tried in place, and that attempt, given up, is counted.
TEST(HistoryStream, TheWholeHistoryIsNotTriedInPlace) {
  RunningService service(std::map<std::string, std::string>{{"TALLY_METRICS", "loopback"}});
  runSql(service.database(), oddRows(300));
  const int port = service.port();
  ASSERT_EQ(inPlaceRetries(port), 0);
  const HttpReply whole = request(port, "GET", "/getHistory");
  ASSERT_EQ(whole.status, 200);
  EXPECT_EQ(inPlaceRetries(port), 0) << "the whole history was tried in place first";
  const HttpReply chosen = request(port, "GET", "/getHistory?uid=7");
  ASSERT_EQ(chosen.status, 200);
  EXPECT_EQ(chosen.body, whole.body);
  EXPECT_EQ(inPlaceRetries(port), 1);
}

// On a rollback-journal file, a read held while the reply waits for the
// client would keep every writer out past the busy timeout (then 304).
TEST(HistoryStream, AClientThatReadsNothingKeepsNoWriterOut) {
  RunningService service({}, [](const std::filesystem::path& dir) {
    runSql(dir / "database/data.db", "PRAGMA journal_mode=DELETE;");
  });
  runSql(service.database(), oddRows(200000));
  const int port = service.port();
  RawSocket stalled(port, "127.0.0.1", 4096);
  ASSERT_TRUE(stalled.send("GET /getHistory HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
  // Its reply is under way once some of it waits for the client.
  ASSERT_TRUE(eventually([port] { return unsentBytesAt(port) > 0; }, 30s));
  // The tester's own completion: the uid the file gave them lies above the rows' uid 7.
  const std::vector<std::pair<std::string, std::string>> tester{{"Cookie", service.cookie()}};
  const std::string session = request(port, "GET", "/getSession", "", tester).body;
  const std::size_t uidAt = session.find("\"uid\": ");
  ASSERT_NE(uidAt, std::string::npos) << session;
  const std::string uid = session.substr(uidAt + 7, session.find(',', uidAt) - uidAt - 7);
  const auto start = std::chrono::steady_clock::now();
  const HttpReply wrote =
      request(port, "POST", "/completeTask",
              R"({"uid":)" + uid + R"(,"tid":1,"time":"2026-12-21T09:00:00.000Z","pointsGained":5})", tester);
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(wrote.status, 200) << wrote.body;
  std::printf("a write while a client read nothing of a 200,000-row history: %lld ms\n",
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
  // The stalled client, reading at last, gets a whole reply.
  const std::string raw = stalled.readUntil("\r\n0\r\n\r\n", 60s);
  EXPECT_TRUE(raw.ends_with("\r\n0\r\n\r\n"));
}

TEST(HistoryStream, BeyondTheBoundWholeRepliesWaitTheirTurnAndAreServed) {
  RunningService service(std::map<std::string, std::string>{{"TALLY_HISTORY_STREAMS", "1"}});
  runSql(service.database(), oddRows(100000));
  const int port = service.port();
  RawSocket stalled(port, "127.0.0.1", 4096);
  ASSERT_TRUE(stalled.send("GET /getHistory HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
  // The first whole reply holds its turn once some of it waits for the client.
  ASSERT_TRUE(eventually([port] { return unsentBytesAt(port) > 0; }, 30s));
  auto waiting = std::async(std::launch::async, [port] { return request(port, "GET", "/getHistory"); });
  EXPECT_EQ(waiting.wait_for(1s), std::future_status::timeout) << "a second whole reply ran beside the first";
  // Everything else is served meanwhile, one user's list too.
  EXPECT_EQ(request(port, "GET", "/getTasks").status, 200);
  EXPECT_EQ(request(port, "GET", "/getHistory?uid=7&limit=5").status, 200);
  stalled.close();
  ASSERT_EQ(waiting.wait_for(30s), std::future_status::ready);
  const HttpReply served = waiting.get();
  EXPECT_EQ(served.status, 200);
  EXPECT_EQ(served.body, request(port, "GET", "/getHistory?uid=7").body);
}

TEST(HistoryStream, AnUnreadableRowPastTheFirstBatchCutsTheReply) {
  RunningService service;
  runSql(service.database(), oddRows(3000) + "UPDATE history SET uid = 'me' WHERE rowid = 2500;");
  const int port = service.port();
  RawSocket client(port);
  ASSERT_TRUE(client.send("GET /getHistory HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
  const std::string raw = client.readUntilClosed(20s);
  EXPECT_TRUE(raw.starts_with("HTTP/1.1 200")) << headOf(raw);
  EXPECT_EQ(raw.find("\r\n0\r\n\r\n"), std::string::npos) << "the cut reply ended as if whole";
  EXPECT_TRUE(service.server().waitForOutput("the reply was cut after", 5s)) << service.server().out();
  EXPECT_TRUE(service.server().waitForOutput("row 2500 of the history cannot be read", 1s));
  EXPECT_EQ(request(port, "GET", "/getTasks").status, 200);
}

}  // namespace
}  // namespace tally::testing
