// Requests that are malformed, too big, too slow or built to cost the server
// more than they are worth, sent as raw bytes. Each must get its refusal (or
// a plain answer) and leave the server serving everyone else.

#include "reliability.hpp"

#include "support/http_client.hpp"

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <atomic>
#include <future>
#include <string>
#include <thread>
#include <vector>

namespace tally::testing {
namespace {

using namespace std::chrono_literals;

struct RawCase {
  const char* name;
  std::string bytes;
  int status;  // of the reply
};

std::string post(const std::string& path, const std::string& body) {
  return "POST " + path + " HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\n\r\n" + body;
}

std::string get(const std::string& target, const std::string& headers = "") {
  return "GET " + target + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n" + headers + "\r\n";
}

class BadInput : public ::testing::Test {
 protected:
  // Sends each case on a connection of its own, checks its status, and that
  // a well-formed request is still answered right after it.
  void expectAnswers(const std::vector<RawCase>& cases) {
    for (const RawCase& c : cases) {
      SCOPED_TRACE(c.name);
      RawSocket socket(service_.port());
      socket.send(c.bytes);
      const std::string reply = socket.readUntil("\r\n\r\n", 10s);
      EXPECT_EQ(statusOf(reply), c.status) << reply.substr(0, 200);
      EXPECT_EQ(request(service_.port(), "GET", "/getTasks").status, 200);
    }
  }

