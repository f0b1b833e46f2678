/*
 * Drives the user list and session handlers through the session step and compares status, content
 * type and body byte for byte. The first fixture works on a temporary database file that its tests
 * fill with SQL, and holds one live session whose cookie is ready to send. The second gives the
 * handler a database path in a directory that is never made, and a clock moved by hand. In both,
 * requests are judged by the same Sessions object that issued the tokens, so a test starts or ends
 * sessions first and asks afterwards.
 */
#include "api/manage/users.hpp"

#include "support/api_call.hpp"
#include "support/session_call.hpp"
#include "support/test_support.hpp"
#include "support/wall_clock.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tally::api {
namespace {

using testing::Answer;
using testing::callApi;
using testing::runSql;
using testing::TempDir;

// Hand-made: a role without NOT NULL, for the rows whose role is NULL.
constexpr const char* kUsers =
    "CREATE TABLE users (name TEXT NOT NULL UNIQUE, password TEXT NOT NULL, uid INTEGER PRIMARY KEY,"
    " role TEXT);";

class UsersTest : public ::testing::Test {
 protected:
  Answer get(std::vector<http::Header> headers) {
    return callApi(
        testing::throughSessionStep(sessions_, [](web::Context& c, store::Database& db) { getUsers(c, db); }),
        db_, "GET", "", std::move(headers), "/getUsers");
  }
  Answer getSignedIn() { return get({{"Cookie", cookie_}}); }

  // Members are built in this order and destroyed in reverse: db_ takes its path from dir_, and
  // cookie_ needs sessions_ to issue its token.
  TempDir dir_;
  store::Database db_{store::Options{(dir_ / "data.db").string(), store::kBusyTimeoutMs, 4}};
  auth::Sessions sessions_;
  // The session is started directly, without looking at the users table, so a test is signed in
  // even when that table is empty or was never created.
  std::string cookie_ = "tally_session=" + sessions_.start(auth::SessionUser{1, "ann", "member"});
};

TEST_F(UsersTest, NeedsALiveSession) {
  // With the table and a row in place, a 401 below cannot be the result of a failing read.
  runSql(dir_ / "data.db", std::string(kUsers) + "INSERT INTO users VALUES ('ann', 'pw', 1, 'member');");
  // No cookie, a token that was never issued, and the live token under another cookie name. The
  // substr takes what follows the equals sign, so the third case fails by its name alone.
  for (const std::string& cookie : {std::string(), std::string("tally_session=") + std::string(64, '0'),
                                    std::string("other=") + cookie_.substr(cookie_.find('=') + 1)}) {
    SCOPED_TRACE(cookie);
    // The empty string stands for a request without a Cookie header, not for one with an empty
    // value.
    const Answer a = cookie.empty() ? get({}) : get({{"Cookie", cookie}});
    EXPECT_EQ(a.status, 401);
    EXPECT_EQ(a.body, "");
  }
}

TEST_F(UsersTest, ListsEveryUserByUidWithoutPasswords) {
  // Inserted as 9, 1, 4 and expected as 1, 4, 9, so insertion order would fail. The empty role
  // must come out as an empty string; only NULL makes a row unreadable.
  runSql(dir_ / "data.db", std::string(kUsers) +
                               "INSERT INTO users VALUES ('cy', '$argon2id$v=19$secret-hash', 9, 'member');"
                               "INSERT INTO users VALUES ('ann', 'plain-secret', 1, 'admin');"
                               "INSERT INTO users VALUES ('bo', '', 4, '');");
  const Answer a = getSignedIn();
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.contentType, "application/json; charset=utf-8");
  EXPECT_EQ(a.body, R"({
    "users": [
        {
            "uid": 1,
            "name": "ann",
            "role": "admin"
        },
        {
            "uid": 4,
            "name": "bo",
            "role": ""
        },
        {
            "uid": 9,
            "name": "cy",
            "role": "member"
        }
    ]
})");
  // Both non-empty passwords, the hashed one and the plain one, contain this word, so one search
  // covers either leaking.
  EXPECT_EQ(a.body.find("secret"), std::string::npos);
}

TEST_F(UsersTest, NoUsersIsNullAndAnUnreadableRowIs404WithTheRowsBefore) {
  runSql(dir_ / "data.db", kUsers);
  // An empty table gives null, not an empty array.
  EXPECT_EQ(getSignedIn().body, "{\n    \"users\": null\n}");

  runSql(dir_ / "data.db", "INSERT INTO users VALUES ('ann', 'pw', 1, 'member'), ('bo', 'pw', 2, NULL);");
  const Answer a = getSignedIn();
  // The row of bo has a NULL role and stops the reading after ann. The answer is then a bare array
  // of the rows read so far, without the "users" object around it.
  EXPECT_EQ(a.status, 404);
  EXPECT_EQ(
      a.body,
      "[\n    {\n        \"uid\": 1,\n        \"name\": \"ann\",\n        \"role\": \"member\"\n    }\n]");
}

