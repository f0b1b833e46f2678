#include "web/recovery.hpp"

#include "web/mode.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <stdexcept>
#include <system_error>

namespace tally::web {
namespace {

struct Recovered {
  Context* context;
  std::string report;
};

class RecoveryTest : public ::testing::Test {
 protected:
  void TearDown() override { setMode(Mode::debug); }

  // Runs `handler` behind recovery on a request with secret headers.
  std::string run(Handler handler, Context*& out) {
    request_.method = "POST";
    request_.target = "/login?x=1";
    request_.headers = {{"Host", "localhost"}, {"Authorization", "Bearer secret-token"},
                        {"Cookie", "tally_session=secret-cookie"}, {"X-Other", "visible"}};
    chain_ = {recovery({[this](std::string_view text) { report_ += text; }}), std::move(handler)};
    context_ = std::make_unique<Context>(request_, chain_);
    context_->next();
    out = context_.get();
    return report_;
  }

  Request request_;
  HandlerChain chain_;
  std::unique_ptr<Context> context_;
  std::string report_;
};

TEST_F(RecoveryTest, AFailingHandlerGets500WithAnEmptyBodyAndAReport) {
  Context* c = nullptr;
  const std::string report = run(
      [](Context& ctx) {
        ctx.response.setHeader("Content-Type", "text/plain");
        ctx.response.body = "half";
        throw std::runtime_error("no such table: activities");
      },
      c);
  EXPECT_EQ(c->response.status, 500);
  EXPECT_TRUE(c->response.body.empty());
  EXPECT_TRUE(c->response.headers.empty());
  EXPECT_TRUE(c->written());
  EXPECT_EQ(report.rfind("\n\n\033[31m", 0), 0u) << report;
  EXPECT_NE(report.find("[Recovery] "), std::string::npos);
  EXPECT_NE(report.find(" panic recovered:\nPOST /login?x=1 HTTP/1.1\r\n"), std::string::npos) << report;
  EXPECT_NE(report.find("no such table: activities"), std::string::npos);
  EXPECT_NE(report.find("X-Other: visible"), std::string::npos);
  EXPECT_EQ(report.substr(report.size() - 5), "\033[0m\n");
}

TEST_F(RecoveryTest, SecretsInTheHeadAreMasked) {
  Context* c = nullptr;
  const std::string report = run([](Context&) { throw std::runtime_error("boom"); }, c);
  EXPECT_NE(report.find("Authorization: *\r\n"), std::string::npos) << report;
  EXPECT_NE(report.find("Cookie: *\r\n"), std::string::npos) << report;
  EXPECT_EQ(report.find("secret"), std::string::npos) << report;
}

TEST_F(RecoveryTest, ReleaseModeLeavesOutTheHead) {
  setMode(Mode::release);
  Context* c = nullptr;
  const std::string report = run([](Context&) { throw std::runtime_error("boom"); }, c);
  EXPECT_EQ(report.find("POST /login"), std::string::npos);
  EXPECT_NE(report.find(" panic recovered:\nboom\n"), std::string::npos) << report;
  EXPECT_EQ(c->response.status, 500);
}

TEST_F(RecoveryTest, AWrittenHeadKeepsItsStatus) {
  Context* c = nullptr;
  run(
      [](Context& ctx) {
        ctx.status(400);
        ctx.writeHeaderNow();
        ctx.write("{}");
        throw std::runtime_error("late failure");
      },
      c);
  EXPECT_EQ(c->response.status, 400);
  EXPECT_EQ(c->response.body, "{}");
}

TEST_F(RecoveryTest, ABrokenConnectionIsRecordedAndNothingIsAnswered) {
  Context* c = nullptr;
  const std::string report =
      run([](Context&) { throw std::system_error(EPIPE, std::generic_category(), "write"); }, c);
  EXPECT_TRUE(c->replyDropped());
  EXPECT_TRUE(c->aborted());
  ASSERT_EQ(c->errors().size(), 1u);
  EXPECT_EQ(report.find("[Recovery]"), std::string::npos);
  EXPECT_NE(report.find("POST /login?x=1 HTTP/1.1"), std::string::npos);
}

TEST_F(RecoveryTest, AHandlerThatSucceedsIsLeftAlone) {
  Context* c = nullptr;
  const std::string report = run([](Context& ctx) { ctx.status(201); }, c);
  EXPECT_TRUE(report.empty());
  EXPECT_EQ(c->response.status, 201);
  EXPECT_FALSE(c->aborted());
}

}  // namespace
}  // namespace tally::web