  RunningService service_;
};

TEST_F(BadInput, MalformedRequestLinesAndHeadersAre400) {
  const std::string h = "Host: x\r\n";
  expectAnswers({
      {"not HTTP at all", "GARBAGE\r\n\r\n", 400},
      {"method only", "GET\r\n\r\n", 400},
      {"no version", "GET /\r\n\r\n", 400},
      {"HTTP/0.9 form", "GET /\r\n", 400},
      {"unknown major version", "GET / HTTP/2.0\r\n" + h + "\r\n", 400},
      {"two-digit version", "GET / HTTP/11.1\r\n" + h + "\r\n", 400},
      {"space inside the target", "GET /a b HTTP/1.1\r\n" + h + "\r\n", 400},
      {"tabs between the parts", "GET\t/\tHTTP/1.1\r\n" + h + "\r\n", 400},
      {"line feeds without carriage returns", "GET / HTTP/1.1\nHost: x\n\n", 400},
      {"NUL in the target", std::string("GET /a\0b HTTP/1.1\r\n", 19) + h + "\r\n", 400},
      {"asterisk target", "OPTIONS * HTTP/1.1\r\n" + h + "\r\n", 400},
      {"authority target", "CONNECT localhost:80 HTTP/1.1\r\n" + h + "\r\n", 400},
      {"malformed escape", "GET /scripts/%zz HTTP/1.1\r\n" + h + "\r\n", 400},
      {"cut-off escape", "GET /scripts/a% HTTP/1.1\r\n" + h + "\r\n", 400},
      {"no Host in HTTP/1.1", "GET / HTTP/1.1\r\n\r\n", 400},
      {"two Host headers", "GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", 400},
      {"two Host headers in HTTP/1.0", "GET / HTTP/1.0\r\nHost: a\r\nHost: b\r\n\r\n", 400},
      {"header without a colon", "GET / HTTP/1.1\r\n" + h + "Broken\r\n\r\n", 400},
      {"space inside a header name", "GET / HTTP/1.1\r\n" + h + "Bad Name: v\r\n\r\n", 400},
      {"space before the colon", "GET / HTTP/1.1\r\nHost : x\r\n\r\n", 400},
      {"NUL in a header value", std::string("GET / HTTP/1.1\r\nHost: x\r\nX-A: a\0b\r\n\r\n", 37), 400},
      {"control byte in a header value", "GET / HTTP/1.1\r\n" + h + "X-A: a\x01z\r\n\r\n", 400},
      {"length that is no number", "POST /login HTTP/1.1\r\n" + h + "Content-Length: abc\r\n\r\n", 400},
      {"negative length", "POST /login HTTP/1.1\r\n" + h + "Content-Length: -1\r\n\r\n", 400},
      {"two lengths", "POST /login HTTP/1.1\r\n" + h + "Content-Length: 2\r\nContent-Length: 3\r\n\r\n{}",
       400},
      {"length beyond 64 bits",
       "POST /login HTTP/1.1\r\n" + h + "Content-Length: 99999999999999999999999\r\n\r\n", 400},
      {"length and chunked together",
       "POST /login HTTP/1.1\r\n" + h + "Content-Length: 2\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
       400},
      {"unknown transfer coding", "POST /login HTTP/1.1\r\n" + h + "Transfer-Encoding: gzip\r\n\r\n", 400},
      {"malformed chunk size", "POST /login HTTP/1.1\r\n" + h + "Transfer-Encoding: chunked\r\n\r\nzz\r\n",
       400},
      {"method nobody routes", "BREW / HTTP/1.1\r\n" + h + "\r\n", 404},
  });
}

TEST_F(BadInput, HeadsOverTheLimitAre431) {
  std::string manyHeaders = "GET / HTTP/1.1\r\nHost: x\r\n";
  for (int i = 0; i < 3000; ++i) manyHeaders += "X-Header-" + std::to_string(i) + ": some value\r\n";
  expectAnswers({
      {"long target", get("/" + std::string(70 * 1024, 'a')), 431},
      {"long header value", get("/", "X-Big: " + std::string(70 * 1024, 'b') + "\r\n"), 431},
      {"many headers", manyHeaders + "\r\n", 431},
      {"a head that never ends", "GET / HTTP/1.1\r\nHost: x\r\nX-A: " + std::string(200 * 1024, 'c'), 431},
  });
}

TEST_F(BadInput, BodiesOverTheLimitAre413BeforeTheyAreRead) {
  const std::string h = "POST /login HTTP/1.1\r\nHost: x\r\n";
  std::string manyChunks = h + "Transfer-Encoding: chunked\r\n\r\n";
  for (int i = 0; i < 20; ++i) manyChunks += "10000\r\n" + std::string(0x10000, ' ') + "\r\n";
  manyChunks += "0\r\n\r\n";
  expectAnswers({
      // Only a few bytes of the declared body are sent: the reply comes first.
      {"declared length one over", h + "Content-Length: 1048577\r\n\r\n{\"name\"", 413},
      {"declared length of a gigabyte", h + "Content-Length: 1073741824\r\n\r\n", 413},
      {"chunks adding up to more", manyChunks, 413},
      {"one huge chunk announced", h + "Transfer-Encoding: chunked\r\n\r\nFFFFFFFF\r\nabc", 413},
  });
  // A body of exactly the limit is read and decoded.
  const std::string atLimit = "{}" + std::string(1024 * 1024 - 2, ' ');
  expectAnswers({{"body of exactly the limit", post("/login", atLimit), 404}});
}

TEST_F(BadInput, InvalidUtf8IsReplacedOrQuotedNeverPassedOn) {
  const std::string name = "\xff\xfe\xc0\xaf\xed\xa0\x80";
  RawSocket login(service_.port());
  login.send(post("/login", R"({"name":")" + name + R"(","password":"x"})"));
  const std::string reply = login.readUntil("}", 10s);
  EXPECT_EQ(statusOf(reply), 404);
  EXPECT_EQ(reply.find(name), std::string::npos) << "the bytes came back as sent";
  EXPECT_NE(reply.find("\xef\xbf\xbd"), std::string::npos) << reply;

  RawSocket path(service_.port());
  path.send(get("/scripts/%ff%fe\xff.js"));
  EXPECT_EQ(statusOf(path.readUntilClosed(10s)), 404);
  ASSERT_TRUE(service_.server().waitForOutput(".js\"", 10s));
  const std::string out = service_.server().out();
  EXPECT_EQ(out.find("\xff\xfe"), std::string::npos) << "the log line carries raw invalid bytes";
  EXPECT_NE(out.find("\\xff\\xfe"), std::string::npos) << out;
}

TEST_F(BadInput, DeeplyNestedJsonIsRefusedWithoutExhaustingTheStack) {
  std::string objects;
  for (int i = 0; i < 100000; ++i) objects += "{\"a\":";
  std::string withinDepth = R"({"name":"x","deep":)" + std::string(5000, '[') + std::string(5000, ']') + "}";
  expectAnswers({
      {"a megabyte of open brackets", post("/login", std::string(1024 * 1024, '[')), 400},
      {"a hundred thousand open objects", post("/login", objects), 400},
      {"brackets that close again", post("/login", std::string(200000, '[') + std::string(200000, ']')), 400},
      {"deep but within the limit, in a skipped member", post("/login", withinDepth), 404},
  });
}

// The ranges of a request are honoured only while they cost no more than
// the file: too many of them, or ones that overlap, get the whole file once.
TEST_F(BadInput, ManyOrOverlappingRangesCostNoMoreThanTheFile) {
  const std::size_t size = 4 * 1024 * 1024;
  writeFile(service_.dir() / "scripts/big.bin", std::string(size, 'z'));
  std::string tooMany = "bytes=";
  for (int i = 0; i < 101; ++i)
    tooMany += (i ? "," : "") + std::to_string(2 * i) + "-" + std::to_string(2 * i);
  std::string overlapping = "bytes=";
  for (int i = 0; i < 100; ++i) overlapping += (i ? "," : "") + std::string("0-");

  const auto fetch = [&](const std::string& range) {
    std::vector<std::future<HttpReply>> replies;
    for (int i = 0; i < 8; ++i) {
      replies.push_back(std::async(std::launch::async, [&] {
        if (range.empty()) return request(service_.port(), "GET", "/scripts/big.bin");
        return request(service_.port(), "GET", "/scripts/big.bin", "", {{"Range", range}});
      }));
    }
    for (auto& r : replies) {
      const HttpReply reply = r.get();
      EXPECT_EQ(reply.status, 200) << range.substr(0, 40);
      EXPECT_EQ(reply.body.size(), size);
    }
  };
  // Warm-up: whole-file replies, as many at once as below.
  for (int round = 0; round < 5; ++round) fetch("");
  const std::size_t warmPeak = peakResidentKb(service_.pid());
  for (int round = 0; round < 10; ++round) {
    fetch(tooMany);
    fetch(overlapping);
  }
  const HttpReply two = request(service_.port(), "GET", "/scripts/big.bin", "", {{"Range", "bytes=0-1,4-5"}});
  EXPECT_EQ(two.status, 206);
  EXPECT_LT(two.body.size(), 1024u);
  if (kSanitizedBuild) GTEST_SKIP() << "peak memory is measured in the plain build";
  // Serving 100 overlapping ranges piecewise would have taken 400 MiB per request.
  EXPECT_LE(peakResidentKb(service_.pid()), warmPeak + 16 * 1024) << "warm-up peak " << warmPeak << " kB";
}

class SlowClients : public ::testing::Test {
 protected:
  // Long beside what serving five requests takes even in a sanitized build
  // on a busy machine, so that "served at once" cannot be confused with
  // "served after the slow client was closed".
  static constexpr int kHeadSeconds = 10;
  // A thousand slow clients from one address are beyond its default cap.
  RunningService service_{{{"TALLY_HEAD_TIMEOUT_SECONDS", std::to_string(kHeadSeconds)},
                           {"TALLY_MAX_CONNECTIONS_PER_CLIENT", "2000"}}};
};

// A per-read timeout would be restarted by every byte; the head has one
// deadline, however its bytes trickle in.
TEST_F(SlowClients, OneByteAtATimeIsClosedByTheHeadTimeoutWhileOthersAreServed) {
  const std::string head = "GET /getTasks HTTP/1.1\r\nHost: x\r\nX-Padding: " + std::string(100, 'p') + "\r\n\r\n";
  std::atomic<bool> started{false};
  std::atomic<bool> closed{false};
  std::atomic<std::size_t> sent{0};
  std::thread slow([&] {
    RawSocket socket(service_.port());
    for (char byte : head) {
      if (!socket.send(std::string_view(&byte, 1))) break;
      ++sent;
      started = true;
      if (socket.closedByServer(1s)) break;
    }
    closed = true;
  });

  ASSERT_TRUE(eventually([&] { return started.load(); }, 10s));
  for (int i = 0; i < 5; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(request(service_.port(), "GET", "/").status, 200);
    EXPECT_FALSE(closed) << "others were served only after the slow client went";
  }
  slow.join();
  EXPECT_LT(sent.load(), head.size()) << "the slow client got to send its whole head";
}

TEST_F(SlowClients, AThousandAtOnceAreAllClosedAndOthersAreServed) {
  rlimit limit{};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_cur = limit.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &limit);
  ASSERT_GE(limit.rlim_cur, 1100u);
  EXPECT_EQ(request(service_.port(), "GET", "/getTasks").status, 200);
  warmUpConnections(service_.port());
  const std::size_t baseline = otherDescriptors(service_.pid());
  const std::string before = describeDescriptors(service_.pid());

