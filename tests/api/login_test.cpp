/*
 * Drives the login and logout handlers, and the two write endpoints behind a session, by calling
 * them directly against a database file in a temporary directory. Each fixture fills the users
 * table in SetUp, then sends JSON bodies and cookies and checks status, body and Set-Cookie.
 * Sessions, the failure limiter, the password verifier and the device entries are shared by all
 * the requests of one test, so earlier logins affect later ones. Time moves only when a test
 * changes one of the two fake clocks: one drives sessions and limits, the other the device
 * entries.
 */
#include "api/account/login.hpp"

#include "api/history/history.hpp"
#include "api/manage/activities.hpp"
#include "store/connection.hpp"
#include "support/api_call.hpp"
#include "support/session_call.hpp"
#include "support/test_support.hpp"
#include "support/wall_clock.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tally::api {
namespace {

using namespace std::chrono_literals;
using testing::Answer;
using testing::ApiHandler;
using testing::callApi;
using testing::runSql;
using testing::TempDir;

// Creates the activities and history tables along with users, which the write tests count rows in.
const std::string kUsers = testing::versionZeroTables();
// As an older or hand-made database may have it: no constraints at all.
constexpr const char* kLooseUsers = "CREATE TABLE users (name TEXT, password TEXT, uid INTEGER, role TEXT);";

using Headers = std::vector<std::pair<std::string, std::string>>;

// Makes an SQL text literal by doubling each single quote inside it: it's becomes 'it''s'.
std::string quoted(const std::string& text) {
  std::string out = "'";
  for (char ch : text) out += ch == '\'' ? std::string("''") : std::string(1, ch);
  return out + "'";
}

// The values go in by position, as name, password, uid and role, so the table must have its
// columns in that order. Both schemas above do. A null role is written as SQL NULL, which the
// looser schema accepts.
std::string userRow(const std::string& name, const std::string& password, std::int64_t uid,
                    const char* role) {
  return "INSERT INTO users VALUES (" + quoted(name) + ", " + quoted(password) + ", " + std::to_string(uid) +
         ", " + (role != nullptr ? quoted(role) : std::string("NULL")) + ");";
}

// The body of a login that failed: the name as the request gave it and an empty password. The name
// goes in without JSON escaping, so it must not need any.
std::string echo(const std::string& name) {
  return "{\n    \"name\": \"" + name + "\",\n    \"password\": \"\"\n}";
}

// The body of a login that succeeded. The name here is the stored spelling, which may differ from
// the one that was typed.
std::string loggedIn(std::int64_t uid, const std::string& name, const std::string& role) {
  return "{\n    \"uid\": " + std::to_string(uid) + ",\n    \"name\": \"" + name +
         "\",\n    \"password\": \"\",\n    \"role\": \"" + role + "\"\n}";
}

// The token a Set-Cookie value hands out, or empty.
std::string tokenIn(std::string_view setCookie) {
  const std::string_view prefix = "tally_session=";
  if (!setCookie.starts_with(prefix)) return {};
  setCookie.remove_prefix(prefix.size());
  // Without a semicolon find() gives npos and the rest of the text is taken, so this also reads
  // the token from a request's Cookie header, as the tests do with the result of sessionOf().
  return std::string(setCookie.substr(0, setCookie.find(';')));
}

// The value that a Set-Cookie header of `name` hands out, if the reply has one.
std::optional<std::string> cookieSet(const http::Response& response, const std::string& name) {
  for (const auto& [header, value] : response.headers) {
    // The equals sign is part of the match, so a cookie whose name merely begins with this one is
    // not taken for it.
    if (header == "Set-Cookie" && value.starts_with(name + "=")) {
      // The length leaves out the name and its equals sign. In "tally_device=abc; Max-Age=1" the
      // semicolon is at 16 and the name has 12 characters, so 16 - 12 - 1 gives 3.
      return value.substr(name.size() + 1, value.find(';') - name.size() - 1);
    }
  }
  return std::nullopt;
}

// Keeps the values in the order of the headers, since a test checks which cookie comes first.
std::vector<std::string> setCookies(const http::Response& response) {
  std::vector<std::string> values;
  for (const auto& [header, value] : response.headers) {
    if (header == "Set-Cookie") values.push_back(value);
  }
  return values;
}

struct FakeClock {
  std::chrono::steady_clock::time_point now{std::chrono::hours(1000)};
  base::Clock clock() {
    // The function reads the field through this, so a change of now is seen at once by whoever
    // holds it. The clock object must therefore outlive them and stay where it is.
    return [this] { return now; };
  }
};

struct FakeWallClock {
  std::chrono::system_clock::time_point now{std::chrono::sys_days(std::chrono::year(2030) / 1 / 1)};
  base::WallClock clock() {
    return [this] { return now; };
  }
};

// The login endpoint over a database file of its own, with cheap hashes, a
// clock that moves only when told, and a count of the hash verifications.
class LoginTest : public ::testing::Test {
 protected:
  std::filesystem::path file() const { return dir_ / "data.db"; }

  // Sends every request as a POST to the fixture's own database. A test that needs another
  // database calls callApi itself.
  Answer call(const ApiHandler& handler, const std::string& body, const Headers& headers = {}) {
    std::vector<http::Header> views;
    for (const auto& [name, value] : headers) views.push_back({name, value});
    return callApi(handler, db_, "POST", body, std::move(views));
  }
  Answer login(const std::string& body, const Headers& headers = {}) {
    // The qualified name is needed: inside the class, a plain login would find these member
    // functions and not the handler.
    return call([this](web::Context& c, store::Database& db) { api::login(c, db, auth_); }, body, headers);
  }
  Answer login(const std::string& name, const std::string& password, const Headers& headers = {}) {
    // Pastes both values into the JSON as they are, so they must not contain quotes or
    // backslashes. Tests that need odd bodies use the overload above.
    return login(R"({"name":")" + name + R"(","password":")" + password + R"("})", headers);
  }
  // The cookie header of a successful login of `name`.
  Headers sessionOf(const std::string& name, const std::string& password) {
    const Answer a = login(name, password);
    EXPECT_EQ(a.status, 200) << name;
    // Only the session token is carried over. The device cookie of the same reply is dropped, so
    // later requests with these headers count as coming from no known device.
    return {{"Cookie", "tally_session=" + tokenIn(a.response.header("Set-Cookie"))}};
  }

