// Where a route's handlers run. Those of a route marked in place are tried
// on the I/O thread, where the store may not wait; one that would wait runs
// again, from the start, on a worker. The client sees one reply and the log
// one line either way. A route on a lane runs on the lane's threads, and a
// full lane answers 503 while the workers go on serving the other routes.

#include "server/server.hpp"
#include "web/middleware/logger.hpp"
#include "web/middleware/recovery.hpp"
#include "web/router.hpp"

#include "base/waiting.hpp"
#include "support/http_client.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace tally::server {
namespace {

class InPlaceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    web::LoggerOptions logging;
    logging.write = [this](std::string_view line) {
      const std::lock_guard lock(mutex_);
      log_.emplace_back(line);
    };
    web::RecoveryOptions reports;
    reports.write = [this](std::string_view report) {
      const std::lock_guard lock(mutex_);
      reports_.emplace_back(report);
    };
    router_ = std::make_unique<web::Router>(
        web::HandlerChain{requestLogger(std::move(logging)), recovery(std::move(reports))});
    web::RouteOptions read;
    read.work = web::Work::blocking;
    read.inPlace = true;
    web::RouteOptions onLane;
    onLane.work = web::Work::blocking;
    onLane.lane = "gated";
    router_->add(
        "GET", "/fast", "fast", [this](web::Context& c) { answer(c, "fast"); }, read);
    router_->add(
        "GET", "/plain", "plain", [this](web::Context& c) { answer(c, "plain"); }, web::Work::blocking);
    router_->add(
        "POST", "/gated", "gated",
        [this](web::Context& c) {
          {
            std::unique_lock lock(mutex_);
            ++atGate_;
            gateChanged_.notify_all();
            gateChanged_.wait(lock, [this] { return gateOpen_; });
          }
          answer(c, "gated");
        },
        onLane);
    router_->add(
        "GET", "/slow", "slow",
        [this](web::Context& c) {
          // Where waiting is not allowed, do as the store does, after a
          // change to the reply that must not reach the client.
          if (!note("slow")) {
            c.response.setHeader("X-In-Place", "yes");
            throw base::WouldWait{};
          }
          answer(c, "slow");
        },
        read);
    router_->add(
        "POST", "/write", "write", [this](web::Context& c) { answer(c, "write"); }, web::Work::blocking);
    router_->add("GET", "/page", "page", [this](web::Context& c) { answer(c, "page"); });

    ServerOptions options;
    options.address = "127.0.0.1:0";
    options.ioThreads = 2;
    options.workers = 2;
    options.lanes = {{"gated", 1, 1}};
    server_ = std::make_unique<Server>(*router_, options);
    server_->listen();
    const std::string bound = server_->boundAddress();
    port_ = std::stoi(bound.substr(bound.rfind(':') + 1));
    running_ = std::thread([this] { server_->run(); });
  }

  void TearDown() override {
    openGate();
    server_->stop();
    running_.join();
  }

  void openGate() {
    const std::lock_guard lock(mutex_);
    gateOpen_ = true;
    gateChanged_.notify_all();
  }
  bool reachedGate(int n) {
    std::unique_lock lock(mutex_);
    return gateChanged_.wait_for(lock, std::chrono::seconds(10), [&] { return atGate_ >= n; });
  }
  // Waits until `n` lines are logged.
  bool logged(std::size_t n) {
    for (int i = 0; i < 1000 && log().size() < n; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return log().size() >= n;
  }

  // Notes that `name` ran and whether it could wait there; gives the latter.
  bool note(const std::string& name) {
    const bool mayWait = base::waitingAllowed();
    const std::lock_guard lock(mutex_);
    runs_.push_back(name + (mayWait ? " may wait" : " may not wait"));
    return mayWait;
  }

  void answer(web::Context& c, const std::string& name) {
    if (name != "slow") note(name);
    c.status(200);
    c.write(name);
  }

  std::vector<std::string> runs() {
    const std::lock_guard lock(mutex_);
    return runs_;
  }
  std::vector<std::string> log() {
    const std::lock_guard lock(mutex_);
    return log_;
  }

  std::mutex mutex_;
  std::condition_variable gateChanged_;
  int atGate_ = 0;
  bool gateOpen_ = false;
  std::vector<std::string> runs_;
  std::vector<std::string> log_;
  std::vector<std::string> reports_;
  std::unique_ptr<web::Router> router_;
  std::unique_ptr<Server> server_;
  std::thread running_;
  int port_ = 0;
};