  std::vector<RawSocket> slow;
  for (int i = 0; i < 1000; ++i) {
    slow.emplace_back(service_.port());
    slow.back().send("GET /getTasks HTTP/1.1\r\nHo");
  }
  for (int i = 0; i < 10; ++i) {
    EXPECT_EQ(request(service_.port(), "GET", "/getTasks").status, 200);
    EXPECT_EQ(request(service_.port(), "GET", "/scripts/tally.js").status, 200);
  }
  std::size_t stillOpen = 0;
  for (RawSocket& s : slow) {
    s.send("s");
    stillOpen += !s.closedByServer(0ms);
  }
  EXPECT_GT(stillOpen, 900u) << "slow clients were closed before their head timeout";

  std::size_t closed = 0;
  for (RawSocket& s : slow) closed += s.closedByServer(std::chrono::seconds(3 * kHeadSeconds));
  EXPECT_EQ(closed, slow.size());
  slow.clear();
  EXPECT_TRUE(eventually([&] { return otherDescriptors(service_.pid()) <= baseline; }, 10s))
      << "before: " << before << "\nafter: " << describeDescriptors(service_.pid());
  EXPECT_LE(databaseDescriptors(service_.pid()), kMaxDatabaseDescriptors);
}

}  // namespace
}  // namespace tally::testing
