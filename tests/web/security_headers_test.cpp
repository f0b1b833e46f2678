#include "web/security_headers.hpp"
#include "web/mode.hpp"
#include "web/page.hpp"
#include "web/static_files.hpp"

#include "support/test_support.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace tally::web {
namespace {

using testing::TempDir;
using testing::writeFile;

// The page and every file below /scripts, found or not, tell the browser not
// to guess types and to run nothing but the service's own scripts and styles.
class SecurityHeadersTest : public ::testing::Test {
 protected:
  Response run(const Handler& handler, std::string method, std::string filepath = "") {
    Request request;
    request.method = method;
    request.path = "/scripts" + filepath;
    request.target = request.path;
    const HandlerChain chain{handler};
    Context c(request, chain);
    if (!filepath.empty()) c.setParam("filepath", filepath);
    c.next();
    return c.response;
  }

  static void expectHeaders(const Response& response) {
    EXPECT_EQ(response.header("X-Content-Type-Options"), "nosniff");
    const std::string_view policy = response.header("Content-Security-Policy");
    EXPECT_EQ(policy, kContentSecurityPolicy);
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
  const Response page =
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
  for (const Case& c : {Case{"GET", "/app.js", 200}, Case{"HEAD", "/app.js", 200},
                        Case{"GET", "/missing.js", 404}, Case{"GET", "/", 404}}) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    const Response response = run(files, c.method, c.path);
    EXPECT_EQ(response.status, c.status);
    expectHeaders(response);
    EXPECT_EQ(response.header("Cache-Control"), "no-cache");
  }
}

}  // namespace
}  // namespace tally::web
