// Handlers of blocking GET routes are tried on the I/O thread, where the
// store may not wait; one that would wait runs again, from the start, on a
// worker. The client sees one reply and the log one line either way.

#include "web/logger.hpp"
#include "web/recovery.hpp"
#include "web/router.hpp"
#include "web/server.hpp"

#include "store/waiting.hpp"
#include "support/http_client.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tally::web {
namespace {

class InPlaceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    LoggerOptions logging;
    logging.write = [this](std::string_view line) {
      const std::lock_guard lock(mutex_);
      log_.emplace_back(line);
    };
    RecoveryOptions reports;
    reports.write = [this](std::string_view report) {
      const std::lock_guard lock(mutex_);
      reports_.emplace_back(report);
    };
    router_ = std::make_unique<Router>(
        HandlerChain{requestLogger(std::move(logging)), recovery(std::move(reports))});
    router_->add(
        "GET", "/fast", "fast", [this](Context& c) { answer(c, "fast"); }, Work::blocking);
    router_->add(
        "GET", "/slow", "slow",
        [this](Context& c) {
          // Where waiting is not allowed, do as the store does, after a
          // change to the reply that must not reach the client.
          if (!note("slow")) {
            c.response.setHeader("X-In-Place", "yes");
            throw store::WouldWait{};
          }
          answer(c, "slow");
        },
        Work::blocking);
    router_->add(
        "POST", "/write", "write", [this](Context& c) { answer(c, "write"); }, Work::blocking);
    router_->add("GET", "/page", "page", [this](Context& c) { answer(c, "page"); });

    ServerOptions options;
    options.address = "127.0.0.1:0";
    options.ioThreads = 2;
    options.workers = 2;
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

  // Notes that `name` ran and whether it could wait there; gives the latter.
  bool note(const std::string& name) {
    const bool mayWait = store::waitingAllowed();
    const std::lock_guard lock(mutex_);
    runs_.push_back(name + (mayWait ? " may wait" : " may not wait"));
    return mayWait;
  }

  void answer(Context& c, const std::string& name) {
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
  std::vector<std::string> runs_;
  std::vector<std::string> log_;
  std::vector<std::string> reports_;
  std::unique_ptr<Router> router_;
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
      // Writes go to a worker straight away.
      {"POST", "/write", {"write may wait"}},
      // Routes that do not block run on the I/O thread as ever.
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
    for (int i = 0; i < 1000 && log().size() < lines; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_EQ(log().size(), lines);
    EXPECT_NE(log().back().find(std::string("\"") + route.path + "\""), std::string::npos) << log().back();
  }
  EXPECT_EQ(reports_, std::vector<std::string>{}) << "a retry is no failure";
}

}  // namespace
}  // namespace tally::web
