/*
 * Runs the fixedDocument handler in a chain of its own, without a server, and checks the tag, the
 * headers and the choice between 200 and 304. The serve helper builds the request from a case's
 * headers and gives back the response.
 */
#include "web/files/fixed_document.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace tally::web {
namespace {

const std::string kBody = R"({"openapi":"3.1.0"})";

// Values as owned text: the request's headers are views into them.
using Headers = std::vector<std::pair<std::string, std::string>>;

http::Response serve(const Headers& headers) {
  http::Request request;
  request.method = "GET";
  request.path = request.target = "/openapi.json";
  // Bound by reference because the request holds views: a copied pair would be gone after its pass
  // and leave them dangling.
  for (const auto& [name, value] : headers) request.headers.push_back({name, value});
  const HandlerChain chain{fixedDocument(kBody, "application/json; charset=utf-8")};
  Context context(request, chain);
  context.next();
  return context.response;
}

TEST(FixedDocument, EntityTagFollowsEveryByte) {
  const std::string tag = entityTagOf(kBody);
  // Two quotes around 16 characters, which is why substr(1, 16) below gives the tag without its
  // quotes.
  EXPECT_EQ(tag.size(), 18u);
  EXPECT_EQ(tag.front(), '"');
  EXPECT_EQ(tag.back(), '"');
  EXPECT_EQ(entityTagOf(kBody), tag);
  EXPECT_NE(entityTagOf(R"({"openapi":"3.1.1"})"), tag);
  // An empty document has a tag too, and a single space is enough to change it.
  EXPECT_NE(entityTagOf(""), entityTagOf(" "));
}

TEST(FixedDocument, ServesTheTextOrNotModifiedByItsTag) {
  const std::string tag = entityTagOf(kBody);
  struct Case {
    const char* what;
    Headers headers;
    int status;
  };
  // A match may be weak, part of a list or surrounded by spaces, but the quotes belong to the tag:
  // without them it does not match and the full text is sent.
  const std::vector<Case> cases{
      {"no validator", {}, 200},
      {"its tag", {{"If-None-Match", tag}}, 304},
      {"its tag, weak", {{"If-None-Match", "W/" + tag}}, 304},
      {"its tag in a list", {{"If-None-Match", R"("older", )" + tag + " "}}, 304},
      {"any", {{"If-None-Match", " * "}}, 304},
      {"another tag", {{"If-None-Match", R"("0000000000000000")"}}, 200},
      {"its tag without quotes", {{"If-None-Match", tag.substr(1, 16)}}, 200},
      {"an empty list", {{"If-None-Match", ""}}, 200},
      {"a date validator, which it has none for",
       {{"If-Modified-Since", "Sun, 06 Nov 2094 08:49:37 GMT"}},
       200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const http::Response r = serve(c.headers);
    EXPECT_EQ(r.status, c.status);
    // Checked for both statuses: a 304 carries the tag and these headers as well.
    EXPECT_EQ(r.header("ETag"), tag);
    EXPECT_EQ(r.header("Cache-Control"), "no-cache");
    EXPECT_EQ(r.header("X-Content-Type-Options"), "nosniff");
    if (c.status == 200) {
      EXPECT_EQ(r.body, kBody);
      EXPECT_EQ(r.header("Content-Type"), "application/json; charset=utf-8");
    } else {
      // A 304 has neither a body nor a content type, since the client goes on using the copy it
      // holds.
      EXPECT_EQ(r.body, "");
      EXPECT_EQ(r.header("Content-Type"), "");
    }
  }
}

}  // namespace
}  // namespace tally::web
