/*
 * Checks that parseTarget splits a request target into path, query and, for the absolute form,
 * authority. The path comes back decoded, the query as it was sent. The authority isn't judged at
 * this stage: "user@localhost" is handed on as it stands.
 */
#include "http/target.hpp"

#include <gtest/gtest.h>

namespace tally::http {
namespace {

TEST(Target, SplitsAndDecodes) {
  struct Case {
    std::string target;
    bool ok;
    std::string path;
    std::string query;
    const char* authority = nullptr;  // of the absolute form
  };
  // The split comes before decoding, and decoding runs once: "%3F" in the path becomes a question
  // mark without starting the query, and "%252e" becomes "%2e", not a dot. Dot segments stay in
  // the path.
  const Case cases[] = {
      {"/getTasks", true, "/getTasks", ""},
      {"/getTasks?", true, "/getTasks", ""},
      {"/getHistory?uid=1&from=2026", true, "/getHistory", "uid=1&from=2026"},
      {"/a%20b", true, "/a b", ""},
      {"/scripts/%2e%2e/x", true, "/scripts/../x", ""},
      {"/scripts/%252e", true, "/scripts/%2e", ""},
      {"/x%3Fy?q=%3F", true, "/x?y", "q=%3F"},
      {"/nul%00", true, std::string("/nul\0", 5), ""},
      {"http://example.com/getTasks?x=1", true, "/getTasks", "x=1", "example.com"},
      {"http://example.com", true, "/", "", "example.com"},
      {"http://localhost:8080?x", true, "/", "x", "localhost:8080"},
      {"HTTP://[::1]:8080/a", true, "/a", "", "[::1]:8080"},
      {"http://user@localhost/a", true, "/a", "", "user@localhost"},
      {"http:///a", true, "/a", "", ""},
      {"/bad%2", false, "", ""},
      {"/bad%zz", false, "", ""},
      {"/bad%", false, "", ""},
      {"*", false, "", ""},
      {"", false, "", ""},
      {"example.com:443", false, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    const auto t = parseTarget(c.target);
    // Fatal on a mismatch, since the lines below dereference t.
    ASSERT_EQ(t.has_value(), c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(t->path, c.path);
    EXPECT_EQ(t->query, c.query);
    EXPECT_EQ(t->authority.has_value(), c.authority != nullptr);
    if (c.authority) {
      EXPECT_EQ(*t->authority, c.authority);
    }
  }
}

}  // namespace
}  // namespace tally::http
