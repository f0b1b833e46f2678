/*
 * Tests how a request is traced to the page that made it. isOwnOrigin compares an Origin with the
 * host the request named, madeBy puts Sec-Fetch-Site before that comparison, and changesState
 * separates the methods that alter something from those that read. The first two run through
 * tables, and each madeBy row also checks that madeByAnotherOrigin agrees.
 */
#include "auth/origin.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace tally::auth {
namespace {

TEST(OwnOrigin, IsTheHostAndPortTheRequestNamedOverHttpOrHttps) {
  struct Case {
    const char* origin;
    const char* host;
    bool own;
  };
  const Case cases[] = {
      {"http://localhost:8080", "localhost:8080", true},
      {"http://LocalHost:8080", "localhost:8080", true},
      {"http://localhost:8080", "LOCALHOST.:8080", true},
      {"https://tally.example.org", "tally.example.org", true},
      {"http://tally.example.org", "tally.example.org", true},
      {"http://localhost", "localhost:80", true},
      {"https://localhost", "localhost:443", true},
      {"http://[::1]:8080", "[::1]:8080", true},
      {"http://127.0.0.1:8080", "127.0.0.1:8080", true},
      // Another port of this host is another origin: the page there is not ours.
      {"http://localhost:3000", "localhost:8080", false},
      {"http://localhost:8080", "localhost", false},
      {"http://localhost", "localhost:8080", false},
      {"https://localhost", "localhost:80", false},
      {"http://localhost:8080", "127.0.0.1:8080", false},
      {"https://elsewhere.example", "localhost:8080", false},
      {"http://tally.example.org.evil.example", "tally.example.org", false},
      {"null", "localhost:8080", false},
      {"", "localhost:8080", false},
      {"ftp://localhost:8080", "localhost:8080", false},
      {"http://localhost:8080/", "localhost:8080", false},
      {"http://user@localhost:8080", "localhost:8080", false},
      {"http://localhost:8080", "", false},
      {"localhost:8080", "localhost:8080", false},
  };
  // The Origin must be exactly scheme, host and optional port: a trailing slash, a user part or a
  // missing scheme is refused, not trimmed. The host must match as a whole, so a longer name that
  // merely begins with ours fails.
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.origin) + " for " + c.host);
    EXPECT_EQ(isOwnOrigin(c.origin, c.host), c.own);
  }
}

TEST(MadeBy, TakesSecFetchSiteFirstThenTheOrigin) {
  using Headers = std::vector<std::pair<std::string, std::string>>;
  struct Case {
    const char* name;
    Headers headers;
    MadeBy made;
    // Rows may leave this out; only the row with an absolute target sets it.
    const char* target = "/giveBonus";
  };
  // When Sec-Fetch-Site is present it settles the matter in both directions, whatever the Origin
  // says. With neither header the result is unknown, which is kept apart from a foreign origin.
  const std::vector<Case> cases = {
      {"neither header", {{"Host", "localhost:8080"}}, MadeBy::unknown},
      {"same-origin", {{"Host", "localhost:8080"}, {"Sec-Fetch-Site", "same-origin"}}, MadeBy::thisOrigin},
      {"typed in the address bar",
       {{"Host", "localhost:8080"}, {"Sec-Fetch-Site", "none"}},
       MadeBy::thisOrigin},
      {"same-site",
       {{"Host", "localhost:8080"}, {"Sec-Fetch-Site", "same-site"}},
       MadeBy::anotherByFetchSite},
      {"cross-site beats an own Origin",
       {{"Host", "localhost:8080"}, {"Origin", "http://localhost:8080"}, {"Sec-Fetch-Site", "cross-site"}},
       MadeBy::anotherByFetchSite},
      {"same-origin beats the Origin",
       {{"Host", "localhost:8080"}, {"Origin", "http://localhost:3000"}, {"Sec-Fetch-Site", "same-origin"}},
       MadeBy::thisOrigin},
      {"own Origin", {{"Host", "localhost:8080"}, {"Origin", "http://localhost:8080"}}, MadeBy::thisOrigin},
      {"another port",
       {{"Host", "localhost:8080"}, {"Origin", "http://localhost:3000"}},
       MadeBy::anotherByOrigin},
      {"null Origin", {{"Host", "localhost:8080"}, {"Origin", "null"}}, MadeBy::anotherByOrigin},
      {"Origin without a Host", {{"Origin", "http://localhost:8080"}}, MadeBy::anotherByOrigin},
      {"absolute target names the host",
       {{"Host", "localhost:3000"}, {"Origin", "http://localhost:8080"}},
       MadeBy::thisOrigin,
       "http://localhost:8080/giveBonus"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    http::Request request;
    request.method = "POST";
    // An absolute target overrides the Host header: in the last row Host says port 3000, but the
    // target says 8080 and so does the Origin, which makes it our own.
    request.target = c.target;
    for (const auto& [name, value] : c.headers) request.headers.push_back({name, value});
    EXPECT_EQ(madeBy(request), c.made);
    // Unknown gives false here, so a client that sends neither header is not taken for another
    // origin.
    EXPECT_EQ(madeByAnotherOrigin(request),
              c.made == MadeBy::anotherByFetchSite || c.made == MadeBy::anotherByOrigin);
  }
}

TEST(ChangesState, IsEveryMethodButTheReadingOnes) {
  // The method is added to the message because a failure inside the loop would not otherwise say
  // which one it was.
  for (const char* method : {"POST", "PUT", "DELETE", "PATCH"}) EXPECT_TRUE(changesState(method)) << method;
  for (const char* method : {"GET", "HEAD", "OPTIONS"}) EXPECT_FALSE(changesState(method)) << method;
}

}  // namespace
}  // namespace tally::auth
