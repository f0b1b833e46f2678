// A reply whose body is a stream: its pieces go out chunked (HTTP/1.1) or
// until the connection closes (HTTP/1.0), each made only once the one before
// is on its way, so a client that does not read stops the making; a stream
// that fails cuts the reply; a route's turns bound the replies in flight and
// the others wait, all served.

#include "server/server.hpp"
#include "web/middleware/logger.hpp"
#include "web/middleware/recovery.hpp"
#include "web/router.hpp"
#include "web/turns.hpp"

#include "support/http_client.hpp"
#include "support/reliability.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace tally::server {
namespace {

using namespace std::chrono_literals;

// Counts what every stream of the test did.
struct Tally {
  std::atomic<int> pieces{0};  // pieces made, by every stream
  std::atomic<int> live{0};    // streams made and not yet gone
  std::atomic<int> mostLive{0};
};

// `count` pieces of `size` bytes each, piece i filled with the letter
// 'a' + i % 26; throws instead of making piece `failAt`; sleeps `pause`
// before each piece.
class LetterStream final : public http::BodyStream {
 public:
  LetterStream(Tally& tally, int count, std::size_t size, int failAt, std::chrono::milliseconds pause)
      : tally_(tally), count_(count), size_(size), failAt_(failAt), pause_(pause) {
    const int now = ++tally_.live;
    int most = tally_.mostLive.load();
    while (now > most && !tally_.mostLive.compare_exchange_weak(most, now)) {
    }
  }
  ~LetterStream() override { --tally_.live; }

  bool next(std::string& piece) override {
    piece.clear();
    if (made_ == count_) return false;
    std::this_thread::sleep_for(pause_);
    if (made_ == failAt_) throw std::runtime_error("the rows ran out");
    piece.assign(size_, static_cast<char>('a' + made_ % 26));
    ++made_;
    ++tally_.pieces;
    return true;
  }

 private:
  Tally& tally_;
  const int count_;
  const std::size_t size_;
  const int failAt_;
  const std::chrono::milliseconds pause_;
  int made_ = 0;
};

std::string letters(const std::string& first, int count, std::size_t size) {
  std::string all = first;
  for (int i = 0; i < count; ++i) all.append(size, static_cast<char>('a' + i % 26));
  return all;
}

class StreamedReplyTest : public ::testing::Test {
 protected:
  static constexpr std::size_t kPiece = 64 * 1024;
  static constexpr int kPieces = 40;  // 2.5 MB, far beyond the socket's buffers
  static constexpr std::size_t kLimit = 2;

  void SetUp() override {
    web::LoggerOptions logging;
    logging.write = [this](std::string_view line) {
      const std::lock_guard lock(mutex_);
      log_.emplace_back(line);
    };
    router_ =
        std::make_unique<web::Router>(web::HandlerChain{requestLogger(std::move(logging)), web::recovery()});
    web::RouteOptions streamed;
    streamed.work = web::Work::blocking;
    streamed.turns = [this](const http::Request& r) { return r.query == "free" ? nullptr : &turns_; };
    router_->add(
        "GET", "/stream", "stream",
        [this](web::Context& c) {
          c.status(200);
          c.response.setHeader("Content-Type", "text/plain");
          c.write(std::string_view("head:"));
          const int failAt = c.request.query == "fail" ? 3 : -1;
          const auto pause = c.request.query == "slow" ? 20ms : 0ms;
          c.response.stream = std::make_shared<LetterStream>(tally_, kPieces, kPiece, failAt, pause);
        },
        streamed);
    router_->add("HEAD", "/stream", "stream", [this](web::Context& c) {
      c.status(200);
      c.response.stream = std::make_shared<LetterStream>(tally_, kPieces, kPiece, -1, 0ms);
    });
    ServerOptions options;
    options.address = "127.0.0.1:0";
    options.ioThreads = 2;
    options.workers = 4;
    server_ = std::make_unique<Server>(*router_, options);
    server_->listen();
    const std::string bound = server_->boundAddress();
    port_ = std::stoi(bound.substr(bound.rfind(':') + 1));
    running_ = std::thread([this] { server_->run(); });
  }

  void TearDown() override {
    server_->stop();
    running_.join();
  }

  std::vector<std::string> log() {
    const std::lock_guard lock(mutex_);
    return log_;
  }
  bool logged(std::size_t n) {
    for (int i = 0; i < 2000 && log().size() < n; ++i) std::this_thread::sleep_for(5ms);
    return log().size() >= n;
  }