struct RouteCase {
  const char* method;
  const char* path;
  std::vector<std::string> runs;
};

TEST_F(InPlaceTest, EachRouteRunsWhereItShouldAndAnswersOnce) {
  const std::vector<RouteCase> cases = {
      // Tried on the I/O thread, where the store may not wait, and done there.
      {"GET", "/fast", {"fast may not wait"}},
      // Tried there, and run again on a worker.
      {"GET", "/slow", {"slow may not wait", "slow may wait"}},
      // A blocking GET not marked in place goes to a worker straight away.
      {"GET", "/plain", {"plain may wait"}},
      // Writes go to a worker straight away.
      {"POST", "/write", {"write may wait"}},
      // Routes that do not block run on the I/O thread, where nothing stops a wait.
      {"GET", "/page", {"page may wait"}},
  };
  std::size_t lines = 0;
  for (const RouteCase& route : cases) {
    SCOPED_TRACE(std::string(route.method) + " " + route.path);
    const std::size_t before = runs().size();
    const tally::testing::HttpReply reply = tally::testing::request(port_, route.method, route.path);
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, std::string(route.path).substr(1));
    EXPECT_FALSE(reply.hasHeader("X-In-Place")) << "the retry starts from a fresh context";
    const std::vector<std::string> all = runs();
    EXPECT_EQ(std::vector<std::string>(all.begin() + static_cast<std::ptrdiff_t>(before), all.end()),
              route.runs);
    ++lines;
    // The line is written once the reply is out; the client may be faster.
    ASSERT_TRUE(logged(lines));
    ASSERT_EQ(log().size(), lines);
    EXPECT_NE(log().back().find(std::string("\"") + route.path + "\""), std::string::npos) << log().back();
  }
  EXPECT_EQ(reports_, std::vector<std::string>{}) << "a retry is no failure";
}

// One thread and room for one more on the lane: of three requests at once,
// one runs, one waits and one is answered 503 at once, through the
// middleware. Meanwhile the routes of the workers go on answering.
TEST_F(InPlaceTest, AFullLaneAnswers503AndHoldsUpNoOtherRoute) {
  using tally::testing::HttpReply;
  const auto gated = [this] { return tally::testing::request(port_, "POST", "/gated", "{}"); };
  std::vector<std::future<HttpReply>> replies;
  replies.push_back(std::async(std::launch::async, gated));
  ASSERT_TRUE(reachedGate(1));
  replies.push_back(std::async(std::launch::async, gated));
  replies.push_back(std::async(std::launch::async, gated));

  // The refused one is answered while the other two are still held.
  std::vector<HttpReply> refused;
  for (int i = 0; i < 1000 && refused.empty(); ++i) {
    for (auto& r : replies) {
      if (r.valid() && r.wait_for(std::chrono::milliseconds(5)) == std::future_status::ready)
        refused.push_back(r.get());
    }
  }
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_EQ(refused[0].status, 503);
  EXPECT_EQ(refused[0].header("Retry-After"), "1");
  EXPECT_EQ(refused[0].header("Content-Length"), "0");
  EXPECT_EQ(refused[0].body, "");
  ASSERT_TRUE(logged(1));
  EXPECT_NE(log()[0].find("503"), std::string::npos) << log()[0];
  EXPECT_NE(log()[0].find("\"/gated\""), std::string::npos) << log()[0];

  for (const char* path : {"/plain", "/fast"}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(tally::testing::request(port_, "GET", path).status, 200);
  }
  openGate();
  for (auto& r : replies) {
    if (!r.valid()) continue;
    const HttpReply reply = r.get();
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, "gated");
  }
  EXPECT_EQ(reports_, std::vector<std::string>{});
}

TEST(ServerLanes, ARouteOnALaneTheServerLacksStopsTheStart) {
  web::Router router({});
  web::RouteOptions onLane;
  onLane.work = web::Work::blocking;
  onLane.lane = "missing";
  router.add(
      "POST", "/x", "x", [](web::Context&) {}, onLane);
  ServerOptions options;
  options.address = "127.0.0.1:0";
  options.lanes = {{"other", 1, 1}};
  EXPECT_THROW(Server(router, options), std::invalid_argument);
}

}  // namespace
}  // namespace tally::server
