/*
 * Runs the real service in a throwaway directory, signs in over HTTP and checks what comes back in
 * status codes, cookies and captured output. The fixture prepares a database with the demo user
 * and a member called kid, then starts the server, and its tests talk to that one process through
 * post() and request(). Cookies are cut out of Set-Cookie headers by the small helpers and sent
 * back by hand as Cookie headers. Tests that depend on settings or on another database build their
 * own directory and process, since the environment is given when a process starts.
 */
#include "support/http_client.hpp"
#include "support/server_process.hpp"
#include "support/test_support.hpp"

#include "store/database.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <string>
#include <vector>

namespace tally::testing {
namespace {

using namespace std::chrono_literals;

using Headers = std::vector<std::pair<std::string, std::string>>;

// Reads the column straight from the file over a connection of its own, so a test can look for the
// stored form of the password as well as the typed one.
std::string storedPassword(const std::filesystem::path& file, const std::string& name) {
  store::Database db(store::Options{file.string(), store::kBusyTimeoutMs, 1});
  store::Statement statement = db.prepare("SELECT password FROM users WHERE name=?");
  std::string password;
  statement.queryOne({name}).scan(password);
  return password;
}

// Gives an empty string unless the header begins with the session cookie. For "tally_session=abc;
// HttpOnly" the prefix is 14 long and the ';' is at 17, so 3 characters are taken. A login reply
// has two Set-Cookie headers, so callers rely on header() returning the session's one.
std::string tokenIn(const std::string& setCookie) {
  const std::string prefix = "tally_session=";
  if (setCookie.rfind(prefix, 0) != 0) return {};
  return setCookie.substr(prefix.size(), setCookie.find(';') - prefix.size());
}

class LoginOverHttp : public ::testing::Test {
 protected:
  void SetUp() override {
    makeWorkdir(dir_.path(), true);
    // The kid is added before the server starts, with the password on standard input. If this
    // assertion fails, GoogleTest skips the test body, so no test uses the server_ pointer while
    // it is still null.
    ASSERT_EQ(runAdmin(dir_.path(), {"user", "add", "kid"}, std::string(kKidPassword) + "\n").status, 0);
    server_ = std::make_unique<ServerProcess>(dir_.path());
  }

  HttpReply post(const std::string& path, const std::string& body, const Headers& headers = {}) {
    return request(server_->port(), "POST", path, body, headers);
  }

