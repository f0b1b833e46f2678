/*
 * Checks the headers that keep browsers from guessing types, running foreign code or caching
 * personal data. The fixture runs one handler alone, for the page and for script files, and looks
 * at the headers that handler set itself. The table test puts privateReplies and recovery in front
 * of various handlers and looks at the finished reply, whether the handler answered, only set a
 * status or threw. What the handler has set beforehand matters there, because its own caching is
 * kept and headers are not doubled.
 */
#include "http/security_headers.hpp"
#include "web/fallback.hpp"
#include "web/files/page.hpp"
#include "web/files/static_files.hpp"
#include "web/json_exchange.hpp"
#include "web/middleware/private_replies.hpp"
#include "web/middleware/recovery.hpp"
#include "web/mode.hpp"

#include "support/test_support.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <stdexcept>
#include <string>
#include <tuple>

namespace tally::web {
namespace {

using testing::TempDir;
using testing::writeFile;

// The page and every file below /scripts, found or not, tell the browser not
// to guess types and to run nothing but the service's own scripts and styles.
class SecurityHeadersTest : public ::testing::Test {
 protected:
  // Does by hand what a route lookup would do: it sets the path and fills in the wildcard
  // parameter. An empty filepath stands for a handler that takes no parameter, such as the page.
  http::Response run(const Handler& handler, std::string method, std::string filepath = "") {
    http::Request request;
    request.method = method;
    request.path = "/scripts" + filepath;
    request.target = request.path;
    const HandlerChain chain{handler};
    Context c(request, chain);
    if (!filepath.empty()) c.setParam("filepath", filepath);
    c.next();
    return c.response;
  }

  static void expectHeaders(const http::Response& response) {
    EXPECT_EQ(response.header("X-Content-Type-Options"), "nosniff");
    const std::string_view policy = response.header("Content-Security-Policy");
    // Equality alone would still hold if the constant itself were loosened, so the searches below
    // pin down what the policy must and must not contain.
    EXPECT_EQ(policy, http::kContentSecurityPolicy);
    // The page has no inline code, so nothing may allow it.
    EXPECT_EQ(policy.find("unsafe-inline"), std::string_view::npos);
    EXPECT_EQ(policy.find("unsafe-eval"), std::string_view::npos);
    EXPECT_NE(policy.find("default-src 'none'"), std::string_view::npos);
    EXPECT_NE(policy.find("script-src 'self'"), std::string_view::npos);
    EXPECT_NE(policy.find("style-src 'self'"), std::string_view::npos);
  }

  TempDir dir_;
};

TEST_F(SecurityHeadersTest, ThePageCarriesThem) {
  setMode(Mode::release);
  writeFile(dir_ / "html/index.html", "<p>page</p>");
  const std::string pattern = (dir_ / "html/*").string();
  const http::Response page =
      run(getIndex(std::make_shared<const TemplateSet>(TemplateSet::load(pattern)), pattern), "GET");
  EXPECT_EQ(page.status, 200);
  expectHeaders(page);
}

TEST_F(SecurityHeadersTest, ScriptsAndTheirMissesCarryThem) {
  writeFile(dir_ / "scripts/app.js", "export {};\n");
  const Handler files = staticFiles((dir_ / "scripts").string());
  struct Case {
    const char* method;
    const char* path;
    int status;
  };
  // The missing file and the directory are included because a browser interprets the reply to a
  // miss as well. Both must carry the same headers as a hit.
  for (const Case& c : {Case{"GET", "/app.js", 200}, Case{"HEAD", "/app.js", 200},
                        Case{"GET", "/missing.js", 404}, Case{"GET", "/", 404}}) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    const http::Response response = run(files, c.method, c.path);
    EXPECT_EQ(response.status, c.status);
    expectHeaders(response);
    EXPECT_EQ(response.header("Cache-Control"), "no-cache");
  }
}

// Replies of the API and the fallback hold personal data: whatever the
// handler did, and however it ended, they reach no cache and no type
// guessing. The page and the scripts keep the caching they chose.
struct Note {
  std::string text;
  // Describes a single field, which is enough for Reply to write the type and for Decode to read
  // it.
  static constexpr auto fields() { return std::tuple{record::field("text", &Note::text)}; }
};

TEST(PrivateRepliesTest, DataRepliesGetNoStoreAndNosniff) {
  struct Case {
    const char* name;
    Handler handler;
    int status;
    // An empty string stands for a reply without the header.
    const char* cacheControl;  // as sent
  };
  const Case cases[] = {
      {"a JSON reply", [](Context& c) { Reply(c, 200, Note{"x"}); }, 200, "no-store"},
      {"a body that does not decode",
       [](Context& c) {
         // A lone brace is incomplete JSON, so Decode returns false and the handler answers 400.
         // If it succeeded, no reply would be made and the status check would fail.
         c.request.body = "{";
         if (Note note; !Decode(c, note)) Reply(c, 400, note);
       },
       400, "no-store"},
      {"no body",
       [](Context& c) {
         c.status(401);
         c.writeHeaderNow();
       },
       401, "no-store"},
      {"the fallback's 404", notFound, 404, "no-store"},
      {"a failed handler", [](Context&) -> void { throw std::runtime_error("boom"); }, 500, "no-store"},
      {"a handler's own caching",
       [](Context& c) {
         // On a data reply no-store is only filled in where the handler chose nothing, so this
         // value arrives unchanged.
         c.response.setHeader("Cache-Control", "private, max-age=5");
         Reply(c, 200, Note{"x"});
       },
       200, "private, max-age=5"},
      {"a document without caching",
       [](Context& c) {
         // With the security headers already set, no-store is not added, even though this handler
         // chose no caching at all.
         setSecurityHeaders(c.response);
         c.write("<p>page</p>");
       },
       200, ""},
      {"a document with its caching",
       [](Context& c) {
         setSecurityHeaders(c.response);
         c.response.setHeader("Cache-Control", "no-cache");
       },
       200, "no-cache"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    http::Request request;
    request.method = "POST";
    request.target = "/x";
    // The order matters: privateReplies stands outside recovery and so still has its turn after a
    // throw has become a 500. Reversed, the exception would pass through it, and recovery, which
    // clears the headers, would build its reply afterwards. The sink drops the report, which is of
    // no interest here.
    const HandlerChain chain{privateReplies(), recovery({[](std::string_view) {}}), c.handler};
    Context context(request, chain);
    context.next();
    const http::Response& response = context.response;
    EXPECT_EQ(response.status, c.status);
    EXPECT_EQ(response.header("Cache-Control"), c.cacheControl);
    EXPECT_EQ(response.header("X-Content-Type-Options"), "nosniff");
    // header() yields one value and would hide a repeated header, so the entries themselves are
    // counted.
    const auto named = [&](std::string_view name) {
      return std::count_if(response.headers.begin(), response.headers.end(),
                           [&](const auto& h) { return h.first == name; });
    };
    // Cache-Control may be missing, as in the document without caching, but nosniff must appear
    // exactly once, even where the handler called setSecurityHeaders itself.
    EXPECT_LE(named("Cache-Control"), 1);
    EXPECT_EQ(named("X-Content-Type-Options"), 1);
  }
}

}  // namespace
}  // namespace tally::web