TEST_F(UsersTest, NoTableIs500) {
  // The session is live, so the request gets past the 401; it is the read that fails, as this test
  // creates no table.
  const Answer a = getSignedIn();
  EXPECT_EQ(a.status, 500);
  EXPECT_EQ(a.body, "");
}

// Time that moves only when a test moves it.
struct FakeClock {
  std::chrono::steady_clock::time_point now{std::chrono::hours(1000)};
  base::Clock clock() {
    // The function keeps a pointer to this object, so the clock must outlive whatever holds the
    // function and must not be moved meanwhile.
    return [this] { return now; };
  }
};

class SessionRouteTest : public ::testing::Test {
 protected:
  Answer get(std::vector<http::Header> headers) {
    // No database: the route must not need one.
    return callApi(
        testing::throughSessionStep(sessions_, [](web::Context& c, store::Database&) { getSession(c); }),
        nowhere_, "GET", "", std::move(headers), "/getSession");
  }

  TempDir dir_;
  store::Database nowhere_{store::Options{(dir_ / "missing/data.db").string(), store::kBusyTimeoutMs, 1}};
  FakeClock time_;
  // The limits are the idle time, the greatest age and the number of sessions a user may have. The
  // clock reads time_, which is therefore declared first.
  auth::Sessions sessions_{auth::SessionLimits{std::chrono::minutes(30), std::chrono::hours(8), 16},
                           testing::wallClockOf(time_.clock())};
};

TEST_F(SessionRouteTest, ALiveSessionIsAnsweredWithItsUserAndNothingElse) {
  const std::string token = sessions_.start(auth::SessionUser{3, "zoë", "admin"});
  // A second user's session shows that the token picks the user, not whichever session was started
  // last.
  sessions_.start(auth::SessionUser{4, "other", "member"});
  const Answer a = get({{"Cookie", "theme=dark; tally_session=" + token}, {"Sec-Fetch-Site", "same-origin"}});
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.contentType, "application/json; charset=utf-8");
  EXPECT_EQ(a.body, "{\n    \"uid\": 3,\n    \"name\": \"zoë\",\n    \"role\": \"admin\"\n}");
  EXPECT_EQ(a.response.header("Set-Cookie"), "") << "asking changes no cookie";
}

TEST_F(SessionRouteTest, WithoutALiveSessionOrFromAnotherOriginTheAnswerIs401WithNoBody) {
  const std::string live = sessions_.start(auth::SessionUser{3, "ann", "member"});
  // Both sessions belong to one user, and ending this one leaves the other live. The cases that
  // send the live token are therefore refused for the cookie name or the fetch site alone.
  const std::string ended = sessions_.start(auth::SessionUser{3, "ann", "member"});
  sessions_.end(ended);
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> headers;
  };
  const Case cases[] = {
      {"no cookie", {}},
      {"an unknown token", {{"Cookie", "tally_session=" + std::string(64, 'e')}}},
      {"an ended session", {{"Cookie", "tally_session=" + ended}}},
      {"the token under another cookie name", {{"Cookie", "session=" + live}}},
      {"a page on another port of the host",
       {{"Cookie", "tally_session=" + live}, {"Sec-Fetch-Site", "same-site"}}},
      {"a page of another site", {{"Cookie", "tally_session=" + live}, {"Sec-Fetch-Site", "cross-site"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<http::Header> headers;
    for (const auto& [name, value] : c.headers) headers.push_back({name, value});
    const Answer a = get(std::move(headers));
    EXPECT_EQ(a.status, 401);
    EXPECT_EQ(a.body, "");
  }
}

TEST_F(SessionRouteTest, AskingCountsAsAUseOfTheSession) {
  const std::string token = sessions_.start(auth::SessionUser{3, "ann", "member"});
  // Four steps of 29 minutes make 116 minutes, well past the idle limit but within the 8 hours.
  // This passes only if each request restarts the idle time.
  for (int i = 0; i < 4; ++i) {
    time_.now += std::chrono::minutes(29);
    ASSERT_EQ(get({{"Cookie", "tally_session=" + token}}).status, 200) << "asked every 29 minutes, " << i;
  }
  // Exactly 30 minutes is already too long: the limit itself counts as expired.
  time_.now += std::chrono::minutes(30);
  EXPECT_EQ(get({{"Cookie", "tally_session=" + token}}).status, 401) << "30 minutes without asking";
}

}  // namespace
}  // namespace tally::api