  static constexpr const char* kKidPassword = "Kid-Secret-123";
  // Declared before server_ because members are destroyed in reverse order: the process object
  // goes first, then the directory it runs in.
  TempDir dir_;
  std::unique_ptr<ServerProcess> server_;
};

// Each reply goes into one list while the session is used, refused, broken and ended; at the end
// the list and both output streams are searched for every secret.
TEST_F(LoginOverHttp, NoSecretReachesTheOutputOrAReply) {
  const std::string wrongGuess = "Wrong-Guess-789";
  const std::string hash = storedPassword(dir_ / "database/data.db", "kid");
  std::vector<HttpReply> replies;

  replies.push_back(post("/login", R"({"name":"kid","password":")" + wrongGuess + R"("})"));
  EXPECT_EQ(replies.back().status, 404);
  const HttpReply in = post("/login", R"({"name":"kid","password":")" + std::string(kKidPassword) + R"("})");
  ASSERT_EQ(in.status, 200);
  const std::string setCookie = in.header("Set-Cookie");
  EXPECT_NE(setCookie.find("; HttpOnly"), std::string::npos) << setCookie;
  EXPECT_NE(setCookie.find("; SameSite=Strict"), std::string::npos);
  EXPECT_NE(setCookie.find("; Path=/"), std::string::npos);
  const std::string token = tokenIn(setCookie);
  // An empty token would be "found" at position 0 of any string, so the search at the end means
  // something for the token only after this check.
  ASSERT_EQ(token.size(), 64u) << setCookie;
  // Every reply but this one is searched for the token; this one only carries it in its header.
  HttpReply withoutCookie = in;
  // Removes both cookies of the login, session and device, from the copy; its body and remaining
  // headers are still searched.
  std::erase_if(withoutCookie.headers, [](const auto& h) { return h.first == "Set-Cookie"; });
  replies.push_back(withoutCookie);

  // Another cookie stands in front, so the service has to pick its own out of the list rather than
  // read the header from the start.
  const Headers cookie{{"Cookie", "theme=dark; tally_session=" + token}};
  replies.push_back(post("/completeTask", R"({"uid":2,"tid":1,"time":"","pointsGained":5})", cookie));
  EXPECT_EQ(replies.back().status, 200) << "the kid has uid 2 after the demo user";
  // Uid 1 is the demo user: a member may record a completion for themselves, as just above, but
  // gets 403 for someone else.
  replies.push_back(post("/completeTask", R"({"uid":1,"tid":1,"time":"today","pointsGained":5})", cookie));
  EXPECT_EQ(replies.back().status, 403);
  replies.push_back(post("/addTask", R"({"name":"Feed the cat","points":2})", cookie));
  EXPECT_EQ(replies.back().status, 403) << "activities are an admin's";
  replies.push_back(request(server_->port(), "GET", "/getHistory", "", cookie));
  EXPECT_EQ(replies.back().status, 200);

  // A failing handler's report shows the request head, the cookie masked.
  runSql(dir_ / "database/data.db", "DROP TABLE activities;");
  replies.push_back(request(server_->port(), "GET", "/getTasks", "", cookie));
  EXPECT_EQ(replies.back().status, 500);

  replies.push_back(post("/logout", "", cookie));
  EXPECT_EQ(replies.back().status, 204);
  EXPECT_EQ(replies.back().header("Set-Cookie"),
            "tally_session=; Max-Age=0; HttpOnly; SameSite=Strict; Path=/");
  // The same cookie header as before the logout, so 401 shows that the session ended on the server
  // and not just in the browser.
  replies.push_back(post("/completeTask", R"({"uid":2,"tid":1})", cookie));
  EXPECT_EQ(replies.back().status, 401) << "the cookie replayed after logout";
  // No other request here has this query, so its line marks the end of the log: the output is
  // copied after it shows up, when the lines of the earlier requests should be there to search.
  replies.push_back(request(server_->port(), "GET", "/getHistory?done"));
  ASSERT_TRUE(server_->waitForOutput("\"/getHistory?done\"", 5s)) << server_->out();

  const std::string out = server_->out();
  const std::string err = server_->err();
  EXPECT_NE(err.find("panic recovered"), std::string::npos) << err;
  EXPECT_NE(err.find("Cookie: *"), std::string::npos) << err;
  // The hash is searched for whole and also by the part after its last '$', so "a$b$c" adds "c";
  // output that held the digest without its parameters would be caught too.
  const std::string secrets[] = {kKidPassword, wrongGuess, hash, hash.substr(hash.rfind('$') + 1), token};
  for (const std::string& secret : secrets) {
    SCOPED_TRACE(secret);
    EXPECT_EQ(out.find(secret), std::string::npos) << out;
    EXPECT_EQ(err.find(secret), std::string::npos) << err;
    for (const HttpReply& r : replies) {
      EXPECT_EQ(r.body.find(secret), std::string::npos) << r.body;
      for (const auto& [name, value] : r.headers) EXPECT_EQ(value.find(secret), std::string::npos) << name;
    }
  }
}

// After logins the service has the lookup prepared; a table gone since
// then fails only when the lookup runs, and that is the service's failure.
TEST_F(LoginOverHttp, ALookupThatFailsAfterEarlierLoginsIs500) {
  const std::string right = R"({"name":"kid","password":")" + std::string(kKidPassword) + R"("})";
  ASSERT_EQ(post("/login", right).status, 200);
  // A wrong password and an unknown name get the same 404, so the status does not tell which names
  // exist.
  ASSERT_EQ(post("/login", R"({"name":"kid","password":"wrong"})").status, 404);
  ASSERT_EQ(post("/login", R"({"name":"nobody","password":"x"})").status, 404);
  runSql(dir_ / "database/data.db", "DROP TABLE users;");
  for (int i = 0; i < 3; ++i) {
    // The password is right each time, so a 404 here would blame the user for the service's own
    // failure. Repeating it checks that the answer stays 500 after the first error.
    const HttpReply reply = post("/login", right);
    EXPECT_EQ(reply.status, 500) << "attempt " << i;
    EXPECT_EQ(reply.body, "");
    EXPECT_FALSE(reply.hasHeader("Set-Cookie"));
  }
  ASSERT_TRUE(server_->waitForOutput("| 500 |", 5s)) << server_->out();
  EXPECT_NE(server_->err().find("no such table: users"), std::string::npos) << server_->err();
}

// Every Set-Cookie header of a reply, by cookie name: name -> whole value.
std::map<std::string, std::string> cookiesSet(const HttpReply& reply) {
  std::map<std::string, std::string> set;
  for (const auto& [name, value] : reply.headers) {
    // The key is the text before the first '='; if a reply set the same cookie twice, the later
    // header would win.
    if (name == "Set-Cookie") set[value.substr(0, value.find('='))] = value;
  }
  return set;
}

// An absent cookie makes operator[] insert an empty string, and the result is then empty as well.
// For "tally_device=ab; HttpOnly" the '=' is at 12, so the value starts at 13 and ends before the
// ';' at 15.
std::string deviceIn(const HttpReply& reply) {
  const std::string set = cookiesSet(reply)["tally_device"];
  const std::size_t start = set.find('=') + 1;
  return set.empty() ? std::string() : set.substr(start, set.find(';') - start);
}

// Strangers who know a name can spend its failed logins; the browser its
// owner signed in with before still gets in, and has a limit of its own.
TEST_F(LoginOverHttp, StrangersCannotLockTheOwnerOutOfTheirOwnBrowser) {
  const std::string right = R"({"name":"kid","password":")" + std::string(kKidPassword) + R"("})";
  const std::string wrong = R"({"name":"kid","password":"guess"})";
  const HttpReply first = post("/login", right);
  ASSERT_EQ(first.status, 200);
  const std::string laptop = deviceIn(first);
  ASSERT_EQ(laptop.size(), 80u) << first.header("Set-Cookie");
  // The path limits the device cookie to /login, the one route where these tests send it.
  EXPECT_NE(cookiesSet(first)["tally_device"].find("; HttpOnly; SameSite=Strict; Path=/login"),
            std::string::npos);

  // Ten failures are answered as plain wrong passwords; the eleventh attempt gets 429, and so does
  // the right password from a browser without a device cookie.
  for (int i = 0; i < 10; ++i) ASSERT_EQ(post("/login", wrong).status, 404) << i;
  EXPECT_EQ(post("/login", wrong).status, 429);
  EXPECT_EQ(post("/login", right).status, 429) << "a browser that never signed in as the kid";
  const Headers fromLaptop{{"Cookie", "tally_device=" + laptop}};
  const HttpReply own = post("/login", right, fromLaptop);
  ASSERT_EQ(own.status, 200) << "the owner's browser";
  // Signing in with a device cookie hands out a device cookie again, and the rest of the test goes
  // on with that one.
  const std::string renewed = deviceIn(own);
  ASSERT_FALSE(renewed.empty());

  const Headers fromRenewed{{"Cookie", "tally_device=" + renewed}};
  // These ten are counted for the device, although the limit for strangers is already used up;
  // otherwise the first of them would get 429 instead of 404.
  for (int i = 0; i < 10; ++i) ASSERT_EQ(post("/login", wrong, fromRenewed).status, 404) << i;
  const HttpReply held = post("/login", right, fromRenewed);
  EXPECT_EQ(held.status, 429) << "the device's own limit";
  // Until the first of those ten leaves the 15 minutes, a few seconds ago.
  const int retry = std::atoi(held.header("Retry-After").c_str());
  // Fifteen minutes are 900 seconds, so the bounds allow up to 99 seconds for the attempts above.
  // A missing header becomes 0 through atoi and fails here.
  EXPECT_GT(retry, 800) << held.header("Retry-After");
  EXPECT_LE(retry, 900);
}

TEST_F(LoginOverHttp, TheSessionRouteTellsWhoTheCookieBelongsTo) {
  const HttpReply in = post("/login", R"({"name":"kid","password":")" + std::string(kKidPassword) + R"("})");
  ASSERT_EQ(in.status, 200);
  const Headers cookie{{"Cookie", "tally_session=" + tokenIn(in.header("Set-Cookie"))}};
  const HttpReply asked = request(server_->port(), "GET", "/getSession", "", cookie);
  EXPECT_EQ(asked.status, 200);
  EXPECT_EQ(asked.body, "{\n    \"uid\": 2,\n    \"name\": \"kid\",\n    \"role\": \"member\"\n}");

  Headers neighbour = cookie;
  // A browser sends this header for a request from another origin of the same site, where a
  // SameSite=Strict cookie still travels. The cookie is valid, so the 401 comes from this header
  // alone.
  neighbour.emplace_back("Sec-Fetch-Site", "same-site");
  EXPECT_EQ(request(server_->port(), "GET", "/getSession", "", neighbour).status, 401);
  ASSERT_EQ(post("/logout", "", cookie).status, 204);
  const HttpReply after = request(server_->port(), "GET", "/getSession", "", cookie);
  EXPECT_EQ(after.status, 401);
  EXPECT_EQ(after.body, "");
}

TEST_F(LoginOverHttp, TheDemoAdminRecordsForOthers) {
  TempDir dir;
  makeWorkdir(dir.path());
  // Clears the way for init, which has to make the database itself and print the demo user's
  // password.
  std::filesystem::remove(dir / "database/data.db");
  const RunResult made = runAdmin(dir.path(), {"init", "--demo"});
  ASSERT_EQ(made.status, 0);
  const std::string marker = "password: ";
  // The password runs from the end of the marker to the end of its line: with "password: abc" at
  // 0, the marker is 10 long, the newline is at 13 and 3 characters remain.
  const std::size_t at = made.out.find(marker);
  ASSERT_NE(at, std::string::npos) << made.out;
  const std::string password =
      made.out.substr(at + marker.size(), made.out.find('\n', at) - at - marker.size());

  ServerProcess server(dir.path());
  const HttpReply in =
      request(server.port(), "POST", "/login", R"({"name":"demo","password":")" + password + R"("})");
  ASSERT_EQ(in.status, 200) << in.body;
  EXPECT_NE(in.body.find("\"role\": \"admin\""), std::string::npos) << in.body;
  const Headers cookie{{"Cookie", "tally_session=" + tokenIn(in.header("Set-Cookie"))}};
  // The kid is added while the server is already running, so the next request also shows that the
  // service sees users made by another process.
  ASSERT_EQ(runAdmin(dir.path(), {"user", "add", "kid"}, "Kid-Password-1\n").status, 0);
  EXPECT_EQ(request(server.port(), "POST", "/completeTask", R"({"uid":2,"tid":1})", cookie).status, 200);
  // An admin may name other users, so an unknown uid is a bad request (400) and not a forbidden
  // one (403).
  EXPECT_EQ(request(server.port(), "POST", "/completeTask", R"({"uid":42,"tid":1})", cookie).status, 400)
      << "nobody has uid 42";
}

TEST(LoginSettings, AnUnusableSettingStopsTheStartAndNamesTheVariable) {
  for (const char* name :
       {"TALLY_SESSION_IDLE_MINUTES", "TALLY_SESSION_HOURS", "TALLY_PASSWORD_VERIFICATIONS"}) {
    SCOPED_TRACE(name);
    TempDir dir;
    makeWorkdir(dir.path());
    // Zero is out of range for each of these settings; the start must end with status 2 and an
    // error that names the variable.
    const RunResult r = runTally(dir.path(), {{name, "0"}}, 10s);
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find(name), std::string::npos) << r.err;
  }
}

TEST(LoginSettings, CookiesAreSecureWhenTheOperatorSaysSo) {
  TempDir dir;
  makeWorkdir(dir.path(), true);
  ASSERT_EQ(runAdmin(dir.path(), {"user", "add", "kid"}, "kid pw\n").status, 0);
  for (const auto& [value, secure] : std::vector<std::pair<std::string, bool>>{
           {"", false}, {"0", false}, {"off", false}, {"1", true}, {"On", true}, {"true", true}}) {
    SCOPED_TRACE("TALLY_COOKIE_SECURE=" + value);
    // A new process for each value, on the same directory; the previous one is destroyed at the
    // end of its round.
    ServerProcess server(dir.path(), {{"TALLY_COOKIE_SECURE", value}});
    const HttpReply in = request(server.port(), "POST", "/login", R"({"name":"kid","password":"kid pw"})");
    ASSERT_EQ(in.status, 200);
    // Sent without any cookie, and still answered with the header that clears the session. That
    // makes three in all: two from the login and one from here.
    const HttpReply out = request(server.port(), "POST", "/logout");
    std::vector<std::string> set;
    for (const HttpReply& reply : {in, out}) {
      for (const auto& [name, v] : reply.headers) {
        if (name == "Set-Cookie") set.push_back(v);
      }
    }
    ASSERT_EQ(set.size(), 3u) << "session, device, cleared session";
    for (const std::string& cookie : set) EXPECT_EQ(cookie.ends_with("; Secure"), secure) << cookie;
  }
  // A word that is neither on nor off stops the start instead of being taken as off, and the error
  // quotes the variable with its value.
  const RunResult refused = runTally(dir.path(), {{"TALLY_COOKIE_SECURE", "maybe"}}, 10s);
  EXPECT_EQ(refused.status, 2);
  EXPECT_NE(refused.err.find("TALLY_COOKIE_SECURE=\"maybe\""), std::string::npos) << refused.err;
}

}  // namespace
}  // namespace tally::testing
