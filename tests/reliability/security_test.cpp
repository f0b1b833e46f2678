// What a signed-in user's session must withstand: a form on another site
// posting in the user's name, a cookie replayed after logout or expiry, and
// secrets leaking into the output or a reply.

#include "support/reliability.hpp"

#include "support/http_client.hpp"

#include "store/database.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <thread>
#include <vector>

namespace tally::testing {
namespace {

using namespace std::chrono_literals;
using Headers = std::vector<std::pair<std::string, std::string>>;

// Its time marks the rows these tests look for.
const std::string kCompletion = R"({"uid":2,"tid":1,"time":"2026-12-01T08:00:00.123Z","pointsGained":5})";

long long completions(const RunningService& service) {
  return countRows(service.database(),
                   "SELECT count(*) FROM history WHERE time = '2026-12-01T08:00:00.123Z'");
}

long long activities(const RunningService& service) {
  return countRows(service.database(), "SELECT count(*) FROM activities");
}

// A browser sends what a page on another site makes it send: a form with
// enctype text/plain can carry a JSON body, but under SameSite=Strict the
// session cookie stays at home.
TEST(Security, AFormPostedFromAnotherSiteChangesNothing) {
  RunningService service;
  const std::string cookie = service.cookie();
  const HttpReply login =
      request(service.port(), "POST", "/login",
              R"({"name":"tester","password":")" + std::string(RunningService::kTesterPassword) + R"("})");
  const std::string setCookie = login.header("Set-Cookie");
  EXPECT_NE(setCookie.find("SameSite=Strict"), std::string::npos) << setCookie;
  EXPECT_NE(setCookie.find("HttpOnly"), std::string::npos) << setCookie;

  const long long tasksBefore = activities(service);
  const Headers crossSite{{"Content-Type", "text/plain"},
                          {"Origin", "https://elsewhere.example"},
                          {"Referer", "https://elsewhere.example/prize.html"}};
  // The form's single field: name {"uid":2,... and value "}, joined by "=".
  const std::string formBody =
      R"({"uid":2,"tid":1,"time":"2026-12-01T08:00:00.123Z","pointsGained":5,"x":"=")"
      "\"}";
  for (const char* path : {"/completeTask", "/addTask"}) {
    SCOPED_TRACE(path);
    const HttpReply reply = request(service.port(), "POST", path, formBody, crossSite);
    EXPECT_EQ(reply.status, 403) << "the Origin names another site";
    EXPECT_EQ(reply.body, "");
  }
  EXPECT_EQ(completions(service), 0);
  EXPECT_EQ(activities(service), tasksBefore);

  // The user's own session is still there and still works.
  Headers own{{"Cookie", cookie}};
  EXPECT_EQ(request(service.port(), "POST", "/completeTask", kCompletion, own).status, 200);
  EXPECT_EQ(completions(service), 1);
}

// A page on another port of this host is the same site: the browser sends
// the session cookie with its forms and marks them "same-site". A logout
// made so would sign the user out, and a login would swap their session
// for the attacker's account; both are refused and change nothing.
TEST(Security, ALoginOrLogoutFromAnotherOriginChangesNoSession) {
  RunningService service;
  const std::string cookie = service.cookie();
  ASSERT_EQ(runAdmin(service.dir(), {"user", "add", "bob"}, "memberpw\n").status, 0);
  const std::string form = R"({"name":"bob","password":"memberpw","x":"="})";
  const std::string guess = R"({"name":"bob","password":"guess","x":"="})";
  for (const char* site : {"same-site", "cross-site"}) {
    SCOPED_TRACE(site);
    const Headers page{{"Cookie", cookie},
                       {"Content-Type", "text/plain"},
                       {"Origin", "http://127.0.0.1:1"},
                       {"Sec-Fetch-Site", site}};
    std::vector<HttpReply> refused{request(service.port(), "POST", "/logout", "", page),
                                   request(service.port(), "POST", "/login", form, page)};
    for (int i = 0; i < 11; ++i) refused.push_back(request(service.port(), "POST", "/login", guess, page));
    for (const HttpReply& reply : refused) {
      EXPECT_EQ(reply.status, 403);
      EXPECT_EQ(reply.body, "");
      EXPECT_FALSE(reply.hasHeader("Set-Cookie"));
    }
  }
  const HttpReply mine = request(service.port(), "GET", "/getSession", "", {{"Cookie", cookie}});
  EXPECT_EQ(mine.status, 200) << "the user is still signed in";
  EXPECT_NE(mine.body.find("\"name\": \"tester\""), std::string::npos) << mine.body;
  EXPECT_EQ(request(service.port(), "POST", "/login", form).status, 200)
      << "the refused guesses were not counted against the name";
}

// What a page of another origin can make a browser post with the admin's
// cookie: a form (text/plain carrying JSON, form-encoded, multipart) or a
// fetch, from another port of this host (the same site, so the cookie goes
// along), another site or a sandboxed frame (Origin "null"). A browser that
// sends Sec-Fetch-Site is judged by it; one that does not (an older one) by
// its Origin; a request with neither, a script's, is served.
TEST(Security, AWriteFromAnotherOriginIsRefusedByFetchSiteOrElseByOrigin) {
  RunningService service;
  const std::string cookie = service.cookie();
  const std::string own = "http://127.0.0.1:" + std::to_string(service.port());
  const char* const contentTypes[] = {"application/json", "text/plain", "application/x-www-form-urlencoded",
                                      "multipart/form-data; boundary=x"};
  struct OriginCase {
    std::string origin;  // empty: no Origin header
    bool foreign;
  };
  const OriginCase origins[] = {{"", false},
                                {own, false},
                                {"http://localhost:" + std::to_string(service.port()), true},
                                {"http://127.0.0.1:3000", true},
                                {"https://elsewhere.example", true},
                                {"null", true}};
  struct Write {
    const char* path;
    std::string body;
  };
  const Write writes[] = {{"/giveBonus", R"({"uid":2,"points":5,"reason":"cross-site check"})"},
                          {"/completeTask", kCompletion}};
  int served = 0;
  for (const Write& write : writes) {
    for (const char* contentType : contentTypes) {
      for (const OriginCase& o : origins) {
        for (const char* site : {"", "same-origin", "same-site", "cross-site"}) {
          Headers headers{{"Cookie", cookie}, {"Content-Type", contentType}};
          if (!o.origin.empty()) headers.emplace_back("Origin", o.origin);
          if (*site != '\0') headers.emplace_back("Sec-Fetch-Site", site);
          const std::string_view fetchSite(site);
          // A browser's Sec-Fetch-Site counts as no session (401), an Origin alone is refused (403).
          const int expected = fetchSite == "same-site" || fetchSite == "cross-site" ? 401
                               : fetchSite.empty() && o.foreign                      ? 403
                                                                                     : 200;
          SCOPED_TRACE(std::string(write.path) + " | " + contentType + " | Origin " + o.origin +
                       " | Sec-Fetch-Site " + site);
          const HttpReply reply = request(service.port(), "POST", write.path, write.body, headers);
          EXPECT_EQ(reply.status, expected) << reply.body;
          if (expected != 200) {
            EXPECT_EQ(reply.body, "");
          }
          if (reply.status == 200) ++served;
        }
      }
    }
  }
  EXPECT_EQ(countRows(service.database(),
                      "SELECT count(*) FROM history WHERE time = '2026-12-01T08:00:00.123Z' OR taskid = 0"),
            served)
      << "a refused write was stored";

  // Login and logout too: no session starts or ends.
  const std::string form =
      R"({"name":"tester","password":")" + std::string(RunningService::kTesterPassword) + R"("})";
  for (const char* origin : {"http://127.0.0.1:3000", "null"}) {
    SCOPED_TRACE(origin);
    const Headers page{{"Cookie", cookie}, {"Content-Type", "text/plain"}, {"Origin", origin}};
    for (const HttpReply& reply : {request(service.port(), "POST", "/login", form, page),
                                   request(service.port(), "POST", "/logout", "", page)}) {
      EXPECT_EQ(reply.status, 403);
      EXPECT_FALSE(reply.hasHeader("Set-Cookie"));
    }
  }
  EXPECT_EQ(request(service.port(), "POST", "/login", form, {{"Origin", own}}).status, 200);
  EXPECT_EQ(request(service.port(), "GET", "/getSession", "", {{"Cookie", cookie}}).status, 200)
      << "the admin is still signed in";
}

TEST(Security, ACookieIsWorthNothingAfterLogout) {
  RunningService service;
  const Headers session{{"Cookie", service.cookie()}};
  ASSERT_EQ(request(service.port(), "POST", "/completeTask", kCompletion, session).status, 200);

  const HttpReply out = request(service.port(), "POST", "/logout", "", session);
  EXPECT_EQ(out.status, 204);
  EXPECT_NE(out.header("Set-Cookie").find("Max-Age=0"), std::string::npos) << out.header("Set-Cookie");

  for (const char* path : {"/completeTask", "/addTask"}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(request(service.port(), "POST", path, kCompletion, session).status, 401);
  }
  EXPECT_EQ(completions(service), 1) << "a replayed cookie stored something";
}

TEST(Security, ACookieIsWorthNothingOnceItsSessionHasIdledOut) {
  if (kSanitizedBuild) GTEST_SKIP() << "a minute of waiting, measured once in the plain build";
  RunningService service(std::map<std::string, std::string>{{"TALLY_SESSION_IDLE_MINUTES", "1"}});
  const Headers session{{"Cookie", service.cookie()}};
  ASSERT_EQ(request(service.port(), "POST", "/completeTask", kCompletion, session).status, 200);
  std::this_thread::sleep_for(61s);
  EXPECT_EQ(request(service.port(), "POST", "/completeTask", kCompletion, session).status, 401);
  EXPECT_EQ(completions(service), 1);
}

std::string storedHash(const RunningService& service, const std::string& name) {
  store::Database db(store::Options{service.database().string(), store::kBusyTimeoutMs, 1});
  store::Statement statement = db.prepare("SELECT password FROM users WHERE name=?");
  std::string hash;
  statement.queryOne({name}).scan(hash);
  return hash;
}

// Every path a secret could take: good and bad logins, the failure limit,
// a handler that fails while the request carries the cookie, logout, and
// the operator's tool. Nothing printed and no reply may hold the password,
// its hash or a session token.
TEST(Security, NoSecretReachesTheOutputOrAReply) {
  RunningService service;
  const std::string password = RunningService::kTesterPassword;
  const std::string cookie = service.cookie();
  const std::string token = cookie.substr(cookie.find('=') + 1);
  const std::string hash = storedHash(service, RunningService::kTester);
  ASSERT_EQ(hash.rfind("$argon2id$", 0), 0u);
  const int port = service.port();
  std::vector<HttpReply> replies;
  std::vector<std::string> tokens{token};

  const std::string good = R"({"name":"tester","password":")" + password + R"("})";
  const std::string bad = R"({"name":"tester","password":")" + password + R"(-wrong"})";
  const HttpReply second = request(port, "POST", "/login", good);
  ASSERT_EQ(second.status, 200);
  tokens.push_back(second.header("Set-Cookie").substr(14, 64));
  HttpReply shown = second;
  std::erase_if(shown.headers, [](const auto& h) { return h.first == "Set-Cookie"; });
  replies.push_back(shown);
  for (int i = 0; i < 12; ++i) replies.push_back(request(port, "POST", "/login", bad));
  EXPECT_EQ(replies.back().status, 429);

  const Headers session{{"Cookie", cookie}, {"Authorization", "Bearer " + token}};
  replies.push_back(request(port, "POST", "/completeTask", kCompletion, session));
  replies.push_back(request(port, "GET", "/getHistory", "", session));
  // A failing handler reports the request head, cookie and all, on standard error.
  runSql(service.database(), "ALTER TABLE activities RENAME TO activities_away;");
  replies.push_back(request(port, "GET", "/getTasks", "", session));
  EXPECT_EQ(replies.back().status, 500);
  runSql(service.database(), "ALTER TABLE activities_away RENAME TO activities;");
  replies.push_back(request(port, "POST", "/logout", "", session));

  const RunResult listed = runAdmin(service.dir(), {"user", "list"});
  const RunResult changed = runAdmin(service.dir(), {"user", "passwd", "tester"}, password + "-new\n");
  EXPECT_EQ(changed.status, 0) << changed.err;
  ASSERT_TRUE(service.server().waitForOutput("\"/logout\"", 10s));

  std::vector<std::pair<std::string, std::string>> printed{{"server standard output", service.server().out()},
                                                           {"server standard error", service.server().err()},
                                                           {"user list output", listed.out + listed.err},
                                                           {"user passwd output", changed.out + changed.err}};
  for (const HttpReply& reply : replies) {
    std::string text = std::to_string(reply.status) + "\n";
    for (const auto& [name, value] : reply.headers) text += name + ": " + value + "\n";
    printed.emplace_back("reply " + std::to_string(reply.status), text + reply.body);
  }
  ASSERT_NE(service.server().err().find("panic recovered"), std::string::npos)
      << "the report was not written";
  for (const auto& [where, text] : printed) {
    SCOPED_TRACE(where);
    EXPECT_EQ(text.find(password), std::string::npos);
    EXPECT_EQ(text.find(hash), std::string::npos);
    EXPECT_EQ(text.find("$argon2"), std::string::npos);
    for (const std::string& t : tokens) EXPECT_EQ(text.find(t), std::string::npos);
  }
}

}  // namespace
}  // namespace tally::testing