  const std::string whole_ = letters("head:", kPieces, kPiece);
  Tally tally_;
  web::Turns turns_{kLimit};
  std::mutex mutex_;
  std::vector<std::string> log_;
  std::unique_ptr<web::Router> router_;
  std::unique_ptr<Server> server_;
  std::thread running_;
  int port_ = 0;
};

TEST_F(StreamedReplyTest, Http11IsChunkedAndTheConnectionServesAgain) {
  testing::RawSocket client(port_);
  const std::string request = "GET /stream HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    ASSERT_TRUE(client.send(request));
    const std::string raw = client.readUntil("\r\n0\r\n\r\n", 10s);
    const std::size_t headEnd = raw.find("\r\n\r\n");
    ASSERT_NE(headEnd, std::string::npos);
    const std::string head = raw.substr(0, headEnd);
    EXPECT_NE(head.find("Transfer-Encoding: chunked"), std::string::npos) << head;
    EXPECT_EQ(head.find("Content-Length"), std::string::npos) << head;
    EXPECT_NE(head.find("Content-Type: text/plain"), std::string::npos) << head;
    EXPECT_TRUE(raw.ends_with("\r\n0\r\n\r\n"));
  }
  // The client's parser joins the chunks into the very body.
  const testing::HttpReply reply = testing::request(port_, "GET", "/stream");
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, whole_);
  ASSERT_TRUE(logged(3));
  EXPECT_NE(log()[0].find("200"), std::string::npos) << log()[0];
}

TEST_F(StreamedReplyTest, Http10EndsTheBodyWithTheConnection) {
  testing::RawSocket client(port_);
  ASSERT_TRUE(client.send("GET /stream HTTP/1.0\r\n\r\n"));
  const std::string raw = client.readUntilClosed(10s);
  const std::size_t headEnd = raw.find("\r\n\r\n");
  ASSERT_NE(headEnd, std::string::npos);
  const std::string head = raw.substr(0, headEnd);
  EXPECT_TRUE(head.starts_with("HTTP/1.0 200")) << head;
  EXPECT_EQ(head.find("Transfer-Encoding"), std::string::npos) << head;
  EXPECT_EQ(head.find("Content-Length"), std::string::npos) << head;
  EXPECT_EQ(raw.substr(headEnd + 4), whole_);
}

TEST_F(StreamedReplyTest, HeadSendsNoBodyAndMakesNoPiece) {
  const testing::HttpReply reply = testing::request(port_, "HEAD", "/stream");
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, "");
  EXPECT_EQ(tally_.pieces.load(), 0);
}

// The server makes a piece only once the one before is handed to the
// socket: a client that reads nothing holds the making at what the socket
// buffers take, and reading on gets the whole body.
TEST_F(StreamedReplyTest, AClientThatDoesNotReadHoldsBackTheMaking) {
  testing::RawSocket client(port_, "127.0.0.1", 4096);
  ASSERT_TRUE(client.send("GET /stream?free HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n"));
  std::this_thread::sleep_for(1500ms);
  const int made = tally_.pieces.load();
  // The server's send queue (256 KiB), what loopback holds beside it, one
  // piece being written and the next made: nowhere near all 40.
  EXPECT_LE(made, 16) << "pieces made while the client read nothing";
  EXPECT_GE(made, 1);
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(tally_.pieces.load(), made) << "the making went on while the client read nothing";
  const std::string raw = client.readUntilClosed(10s);
  const std::size_t headEnd = raw.find("\r\n\r\n");
  ASSERT_NE(headEnd, std::string::npos);
  EXPECT_TRUE(raw.ends_with("\r\n0\r\n\r\n"));
  EXPECT_EQ(tally_.pieces.load(), kPieces);
  std::printf("pieces of %zu bytes made while the client did not read: %d of %d\n", kPiece, made, kPieces);
}

