/*
 * Checks what happens when the last handler of a chain throws, and how a request head is printed
 * in the resulting report. The fixture puts the recovery middleware in front of a handler, runs
 * the chain once over a prepared request, and hands back the collected report text together with
 * the context. Two tests call maskedHead directly, without a chain. The debug or release mode
 * lives outside the fixture and decides what the report contains, so the fixture sets it back to
 * debug after each of its tests.
 */
#include "web/middleware/recovery.hpp"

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
  // One test switches to release mode. Without this reset, later tests that look for the request
  // head in the report would depend on the order in which tests run.
  void TearDown() override { setMode(Mode::debug); }

  RecoveryTest() {
    request_.method = "POST";
    request_.target = "/login?x=1";
    // Both credential values contain the word "secret", so one search for that word shows whether
    // either leaked. X-Other is the counterpart that must stay readable.
    request_.headers = {{"Host", "localhost"},
                        {"Authorization", "Bearer secret-token"},
                        {"Cookie", "tally_session=secret-cookie"},
                        {"X-Other", "visible"}};
  }

  // Runs `handler` behind recovery on a request with secret headers.
  std::string run(Handler handler, Context*& out) {
    // The sink appends, so it does not matter in how many pieces the text arrives. Recovery has to
    // come first: an exception only reaches a handler that stands further out in the chain than
    // the one that threw.
    chain_ = {recovery({[this](std::string_view text) { report_ += text; }}), std::move(handler)};
    // The context is kept in a member because the caller reads it through `out` after this
    // function has returned. A second run in the same test would destroy it and append to the same
    // report.
    context_ = std::make_unique<Context>(request_, chain_);
    context_->next();
    out = context_.get();
    return report_;
  }

  http::Request request_;
  HandlerChain chain_;
  std::unique_ptr<Context> context_;
  std::string report_;
};

TEST_F(RecoveryTest, AFailingHandlerGets500WithAnEmptyBodyAndAReport) {
  Context* c = nullptr;
  const std::string report = run(
      [](Context& ctx) {
        // Half a reply is prepared before the throw. The checks for an empty body and no headers
        // show that recovery discards both instead of sending them along with the 500.
        ctx.response.setHeader("Content-Type", "text/plain");
        ctx.response.body = "half";
        throw std::runtime_error("no such table: activities");
      },
      c);
  EXPECT_EQ(c->response.status, 500);
  EXPECT_TRUE(c->response.body.empty());
  EXPECT_TRUE(c->response.headers.empty());
  EXPECT_TRUE(c->written());
  // With position 0, rfind can match only at the very start, so this asks whether the report
  // begins with the colour code.
  EXPECT_EQ(report.rfind("\n\n\033[31m", 0), 0u) << report;
  EXPECT_NE(report.find("[Recovery] "), std::string::npos);
  EXPECT_NE(report.find(" panic recovered:\nPOST \"/login?x=1\" HTTP/1.1\r\n"), std::string::npos) << report;
  EXPECT_NE(report.find("no such table: activities"), std::string::npos);
  EXPECT_NE(report.find("X-Other: \"visible\"\r\n"), std::string::npos) << report;
  EXPECT_EQ(report.substr(report.size() - 5), "\033[0m\n");
}

TEST_F(RecoveryTest, SecretsInTheHeadAreMasked) {
  Context* c = nullptr;
  const std::string report = run([](Context&) { throw std::runtime_error("boom"); }, c);
  EXPECT_NE(report.find("Authorization: *\r\n"), std::string::npos) << report;
  EXPECT_NE(report.find("Cookie: *\r\n"), std::string::npos) << report;
  EXPECT_EQ(report.find("secret"), std::string::npos) << report;
}

