/*
 * Checks how JSON request bodies are decoded into a record and how records are written back as
 * replies, working on an in-memory request and context with no server. Each test fills the request
 * through the fixture, may call Decode, then calls Reply and inspects the status, headers and body
 * left in the context's response. A failed Decode already fixes the status and Content-Type, so a
 * later Reply can only add the body. Expected bodies are compared byte for byte, including the
 * four-space indent.
 */
#include "web/json_exchange.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

namespace tally::web {
namespace {

struct Job {
  std::int64_t tid = 0;
  std::string name;
  std::int64_t points = 0;
  static constexpr auto fields() {
    return std::tuple{record::field("tid", &Job::tid), record::field("name", &Job::name),
                      record::field("points", &Job::points)};
  }
};

struct JobList {
  std::vector<Job> tasks;
  static constexpr auto fields() { return std::tuple{record::field("tasks", &JobList::tasks)}; }
};

// The context is built over request_ and chain_, so both are declared before it, and a request is
// filled in only after the context exists.
class JsonExchange : public ::testing::Test {
 protected:
  Context& context(std::string method, std::string body) {
    // method_ keeps the text alive for the whole test, since the parameter is gone once this
    // returns.
    request_.method = method_ = std::move(method);
    request_.body = std::move(body);
    return context_;
  }

  std::size_t contentTypeCount() const {
    return static_cast<std::size_t>(std::count_if(context_.response.headers.begin(),
                                                  context_.response.headers.end(),
                                                  [](const auto& h) { return h.first == "Content-Type"; }));
  }

  std::string method_;
  http::Request request_;
  HandlerChain chain_;
  Context context_{request_, chain_};
};

TEST_F(JsonExchange, DecodeFailureCommitsTheHeadAndTheEchoFollows) {
  // The quoted "5" does not fit the integer field, so decoding fails. The name was still taken,
  // which is why the echo below shows "x" with points left at 0.
  Context& c = context("POST", R"({"name":"x","points":"5"})");
  Job job;
  ASSERT_FALSE(Decode(c, job));
  EXPECT_EQ(c.response.status, 400);
  EXPECT_TRUE(c.written());
  EXPECT_EQ(c.response.header("Content-Type"), kJsonContentType);
  EXPECT_TRUE(c.response.body.empty());
  ASSERT_EQ(c.errors().size(), 1u);
  EXPECT_FALSE(c.errors()[0].forLog);
  EXPECT_FALSE(c.errors()[0].message.empty());

  Reply(c, 400, job);
  EXPECT_EQ(c.response.status, 400);
  // Decode already set this header; a Reply that appended its own would make the count 2.
  EXPECT_EQ(contentTypeCount(), 1u);
  EXPECT_EQ(c.response.body, "{\n    \"tid\": 0,\n    \"name\": \"x\",\n    \"points\": 0\n}");
}

TEST_F(JsonExchange, EmptyBodyFailsWithAZeroEcho) {
  Context& c = context("POST", "");
  Job job;
  ASSERT_FALSE(Decode(c, job));
  Reply(c, 400, job);
  EXPECT_EQ(c.response.status, 400);
  EXPECT_EQ(c.response.body, "{\n    \"tid\": 0,\n    \"name\": \"\",\n    \"points\": 0\n}");
}

TEST_F(JsonExchange, DecodeSuccessLeavesTheReplyOpen) {
  Context& c = context("POST", R"({"NAME":"a<&","Points":5})");
  Job job;
  ASSERT_TRUE(Decode(c, job));
  EXPECT_FALSE(c.written());
  EXPECT_EQ(c.response.status, 200);
  EXPECT_TRUE(c.errors().empty());

  Reply(c, 200, job);
  EXPECT_EQ(c.response.header("Content-Type"), kJsonContentType);
  EXPECT_EQ(c.response.body, "{\n    \"tid\": 0,\n    \"name\": \"a\\u003c\\u0026\",\n    \"points\": 5\n}");
}

TEST_F(JsonExchange, ReplyDropsTheBodyWhereNoneIsAllowed) {
  struct Case {
    const char* method;
    int status;
  };
  // Three statuses that carry no body, and a HEAD request whose 200 otherwise would.
  for (const Case& k : {Case{"POST", 304}, Case{"POST", 204}, Case{"GET", 101}, Case{"HEAD", 200}}) {
    SCOPED_TRACE(std::string(k.method) + " " + std::to_string(k.status));
    http::Request request;
    request.method = k.method;
    Context c(request, chain_);
    Reply(c, k.status, Job{1, "a", 2});
    EXPECT_EQ(c.response.status, k.status);
    EXPECT_EQ(c.response.header("Content-Type"), kJsonContentType);
    EXPECT_TRUE(c.response.body.empty());
  }
}

TEST_F(JsonExchange, ReplyOfABareList) {
  Context& c = context("GET", "");
  // An empty vector is written as null, not as [].
  Reply(c, 404, std::vector<Job>{});
  EXPECT_EQ(c.response.status, 404);
  EXPECT_EQ(c.response.body, "null");
}

TEST_F(JsonExchange, ReplyAfterTheHeadKeepsItsStatusAndContentType) {
  Context& c = context("GET", "");
  c.response.setHeader("Content-Type", "text/plain");
  c.status(202);
  // From here the head is fixed, so the 200 passed to Reply below must not replace 202; the body
  // is still added.
  c.writeHeaderNow();
  Reply(c, 200, JobList{});
  EXPECT_EQ(c.response.status, 202);
  EXPECT_EQ(c.response.header("Content-Type"), "text/plain");
  EXPECT_EQ(c.response.body, "{\n    \"tasks\": null\n}");
}

}  // namespace
}  // namespace tally::web