// A stream that fails after the head has gone cuts the reply: no last
// chunk, the connection closed, the client's parser sees a broken body; the
// log line names the cut.
TEST_F(StreamedReplyTest, AFailureMidStreamCutsTheReply) {
  testing::RawSocket client(port_);
  ASSERT_TRUE(client.send("GET /stream?fail HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
  const std::string raw = client.readUntilClosed(10s);
  EXPECT_TRUE(raw.starts_with("HTTP/1.1 200")) << raw.substr(0, 80);
  EXPECT_EQ(raw.find("\r\n0\r\n\r\n"), std::string::npos) << "the reply ended as if whole";
  EXPECT_LT(raw.size(), 5 * kPiece);
  EXPECT_THROW(testing::request(port_, "GET", "/stream?fail"), std::exception);
  ASSERT_TRUE(logged(2));
  for (const std::string& line : log()) {
    EXPECT_NE(line.find("the reply was cut after"), std::string::npos) << line;
    EXPECT_NE(line.find("the rows ran out"), std::string::npos) << line;
  }
}

// More replies than turns, each slow: never more than the limit of streams
// alive at once, and every client gets its whole reply, none refused.
TEST_F(StreamedReplyTest, TurnsBoundTheRepliesInFlightAndTheOthersWait) {
  constexpr int kClients = static_cast<int>(kLimit) + 5;
  std::vector<std::future<testing::HttpReply>> replies;
  for (int i = 0; i < kClients; ++i) {
    replies.push_back(
        std::async(std::launch::async, [this] { return testing::request(port_, "GET", "/stream?slow"); }));
  }
  for (auto& reply : replies) {
    const testing::HttpReply r = reply.get();
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, whole_);
  }
  EXPECT_EQ(tally_.mostLive.load(), static_cast<int>(kLimit));
  // A turn goes back once the server's last write of its reply has
  // completed, which may be a moment after the client has read it all.
  EXPECT_TRUE(testing::eventually([this] { return turns_.held() == 0; }, 10s))
      << turns_.held() << " turns held";
  EXPECT_EQ(turns_.waiting(), 0u);
}

// A client on a slow line: the head timeout bounds each wait for the
// socket to take more, not the whole reply, so a reply that takes many
// timeouts to read arrives whole, built or streamed.
class SlowReaderTest : public ::testing::Test {
 protected:
  static constexpr auto kTimeout = 500ms;
  static constexpr std::size_t kPiece = 1 << 20;
  static constexpr int kPieces = 2;
  // At most kRead bytes a read and kPause after each: a piece alone takes
  // over kPiece / kRead * kPause (640 ms), longer than the timeout, while
  // each wait is a fiftieth of it.
  static constexpr std::size_t kRead = 16 * 1024;
  static constexpr auto kPause = 10ms;

  void SetUp() override {
    router_ = std::make_unique<web::Router>(web::HandlerChain{web::recovery()});
    router_->add("GET", "/built", "built", [this](web::Context& c) {
      c.status(200);
      c.write(whole_);
    });
    router_->add("GET", "/stream", "stream", [this](web::Context& c) {
      c.status(200);
      c.write(std::string_view("head:"));
      c.response.stream = std::make_shared<LetterStream>(tally_, kPieces, kPiece, -1, 0ms);
    });
    ServerOptions options;
    options.address = "127.0.0.1:0";
    options.ioThreads = 1;
    options.workers = 2;
    options.headTimeout = kTimeout;
    server_ = std::make_unique<Server>(*router_, options);
    server_->listen();
    const std::string bound = server_->boundAddress();
    port_ = std::stoi(bound.substr(bound.rfind(':') + 1));
    running_ = std::thread([this] { server_->run(); });
  }

  void TearDown() override {
    server_->stop();
    running_.join();
  }

  const std::string whole_ = letters("head:", kPieces, kPiece);
  Tally tally_;
  std::unique_ptr<web::Router> router_;
  std::unique_ptr<Server> server_;
  std::thread running_;
  int port_ = 0;
};

TEST_F(SlowReaderTest, GetsTheWholeBodyThoughItTakesLongerThanTheTimeout) {
  struct Case {
    const char* target;
    const char* ending;  // what the raw reply ends with once whole
  };
  for (const Case& c : {Case{"/built", ""}, Case{"/stream", "\r\n0\r\n\r\n"}}) {
    SCOPED_TRACE(c.target);
    testing::RawSocket client(port_, "127.0.0.1", 2 * kRead);
    ASSERT_TRUE(client.send(std::string("GET ") + c.target +
                            " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n"));
    const std::string raw = client.readSlowly(kRead, kPause, 120s);
    const std::size_t headEnd = raw.find("\r\n\r\n");
    ASSERT_NE(headEnd, std::string::npos);
    EXPECT_TRUE(raw.starts_with("HTTP/1.1 200")) << raw.substr(0, headEnd);
    EXPECT_TRUE(raw.ends_with(c.ending));
    // Chunk sizes aside, every byte of the body came.
    EXPECT_GE(raw.size() - headEnd - 4, whole_.size()) << "the reply was cut";
    if (std::string_view(c.ending).empty()) {
      EXPECT_TRUE(raw.compare(headEnd + 4, std::string::npos, whole_) == 0) << "another body";
    }
  }
}

}  // namespace
}  // namespace tally::server