  static std::string hashed(const std::string& password) {
    return auth::hashPassword(password, auth::cheapestCostForTesting());
  }

  // Wraps the real check with a counter, so tests can tell not only what was answered but whether
  // a password was checked at all. It runs while passwords_ is being built, which works because
  // verifications_ and lastHash_ are declared before it.
  auth::VerifierOptions watched() {
    auth::VerifierOptions o;
    o.cost = auth::cheapestCostForTesting();
    o.verifyForTesting = [this](std::string_view hash, std::string_view given) {
      ++verifications_;
      // Copied, because the view is only lent for the call and tests compare the hash afterwards.
      lastHash_ = std::string(hash);
      return auth::verifyHash(hash, given);
    };
    return o;
  }

  // The order of these members matters. They are built from top to bottom, so the directory comes
  // before the database in it, the clocks before the objects that read them, and auth_ after the
  // four it ties together.
  TempDir dir_;
  store::Database db_{store::Options{(dir_ / "data.db").string(), store::kBusyTimeoutMs, 4}};
  FakeClock time_;
  FakeWallClock calendar_;
  int verifications_ = 0;
  std::string lastHash_;
  // A session ends after 30 minutes without use or 8 hours after its start. It runs on time_, the
  // same clock as the limiter, so moving that clock ages both.
  auth::Sessions sessions_{auth::SessionLimits{30min, 8h, 16}, testing::wallClockOf(time_.clock())};
  auth::LoginLimiter limiter_{auth::LimiterOptions{}, time_.clock()};
  auth::PasswordVerifier passwords_{watched()};
  // Device entries last far longer than sessions, so they have a calendar of their own: a test can
  // move a year ahead without lifting a hold on a name.
  auth::LoginDevices devices_{auth::DeviceOptions{}, calendar_.clock()};
  Auth auth_{sessions_, limiter_, passwords_, devices_, {}};
};

class LoginRepliesTest : public LoginTest {
 protected:
  void SetUp() override {
    // Covers the three forms a stored password can take: a hash, plain text and the empty string.
    runSql(file(), std::string(kUsers) + userRow("alice", hashed("Secret1"), 1, "member") +
                       userRow("carol", "plain pw", 3, "admin") + userRow("guest", "", 4, "member"));
  }
};

TEST_F(LoginRepliesTest, EachOutcomeHasItsReply) {
  struct Case {
    const char* name;
    std::string body;
    int status;
    std::string reply;
  };
  // A body that fails to decode echoes only what was read before the error: a wrong type in the
  // password still gives the name, while a wrong type in the name gives an empty one. A null body
  // decodes to an empty name, so it is an unknown user and not a bad request. All cases share one
  // limiter, so a name that fails ten times in a row here would get 429 in place of 404.
  const Case cases[] = {
      {"hashed password", R"({"name":"alice","password":"Secret1"})", 200, loggedIn(1, "alice", "member")},
      {"plain password of an older database", R"({"name":"carol","password":"plain pw"})", 200,
       loggedIn(3, "carol", "admin")},
      {"members in another order and letter case", R"({"PASSWORD":"Secret1","Name":"alice"})", 200,
       loggedIn(1, "alice", "member")},
      {"trailing text after the object", R"({"name":"alice","password":"Secret1"} and more)", 200,
       loggedIn(1, "alice", "member")},
      {"no password against an empty one", R"({"name":"guest"})", 200, loggedIn(4, "guest", "member")},
      {"empty password against an empty one", R"({"name":"guest","password":""})", 200,
       loggedIn(4, "guest", "member")},
      {"password in another letter case", R"({"name":"alice","password":"secret1"})", 404, echo("alice")},
      {"plain password in another letter case", R"({"name":"carol","password":"PLAIN PW"})", 404,
       echo("carol")},
      {"a blank against an empty password", R"({"name":"guest","password":" "})", 404, echo("guest")},
      {"no password against a hash", R"({"name":"alice"})", 404, echo("alice")},
      {"name in another letter case", R"({"name":"Alice","password":"Secret1"})", 200,
       loggedIn(1, "alice", "member")},
      {"unknown name", R"({"name":"mallory","password":"Secret1"})", 404, echo("mallory")},
      {"null body", "null", 404, echo("")},
      {"type mismatch after the password", R"({"password":"Secret1","name":5})", 400, echo("")},
      {"password of the wrong type", R"({"name":"alice","password":12})", 400, echo("alice")},
      {"empty body", "", 400, echo("")},
      {"an array", R"(["alice","Secret1"])", 400, echo("")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Answer a = login(c.body);
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(a.body, c.reply);
    // Checked apart from the exact body, so that a later change to an expected reply can't let a
    // password into it unnoticed.
    EXPECT_EQ(a.body.find("Secret1"), std::string::npos);
    EXPECT_EQ(a.body.find("plain pw"), std::string::npos);
    EXPECT_EQ(!a.response.header("Set-Cookie").empty(), c.status == 200)
        << "only a login that succeeds hands out a session";
  }
}

// A name is found as uniqueness compares names: in Unicode normal form C and
// case folded, so a phone's keyboard that types "ava" signs in as "Ava". An
// older file may hold two names of one key; the exact spelling wins, and any
// other spelling names nobody rather than one of them.
class LoginNamesTest : public LoginTest {
 protected:
  void SetUp() override {
    // The first two names share one key, which the lookup must cope with. The third is stored with
    // a composed letter, and the fourth has a letter that full case folding turns into two.
    runSql(file(), std::string(kUsers) + userRow("Ava", hashed("ava-first"), 1, "member") +
                       userRow("ava", hashed("ava-second"), 2, "member") +
                       userRow("Zo\u00eb", hashed("zoe-pw"), 3, "admin") +
                       userRow("Stra\u00dfe", hashed("street-pw"), 4, "member"));
  }
};

TEST_F(LoginNamesTest, NamesMatchIgnoringCaseAfterNormalisationAndTheExactSpellingWins) {
  struct Case {
    const char* why;
    std::string name;
    const char* password;
    int uid;  // 0: 404
    // Left empty in the 404 cases, where no stored name is compared.
    const char* stored = "";
  };
  // AVA folds to the key of both Ava and ava but is spelled like neither, so it finds nobody even
  // with a password that fits one of them. The last two cases show the limits of the folding: an
  // invisible character or a missing accent makes a different name.
  const Case cases[] = {
      {"exact, of two names of one key", "Ava", "ava-first", 1, "Ava"},
      {"the other exact spelling", "ava", "ava-second", 2, "ava"},
      {"the first's password under the second's spelling", "ava", "ava-first", 0},
      {"neither spelling of two names of one key", "AVA", "ava-first", 0},
      {"lower case of a composed letter", "zo\u00eb", "zoe-pw", 3, "Zo\u00eb"},
      {"decomposed, as some keyboards type it", "Zoe\u0308", "zoe-pw", 3, "Zo\u00eb"},
      {"upper case, decomposed", "ZOE\u0308", "zoe-pw", 3, "Zo\u00eb"},
      {"full case folding", "STRASSE", "street-pw", 4, "Stra\u00dfe"},
      {"a zero-width space makes another name", "Zo\u200b\u00eb", "zoe-pw", 0},
      {"an accent is not a letter case", "Zoe", "zoe-pw", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    const Answer a = login(c.name, c.password);
    if (c.uid == 0) {
      EXPECT_EQ(a.status, 404);
      // A refusal repeats the spelling that was typed, while a success below answers with the
      // stored one. The refusal therefore doesn't reveal how a similar name is stored.
      EXPECT_EQ(a.body, echo(c.name));
    } else {
      EXPECT_EQ(a.status, 200);
      EXPECT_EQ(a.body, loggedIn(c.uid, c.stored, c.uid == 3 ? "admin" : "member"));
    }
  }
}

TEST_F(LoginNamesTest, FailuresCountForTheNameHoweverItIsTyped) {
  // Taken from the same default options that the fixture's limiter uses, so the test follows a
  // change of the limit.
  const int limit = static_cast<int>(auth::LimiterOptions{}.failures);
  for (int i = 0; i < limit; ++i)
    ASSERT_EQ(login(i % 2 ? "STRASSE" : "stra\u00dfe", "guess").status, 404) << i;
  // The failures were split evenly between two spellings. With a count for each spelling, neither
  // would have reached the limit and this right password would be let in.
  EXPECT_EQ(login("Stra\u00dfe", "street-pw").status, 429);
}

TEST_F(LoginRepliesTest, EveryLoginThatGetsToThePasswordRunsOneVerification) {
  struct Case {
    const char* name;
    std::string body;
    int verifications;
  };
  // A known name, an unknown one and a plain password each cost one hash verification, so the time
  // a reply takes doesn't tell whether the name exists. A body that fails to decode stops before
  // that step.
  const Case cases[] = {
      {"right hashed password", R"({"name":"alice","password":"Secret1"})", 1},
      {"wrong hashed password", R"({"name":"alice","password":"x"})", 1},
      {"plain password", R"({"name":"carol","password":"plain pw"})", 1},
      {"unknown name", R"({"name":"nobody","password":"x"})", 1},
      {"undecodable body", R"({"name":"alice","password":1})", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    verifications_ = 0;
    login(c.body);
    EXPECT_EQ(verifications_, c.verifications);
  }
}

TEST_F(LoginRepliesTest, NamesWithoutAHashAreCheckedAgainstOneDummyHash) {
  // A wrong password for a user with a hash records that user's own hash, to compare with the one
  // used for names that have none.
  login("alice", "x");
  const std::string stored = lastHash_;
  login("nobody", "x");
  const std::string dummy = lastHash_;
  EXPECT_NE(dummy, stored);
  EXPECT_TRUE(auth::isPasswordHash(dummy));
  login("someone else", "y");
  EXPECT_EQ(lastHash_, dummy) << "the dummy is made once";
  login("carol", "plain pw");
  EXPECT_EQ(lastHash_, dummy) << "a plain password costs the same verification";
}

TEST_F(LoginTest, ARowThatCannotBeReadAnswers404) {
  struct Case {
    const char* name;
    std::string sql;
  };
  // The row is read as exactly four columns, so one too many is as unreadable as one too few, and
  // so is a value that is NULL or of the wrong type. Each is answered like a wrong password.
  const Case cases[] = {
      {"NULL role", std::string(kLooseUsers) + userRow("dave", "pw", 5, nullptr)},
      {"NULL uid", std::string(kLooseUsers) + "INSERT INTO users VALUES ('dave', 'pw', NULL, 'member');"},
      {"text in uid",
       std::string(kLooseUsers) + "INSERT INTO users VALUES ('dave', 'pw', 'five', 'member');"},
      {"a missing column",
       "CREATE TABLE users (name TEXT, password TEXT, uid INTEGER);"
       "INSERT INTO users VALUES ('dave', 'pw', 5);"},
      {"an extra column",
       "CREATE TABLE users (name TEXT, password TEXT, uid INTEGER, role TEXT, x TEXT);"
       "INSERT INTO users VALUES ('dave', 'pw', 5, 'member', '');"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case creates a users table of its own shape, which needs a file without one. The
    // limiter is not reset in between: these five failures stay below its limit of ten.
    std::filesystem::remove(file());
    runSql(file(), c.sql);
    verifications_ = 0;
    const Answer a = login("dave", "pw");
    EXPECT_EQ(a.status, 404);
    EXPECT_EQ(a.body, echo("dave"));
    EXPECT_EQ(verifications_, 1) << "as long as for a wrong password";
  }
}

TEST_F(LoginTest, AnUnreadableRowIsLoggedWithoutItsValues) {
  // Columns in another order: the password lands where the uid is read.
  runSql(file(),
         "CREATE TABLE users (name TEXT, role TEXT, password TEXT, uid INTEGER);"
         "INSERT INTO users VALUES ('eve', 'member', 'hunter2', 5);");
  const Answer a = login("eve", "hunter2");
  EXPECT_EQ(a.status, 404);
  // Without an entry the loop below would run zero times and its check for the password would
  // prove nothing.
  ASSERT_FALSE(a.errors.empty());
  // The index counts from zero: name is 0, role 1 and password 2, the place where the uid is
  // expected. The text names the column and the kinds of value but not the value itself.
  const std::string why =
      "sql: Scan error on column index 2, name \"password\": converting text to int: invalid syntax";
  bool named = false;
  // No entry may contain the value, but only one has to give the reason, so other entries may be
  // logged beside it.
  for (const auto& e : a.errors) {
    EXPECT_EQ(e.message.find("hunter2"), std::string::npos) << e.message;
    named = named || e.message == why;
  }
  EXPECT_TRUE(named) << "the log still says which column failed, and why";
}

TEST_F(LoginTest, AnUnknownNameIsNotLoggedAsAnError) {
  runSql(file(), kUsers);
  const Answer a = login("nobody", "x");
  EXPECT_EQ(a.status, 404);
  // A mistyped name is everyday use. The error log is kept for rows and tables that can't be read.
  EXPECT_TRUE(a.errors.empty());
}

TEST_F(LoginTest, OfTwoRowsWithTheSameNameTheFirstIsUsed) {
  // Needs the schema without constraints, to hold the same name twice. The second row's password
  // is refused, so the lookup stops at the first row and does not try the others.
  runSql(file(),
         std::string(kLooseUsers) + userRow("bob", "one", 1, "member") + userRow("bob", "two", 2, "admin"));
  EXPECT_EQ(login("bob", "one").body, loggedIn(1, "bob", "member"));
  EXPECT_EQ(login("bob", "two").status, 404);
}

TEST_F(LoginTest, WithoutTheTableTheAnswerIs500) {
  EXPECT_EQ(login("alice", "pw").status, 500) << "no table";
  // The directory does not exist, so the file can't be created either, and opening the database
  // fails before any query.
  store::Database nowhere(store::Options{(dir_ / "missing/data.db").string(), store::kBusyTimeoutMs, 4});
  const Answer a = callApi([this](web::Context& c, store::Database& db) { api::login(c, db, auth_); },
                           nowhere, "POST", R"({"name":"alice","password":"pw"})");
  EXPECT_EQ(a.status, 500) << "no database file";
  EXPECT_EQ(a.body, "");
  EXPECT_EQ(verifications_, 0);
}

// The lookup's statement is cached on its connection once a login has run,
// and then only fails when it runs: that failure is the service's, not an
// unknown name.
TEST_F(LoginTest, ALookupThatFailsWhenItRunsIs500) {
  struct Case {
    const char* name;
    // Breaks the database after the logins that cached the statement. It gives back whatever must
    // stay alive for the fault to last, or null when nothing has to.
    std::function<std::unique_ptr<store::Connection>()> breakIt;
  };
  const Case cases[] = {
      {"the table dropped",
       [this] {
         runSql(file(), "DROP TABLE users;");
         return nullptr;
       }},
      {"the file locked by another writer",
       [this] {
         auto other = std::make_unique<store::Connection>(file().string(), 0);
         // Takes the lock at once, without waiting for a first write, and holds it for as long as
         // this connection is open.
         other->exec("BEGIN EXCLUSIVE");
         return other;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(file());
    runSql(file(), std::string(kUsers) + userRow("alice", hashed("pw"), 1, "member"));
    // One connection, waiting at most a moment for a lock.
    store::Database db(store::Options{file().string(), 50, 1});
    // Uses the database of this case, with its single connection, so each attempt meets the
    // statement that the first login cached.
    const auto loginOn = [&](const std::string& password) {
      return callApi([this](web::Context& ctx, store::Database& d) { api::login(ctx, d, auth_); }, db, "POST",
                     R"({"name":"alice","password":")" + password + R"("})");
    };
    ASSERT_EQ(loginOn("pw").status, 200);
    ASSERT_EQ(loginOn("wrong").status, 404);
    // Must be a named variable: dropping the result would close the other connection at once and
    // release its lock before the attempts below.
    const std::unique_ptr<store::Connection> holder = c.breakIt();
    verifications_ = 0;
    // Tried more than once, because a failed run must not leave the cached statement in a state
    // that makes the next attempt answer 404 or something else.
    for (int i = 0; i < 3; ++i) {
      const Answer a = loginOn("pw");
      EXPECT_EQ(a.status, 500) << "attempt " << i;
      EXPECT_EQ(a.body, "");
      EXPECT_EQ(a.response.header("Set-Cookie"), "");
    }
    EXPECT_EQ(verifications_, 0) << "no password is checked against a row that was never read";
  }
}

TEST_F(LoginTest, ASuccessfulLoginStartsASessionForTheUser) {
  runSql(file(), std::string(kUsers) + userRow("alice", hashed("pw"), 1, "member"));
  const Answer a = login("alice", "pw");
  ASSERT_EQ(a.status, 200);
  const std::string setCookie(a.response.header("Set-Cookie"));
  // The default policy adds no Secure attribute, so the text ends with the path.
  EXPECT_TRUE(setCookie.ends_with("; HttpOnly; SameSite=Strict; Path=/")) << setCookie;
  const auto user = sessions_.use(tokenIn(setCookie));
  ASSERT_TRUE(user);
  EXPECT_EQ(user->uid, 1);
  EXPECT_EQ(user->name, "alice");
  EXPECT_EQ(user->role, "member");
  // The cookie is HttpOnly to keep the token from the page's scripts. A copy in the body would
  // undo that.
  EXPECT_EQ(a.body.find(tokenIn(setCookie)), std::string::npos);
}

TEST_F(LoginTest, LoggingInAgainEndsTheSessionTheRequestBrings) {
  runSql(file(), std::string(kUsers) + userRow("alice", hashed("pw"), 1, "member"));
  const Headers first = sessionOf("alice", "pw");
  const Answer again = login("alice", "pw", first);
  ASSERT_EQ(again.status, 200);
  // The earlier token stops working although nobody logged out, so a browser that signs in again
  // leaves no second live session behind.
  EXPECT_FALSE(sessions_.use(tokenIn(first[0].second)));
  EXPECT_TRUE(sessions_.use(tokenIn(again.response.header("Set-Cookie"))));
}

// What a browser says of the page that made a request, for a login and a
// logout that a page of another origin may not make.
struct Origin {
  const char* name;
  Headers headers;
  bool allowed;
};
// A request passes when the header is absent, same-origin or none. Another port of the same host
// counts as foreign, and a header that is present but empty is not taken for an absent one. One
// name is in lower case because header names are compared without regard to case.
const Origin kOrigins[] = {
    {"not a browser", {}, true},
    {"the service's own page", {{"Sec-Fetch-Site", "same-origin"}}, true},
    {"typed by the user", {{"sec-fetch-site", "none"}}, true},
    {"a page on another port of the host", {{"Sec-Fetch-Site", "same-site"}}, false},
    {"a page of another site", {{"Sec-Fetch-Site", "cross-site"}}, false},
    {"a value no browser sends", {{"Sec-Fetch-Site", ""}}, false},
};

// Takes the first list by value, so the caller's headers stay unchanged and can be used again in
// the same round.
Headers with(Headers headers, const Headers& more) {
  headers.insert(headers.end(), more.begin(), more.end());
  return headers;
}

class OtherOriginTest : public LoginTest {
 protected:
  void SetUp() override {
    runSql(file(), std::string(kUsers) + userRow("alice", hashed("pw"), 1, "member") +
                       userRow("bob", hashed("memberpw"), 2, "member"));
  }
  // Goes straight to the handler and leaves the database alone, since a logout concerns only the
  // session that the cookie names.
  Answer logout(const Headers& headers) {
    return call([this](web::Context& c, store::Database&) { api::logout(c, sessions_); }, "", headers);
  }
};

TEST_F(OtherOriginTest, ALoginFromAnotherOriginIsRefusedAndChangesNothing) {
  // The form of a page elsewhere: text/plain, its one field making the JSON.
  const std::string form = R"({"name":"bob","password":"memberpw","x":"="})";
  for (const Origin& o : kOrigins) {
    SCOPED_TRACE(o.name);
    // A new session for each origin, because a login that is allowed ends the one it brings.
    const Headers alice = sessionOf("alice", "pw");
    verifications_ = 0;
    // The request carries one user's cookie and another user's password. If it were let through,
    // the browser would lose its session and carry on as someone else without notice.
    const Answer a = login(form, with(with(alice, {{"Content-Type", "text/plain"}}), o.headers));
    if (o.allowed) {
      EXPECT_EQ(a.status, 200);
      continue;
    }
    EXPECT_EQ(a.status, 403);
    EXPECT_EQ(a.body, "");
    EXPECT_EQ(a.response.header("Set-Cookie"), "") << "no session handed out";
    // The origin is judged before the password, so a refused request causes no hashing.
    EXPECT_EQ(verifications_, 0);
    const auto still = sessions_.use(tokenIn(alice[0].second));
    ASSERT_TRUE(still) << "the session the browser had is not ended";
    EXPECT_EQ(still->name, "alice");
  }
}

TEST_F(OtherOriginTest, FailedLoginsFromAnotherOriginDoNotCount) {
  for (const Origin& o : kOrigins) {
    if (o.allowed) continue;
    SCOPED_TRACE(o.name);
    // Twelve tries for each origin are more than the limit of ten, so if they counted, the answers
    // would change from 403 and the name would be held off.
    for (int i = 0; i < 12; ++i) ASSERT_EQ(login("alice", "guess", o.headers).status, 403) << i;
  }
  // Nine is one below the limit. Had even one of the foreign attempts counted, these would make
  // ten and the right password would get 429.
  for (int i = 0; i < 9; ++i) ASSERT_EQ(login("alice", "guess").status, 404) << i;
  EXPECT_EQ(login("alice", "pw").status, 200) << "only the nine failures of the own origin counted";
}

TEST_F(OtherOriginTest, ALogoutFromAnotherOriginIsRefusedAndEndsNothing) {
  for (const Origin& o : kOrigins) {
    SCOPED_TRACE(o.name);
    const Headers alice = sessionOf("alice", "pw");
    const Answer a = logout(with(alice, o.headers));
    EXPECT_EQ(a.status, o.allowed ? 204 : 403);
    EXPECT_EQ(a.body, "");
    EXPECT_EQ(a.response.header("Set-Cookie").empty(), !o.allowed)
        << "the cookie is cleared only by a logout";
    // The session survives exactly when the logout was refused.
    EXPECT_EQ(sessions_.use(tokenIn(alice[0].second)).has_value(), !o.allowed);
  }
}

class LoginLimitTest : public LoginTest {
 protected:
  void SetUp() override { runSql(file(), std::string(kUsers) + userRow("alice", hashed("pw"), 1, "member")); }
};

TEST_F(LoginLimitTest, TenFailuresHoldTheNameOffUntilTheWindowPasses) {
  for (int i = 0; i < 10; ++i) ASSERT_EQ(login("alice", "guess" + std::to_string(i)).status, 404) << i;
  verifications_ = 0;
  // The right password is refused like a wrong one. Otherwise a held-off guesser could still learn
  // from the answer which password fits.
  for (const char* password : {"another guess", "pw"}) {
    SCOPED_TRACE(password);
    const Answer a = login("alice", password);
    EXPECT_EQ(a.status, 429);
    EXPECT_EQ(a.response.header("Retry-After"), "900");
    EXPECT_EQ(a.body, echo("alice"));
    EXPECT_EQ(a.response.header("Set-Cookie"), "");
  }
  EXPECT_EQ(verifications_, 0) << "a held-off login checks no password";
  EXPECT_EQ(login("ALICE", "pw").status, 429) << "counted without regard to letter case";

  // The hold lasts 900 seconds from the failures: 10 minutes later, 900 - 600 leaves 300. The
  // attempts made during the hold do not extend it, so at 15 minutes the name is free again.
  time_.now += 10min;
  EXPECT_EQ(login("alice", "pw").response.header("Retry-After"), "300");
  time_.now += 5min;
  EXPECT_EQ(login("alice", "pw").status, 200);
}

TEST_F(LoginLimitTest, UnknownNamesAreHeldOffLikeKnownOnes) {
  for (int i = 0; i < 10; ++i) ASSERT_EQ(login("nobody", "x").status, 404);
  // A name that nobody has gets the same hold as a real one, so a 429 does not tell that the name
  // exists.
  EXPECT_EQ(login("nobody", "x").status, 429);
  EXPECT_EQ(login("alice", "pw").status, 200) << "other names are not held off";
}

TEST_F(LoginLimitTest, ASuccessClearsTheCountAndBadBodiesDoNotCount) {
  for (int i = 0; i < 9; ++i) ASSERT_EQ(login("alice", "x").status, 404);
  // A body that doesn't decode is not a guess. If these five counted, the nine failures would
  // become fourteen and the next login would be refused.
  for (int i = 0; i < 5; ++i) ASSERT_EQ(login(R"({"name":"alice","password":5})").status, 400);
  ASSERT_EQ(login("alice", "pw").status, 200);
  // Ten more failures fit only because the success set the count back to zero. Carried over, the
  // nine from before would bring the 429 after the first of them.
  for (int i = 0; i < 10; ++i) ASSERT_EQ(login("alice", "x").status, 404) << i;
  EXPECT_EQ(login("alice", "x").status, 429);
}

// Logins from browsers that have signed in before, which bring the device
// cookie of that login.
class DeviceLoginTest : public LoginTest {
 protected:
  void SetUp() override {
    runSql(file(), std::string(kUsers) + userRow("alice", hashed("pw"), 1, "member") +
                       userRow("bob", hashed("bob pw"), 2, "member"));
  }
  // The device cookie that a successful login of `name` hands out.
  std::string deviceOf(const std::string& name, const std::string& password, const std::string& device = "") {
    // Passing a device stands for a browser that signs in again with the cookie it has. Without
    // one it is a new browser.
    const Answer a = login(name, password, device.empty() ? Headers{} : fromDevice(device));
    EXPECT_EQ(a.status, 200) << name;
    return cookieSet(a.response, "tally_device").value_or("");
  }
  static Headers fromDevice(const std::string& device) { return {{"Cookie", "tally_device=" + device}}; }
  // Sends no device cookie, so the failures count for the name itself. A failed ASSERT in here
  // leaves only this helper, not the test that called it.
  void strangersFailTenTimes(const std::string& name) {
    for (int i = 0; i < 10; ++i) ASSERT_EQ(login(name, "guess" + std::to_string(i)).status, 404) << i;
    ASSERT_EQ(login(name, "guess").status, 429);
  }
};

TEST_F(DeviceLoginTest, ALoginSetsTheSessionCookieAndThenTheDeviceCookie) {
  const Answer a = login("alice", "pw");
  ASSERT_EQ(a.status, 200);
  const std::vector<std::string> set = setCookies(a.response);
  ASSERT_EQ(set.size(), 2u);
  EXPECT_TRUE(set[0].starts_with("tally_session=")) << set[0] << ": the page reads the first";
  const std::string device = cookieSet(a.response, "tally_device").value_or("");
  // The age is 365 days of 86400 seconds. The path limits the cookie to login requests, so the
  // browser doesn't send it with the others.
  EXPECT_EQ(set[1], "tally_device=" + device + "; Max-Age=31536000; HttpOnly; SameSite=Strict; Path=/login");
  EXPECT_EQ(device.size(), 80u);
  EXPECT_EQ(a.body.find(device), std::string::npos);
  // One reply each with 404, 400 and 403: a wrong password, a body that doesn't decode and a
  // foreign origin.
  for (const Answer& other : {login("alice", "wrong"), login(R"({"name":5})"),
                              login("alice", "pw", {{"Sec-Fetch-Site", "same-site"}})}) {
    SCOPED_TRACE(other.status);
    EXPECT_TRUE(setCookies(other.response).empty()) << "only a login that succeeds sets cookies";
  }
}

TEST_F(DeviceLoginTest, StrangersWhoHoldANameOffDoNotHoldOffItsOwnersBrowser) {
  const std::string laptop = deviceOf("alice", "pw");
  strangersFailTenTimes("alice");
  EXPECT_EQ(login("alice", "pw").status, 429) << "a browser that never signed in as alice";

  verifications_ = 0;
  // The name is held off, but a browser with an entry for it is counted separately, so its owner
  // gets in. The password is still checked: the entry replaces the name's count, not the password.
  const Answer own = login("alice", "pw", fromDevice(laptop));
  ASSERT_EQ(own.status, 200);
  EXPECT_EQ(verifications_, 1);
  const std::string renewed = cookieSet(own.response, "tally_device").value_or("");
  EXPECT_NE(renewed, laptop) << "every login hands out a fresh entry";
  EXPECT_EQ(login("alice", "pw", fromDevice(renewed)).status, 200);
  EXPECT_EQ(login("alice", "pw").status, 429) << "the owner's logins did not lift the strangers' hold";
}

TEST_F(DeviceLoginTest, ADeviceHasALimitOfItsOwn) {
  const std::string laptop = deviceOf("alice", "pw");
  // These failures count for the device alone. That bounds the guesses made from a browser with an
  // entry, while the name stays open to others, as the login without a cookie below shows.
  for (int i = 0; i < 10; ++i) ASSERT_EQ(login("alice", "typo", fromDevice(laptop)).status, 404) << i;
  verifications_ = 0;
  const Answer held = login("alice", "pw", fromDevice(laptop));
  EXPECT_EQ(held.status, 429);
  EXPECT_EQ(held.response.header("Retry-After"), "900");
  EXPECT_EQ(held.body, echo("alice"));
  EXPECT_EQ(verifications_, 0);
  EXPECT_EQ(login("alice", "pw").status, 200) << "the device's failures are not the name's";
  time_.now += 15min;
  EXPECT_EQ(login("alice", "pw", fromDevice(laptop)).status, 200);
}

TEST_F(DeviceLoginTest, AnEntryThatDoesNotCountIsNoDevice) {
  const std::string laptop = deviceOf("alice", "pw");
  const std::string bobs = deviceOf("bob", "bob pw");
  // Reads the same calendar as the fixture's devices_, so its entry is refused for who issued it
  // and not for its age.
  auth::LoginDevices earlier{auth::DeviceOptions{}, calendar_.clock()};
  const std::string_view none[] = {""};
  std::string altered = laptop;
  // Picks a letter that differs from the one there, so the entry is changed whatever character it
  // had.
  altered[40] = altered[40] == 'A' ? 'B' : 'A';
  // With the name held off, 429 means that the request was treated as a stranger's. Without the
  // hold, these logins would succeed with or without a valid entry.
  strangersFailTenTimes("alice");
  struct Case {
    const char* name;
    Headers headers;
  };
  const Case cases[] = {
      {"another name's entry", fromDevice(bobs)},
      {"an altered entry", fromDevice(altered)},
      {"an entry of an earlier process", fromDevice(earlier.issue(none, "alice"))},
      {"the entry under another cookie name", {{"Cookie", "tally_session=" + laptop}}},
      {"junk", fromDevice("not an entry")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(login("alice", "pw", c.headers).status, 429);
  }
  // Only the calendar moves. time_ stands still, so the hold on the name is still in force and the
  // answer depends on the entry alone. At exactly 365 days the entry has expired, and one second
  // earlier it still counts.
  calendar_.now += std::chrono::days(365);
  EXPECT_EQ(login("alice", "pw", fromDevice(laptop)).status, 429) << "an expired entry";
  calendar_.now -= 1s;
  EXPECT_EQ(login("alice", "pw", fromDevice(laptop)).status, 200) << "the last second it holds";
}

// A family's computer: everyone who signs in with it keeps their device.
TEST_F(DeviceLoginTest, ABrowserSharedByTwoIsADeviceOfBoth) {
  const std::string alice = deviceOf("alice", "pw");
  // The second user signs in with the first one's entry, and the new cookie has to stand for both
  // of them.
  const std::string both = deviceOf("bob", "bob pw", alice);
  strangersFailTenTimes("alice");
  strangersFailTenTimes("bob");
  // Renewing the entry for one user must keep the other's. Both names are held off, so each of
  // these logins succeeds only through the device.
  const std::string afterAlice = deviceOf("alice", "pw", both);
  EXPECT_EQ(login("bob", "bob pw", fromDevice(afterAlice)).status, 200);
}

TEST_F(LoginTest, TheSecurePolicyMarksEveryCookieSecure) {
  runSql(file(), std::string(kUsers) + userRow("alice", hashed("pw"), 1, "member"));
  // Differs from the fixture's auth_ only in its cookie policy and shares the same sessions,
  // limiter, passwords and devices.
  const Auth secure{sessions_, limiter_, passwords_, devices_, auth::CookiePolicy{true}};
  const Answer in = call([&](web::Context& c, store::Database& db) { api::login(c, db, secure); },
                         R"({"name":"alice","password":"pw"})");
  ASSERT_EQ(in.status, 200);
  const Answer out = call(
      [this](web::Context& c, store::Database&) { api::logout(c, sessions_, auth::CookiePolicy{true}); }, "");
  ASSERT_EQ(out.status, 204);
  std::vector<std::string> set = setCookies(in.response);
  const std::vector<std::string> cleared = setCookies(out.response);
  set.insert(set.end(), cleared.begin(), cleared.end());
  // Two cookies from the login and the clearing one from the logout. The count keeps the loop
  // below from passing on a reply that set none.
  ASSERT_EQ(set.size(), 3u);
  for (const std::string& cookie : set) EXPECT_TRUE(cookie.ends_with("; Secure")) << cookie;
}

// The write endpoints, with users who have logged in.
class WriteAccessTest : public LoginTest {
 protected:
  void SetUp() override {
    runSql(file(), std::string(kUsers) + userRow("kid", hashed("kid pw"), 2, "member") +
                       userRow("parent", hashed("parent pw"), 1, "admin"));
  }

  Answer addTask(const std::string& body, const Headers& headers) {
    // The session step runs before the handler, so these calls show who is let in as well as what
    // the handler does.
    return call(testing::throughSessionStep(
                    sessions_, [](web::Context& c, store::Database& db) { api::addTask(c, db); }),
                body, headers);
  }
  Answer completeTask(const std::string& body, const Headers& headers) {
    return call(testing::throughSessionStep(
                    sessions_, [](web::Context& c, store::Database& db) { api::completeTask(c, db); }),
                body, headers);
  }
  Answer logout(const Headers& headers) {
    return call([this](web::Context& c, store::Database&) { api::logout(c, sessions_); }, "", headers);
  }

  std::int64_t count(const char* table) {
    store::Rows rows = db_.query(std::string("SELECT count(*) FROM ") + table);
    // Stays -1 if no row could be read, so a failed query is not mistaken for an empty table.
    std::int64_t n = -1;
    if (rows.next()) rows.scan(n);
    return n;
  }
};

TEST_F(WriteAccessTest, WithoutALiveSessionBothWritesAnswer401AndStoreNothing) {
  const Headers ended = sessionOf("kid", "kid pw");
  sessions_.end(tokenIn(ended[0].second));
  struct Case {
    const char* name;
    Headers headers;
    std::string body;
  };
  // The last case has a body that would otherwise give 400. Getting 401 shows that the session is
  // checked before the body is read.
  const Case cases[] = {
      {"no cookie", {}, R"({"uid":2,"tid":1,"time":"now","pointsGained":5})"},
      {"an unknown token",
       {{"Cookie", "tally_session=" + std::string(64, 'f')}},
       R"({"uid":2,"tid":1,"time":"now","pointsGained":5})"},
      {"an ended session", ended, R"({"uid":2,"tid":1,"time":"now","pointsGained":5})"},
      {"a body that does not decode", {}, "[not json"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const Answer& a : {addTask(c.body, c.headers), completeTask(c.body, c.headers)}) {
      EXPECT_EQ(a.status, 401);
      EXPECT_EQ(a.body, "");
    }
  }
  EXPECT_EQ(count("activities"), 0);
  EXPECT_EQ(count("history"), 0);
}

TEST_F(WriteAccessTest, AMemberRecordsOnlyTheirOwnCompletions) {
  runSql(file(), "INSERT INTO activities VALUES (1, 'Dishes', 5);");  // a member gains an activity's points
  const Headers kid = sessionOf("kid", "kid pw");
  const Answer own = completeTask(R"({"uid":2,"tid":1,"pointsGained":5})", kid);
  EXPECT_EQ(own.status, 200);
  EXPECT_EQ(own.body, "{\n    \"uid\": 2,\n    \"tid\": 1,\n    \"time\": \"\",\n    \"pointsGained\": 5\n}");
  // A body without a uid, or null, decodes to uid 0, which is not the member's own, so it is
  // refused like the uid of another person.
  for (const char* body : {R"({"uid":1,"tid":1,"time":"t","pointsGained":5})", R"({"tid":1})", "null"}) {
    SCOPED_TRACE(body);
    const Answer other = completeTask(body, kid);
    EXPECT_EQ(other.status, 403);
    EXPECT_EQ(other.body, "");
  }
  // Here the uid is text, so decoding fails and the answer is 400, although the member would not
  // be told 403 for their own uid either way.
  EXPECT_EQ(completeTask(R"({"uid":"2"})", kid).status, 400)
      << "the body is decoded before the uid is judged";
  EXPECT_EQ(count("history"), 1);
}

TEST_F(WriteAccessTest, AnAdminRecordsForAnyone) {
  const Headers parent = sessionOf("parent", "parent pw");
  EXPECT_EQ(
      completeTask(R"({"uid":2,"tid":1,"time":"2026-12-20T10:00:00Z","pointsGained":5})", parent).status,
      200);
  EXPECT_EQ(
      completeTask(R"({"uid":1,"tid":1,"time":"2026-12-20T10:00:00Z","pointsGained":5})", parent).status,
      200);
  // Anyone who is someone: a uid nobody has would go to the next person added.
  const Answer nobody = completeTask(R"({"uid":99,"tid":1})", parent);
  EXPECT_EQ(nobody.status, 400);
  EXPECT_EQ(nobody.body, "{\n    \"field\": \"uid\",\n    \"message\": \"Choose who it is for.\"\n}");
  EXPECT_EQ(count("history"), 2);
}

TEST_F(WriteAccessTest, OnlyAnAdminsSessionMayAddTasks) {
  const Answer kid = addTask(R"({"name":"Robin-made bonus","points":1000})", sessionOf("kid", "kid pw"));
  EXPECT_EQ(kid.status, 403);
  EXPECT_EQ(kid.body, "");
  // The same faulty body gets 403 from a member and 400 from an admin below, which shows that the
  // role is judged first.
  EXPECT_EQ(addTask(R"({"name":"x","points":"3"})", sessionOf("kid", "kid pw")).status, 403)
      << "refused before the body is looked at";
  EXPECT_EQ(count("activities"), 0) << "a member's activity is not stored";
  EXPECT_EQ(addTask(R"({"name":"Bins","points":3})", sessionOf("parent", "parent pw")).status, 200);
  EXPECT_EQ(addTask(R"({"name":"x","points":"3"})", sessionOf("parent", "parent pw")).status, 400);
  EXPECT_EQ(count("activities"), 1);
}

TEST_F(WriteAccessTest, ASessionLivesWhileUsedAndEndsWhenIdleOrOld) {
  const std::string task = R"({"name":"Dishes","points":5})";
  // An admin's session, since addTask answers a member with 403 even while the session is alive.
  const Headers kid = sessionOf("parent", "parent pw");
  for (int i = 0; i < 3; ++i) {
    time_.now += 29min;
    ASSERT_EQ(addTask(task, kid).status, 200) << "used every 29 minutes";
  }
  // Exactly 30 minutes is already too long. The three uses before it, 87 minutes in all, show that
  // each use starts the idle time anew.
  time_.now += 30min;
  EXPECT_EQ(addTask(task, kid).status, 401) << "idle for 30 minutes";

  const Headers busy = sessionOf("parent", "parent pw");
  // 31 uses, 15 minutes apart, reach 7 hours and 45 minutes. The next step makes 8 hours, and the
  // session ends although it was used 15 minutes before: use extends the idle time but not the
  // total age.
  for (int i = 0; i < 8 * 4 - 1; ++i) {
    time_.now += 15min;
    ASSERT_EQ(addTask(task, busy).status, 200) << i;
  }
  time_.now += 15min;
  EXPECT_EQ(addTask(task, busy).status, 401) << "8 hours old";
}

TEST_F(WriteAccessTest, LogoutEndsTheSessionAndClearsTheCookie) {
  const Headers kid = sessionOf("kid", "kid pw");
  const Headers other = sessionOf("kid", "kid pw");
  const Answer out = logout(kid);
  EXPECT_EQ(out.status, 204);
  EXPECT_EQ(out.body, "");
  // An age of zero makes the browser drop the cookie. The path has to be the one the login set,
  // because a browser tells cookies apart by name and path.
  EXPECT_EQ(out.response.header("Set-Cookie"),
            "tally_session=; Max-Age=0; HttpOnly; SameSite=Strict; Path=/");
  EXPECT_EQ(addTask(R"({"name":"x"})", kid).status, 401) << "the cookie replayed after logout";
  EXPECT_EQ(completeTask(R"({"uid":2})", kid).status, 401);
  // Here 403 proves that the session is alive: an ended one would get 401 before its role was
  // looked at.
  EXPECT_EQ(addTask(R"({"name":"x"})", other).status, 403) << "the user's other session goes on (a member's)";
  EXPECT_EQ(logout({}).status, 204) << "without a session there is nothing to end";
}

}  // namespace
}  // namespace tally::api