TEST(MaskedHead, HidesEveryHeaderThatCarriesCredentials) {
  struct Case {
    const char* name;
    bool masked;
  };
  const Case cases[] = {
      {"Authorization", true},
      {"Proxy-Authorization", true},
      {"Cookie", true},
      {"Set-Cookie", true},
      {"X-Api-Key", true},
      {"X-Auth-Token", true},
      {"X-CSRF-Token", true},
      {"x-csrf-token", true},
      {"PROXY-AUTHORIZATION", true},
      {"X-Session-Token", true},
      {"X-Client-Secret", true},
      {"X-Password", true},
      {"X-My-API-Key", true},
      {"X-ApiKey", true},
      {"X-Api_Key", true},
      {"X-Amz-Security-Token", true},
      {"Cookie2", true},
      {"X-Authenticated-User", true},
      {"Host", false},
      {"User-Agent", false},
      {"Accept", false},
      {"Content-Type", false},
      {"X-Forwarded-For", false},
      {"Sec-Fetch-Site", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    http::Request request;
    request.method = "GET";
    request.target = "/";
    request.headers = {{c.name, "the-value"}};
    const std::string head = maskedHead(request);
    EXPECT_EQ(carriesCredentials(c.name), c.masked);
    if (c.masked) {
      // A masked value is a bare star while a shown value stands in quotes, so a header whose real
      // value is a star still looks different.
      EXPECT_EQ(head, "GET \"/\" HTTP/1.1\r\n" + std::string(c.name) + ": *\r\n\r\n");
    } else {
      EXPECT_EQ(head, "GET \"/\" HTTP/1.1\r\n" + std::string(c.name) + ": \"the-value\"\r\n\r\n");
    }
  }
}

// Bytes a terminal acts on must not reach it from a request: ESC, the C1
// controls (U+009B is a one-character CSI), and bytes that are not UTF-8.
TEST(MaskedHead, QuotesTheTargetAndEveryValueShown) {
  http::Request request;
  request.method = "GET";
  // The literal is split because a hex escape takes in every hex digit that follows; joined, it
  // would swallow the 2 of "2J".
  request.target =
      "/getTasks?\xc2\x9b"
      "2J";
  request.headers = {{"User-Agent",
                      "\xc2\x9b"
                      "2J"},
                     {"X-Note", "\x1b]0;title\x07 \"quoted\" \xff"},
                     {"Accept-Language", "fr-CH, fr;q=0.9"}};
  const std::string head = maskedHead(request);
  EXPECT_EQ(head,
            "GET \"/getTasks?\\u009b2J\" HTTP/1.1\r\n"
            "User-Agent: \"\\u009b2J\"\r\n"
            "X-Note: \"\\x1b]0;title\\a \\\"quoted\\\" \\xff\"\r\n"
            "Accept-Language: \"fr-CH, fr;q=0.9\"\r\n\r\n");
}

TEST_F(RecoveryTest, TheReportCarriesNoRawControlFromTheRequest) {
  request_.headers.push_back({"User-Agent",
                              "\xc2\x9b"
                              "2J\x1b[31m"});
  // This value does not contain the word "secret", so it needs a search of its own below.
  request_.headers.push_back({"Proxy-Authorization", "Basic c2VjcmV0"});
  request_.headers.push_back({"X-Api-Key", "secret-key"});
  Context* c = nullptr;
  const std::string report = run([](Context&) { throw std::runtime_error("boom"); }, c);
  EXPECT_NE(report.find("User-Agent: \"\\u009b2J\\x1b[31m\"\r\n"), std::string::npos) << report;
  EXPECT_EQ(report.find("\xc2\x9b"), std::string::npos) << report;
  // The report's own colour codes are the only escapes in it.
  std::string rest = report;
  for (const std::string code : {"\033[31m", "\033[0m"}) {
    // Removes one occurrence at a time until none is left. Only then does a remaining ESC byte
    // have to come from the request.
    for (std::size_t at; (at = rest.find(code)) != std::string::npos;) rest.erase(at, code.size());
  }
  EXPECT_EQ(rest.find('\x1b'), std::string::npos) << report;
  EXPECT_EQ(report.find("c2VjcmV0"), std::string::npos) << report;
  EXPECT_EQ(report.find("secret"), std::string::npos) << report;
}

TEST_F(RecoveryTest, ReleaseModeLeavesOutTheHead) {
  setMode(Mode::release);
  Context* c = nullptr;
  const std::string report = run([](Context&) { throw std::runtime_error("boom"); }, c);
  EXPECT_EQ(report.find("POST /login"), std::string::npos);
  // The exception text follows directly on the "recovered" line, which leaves no room for a
  // request line or headers between them.
  EXPECT_NE(report.find(" panic recovered:\nboom\n"), std::string::npos) << report;
  EXPECT_EQ(c->response.status, 500);
}

TEST_F(RecoveryTest, AWrittenHeadKeepsItsStatus) {
  Context* c = nullptr;
  run(
      [](Context& ctx) {
        ctx.status(400);
        // This call fixes the status. The later throw can no longer turn the 400 into a 500, and
        // the body written so far stays as well.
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
  // EPIPE means that the peer has closed the connection, so there is nobody to send a 500 to. The
  // error is recorded on the context, and the report keeps the request line but not the [Recovery]
  // tag.
  const std::string report =
      run([](Context&) { throw std::system_error(EPIPE, std::generic_category(), "write"); }, c);
  EXPECT_TRUE(c->replyDropped());
  EXPECT_TRUE(c->aborted());
  ASSERT_EQ(c->errors().size(), 1u);
  EXPECT_EQ(report.find("[Recovery]"), std::string::npos);
  EXPECT_NE(report.find("POST \"/login?x=1\" HTTP/1.1"), std::string::npos) << report;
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
