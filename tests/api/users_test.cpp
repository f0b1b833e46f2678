#include "api/users.hpp"

#include "support/api_call.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>

namespace tally::api {
namespace {

using testing::Answer;
using testing::callApi;
using testing::runSql;
using testing::TempDir;

constexpr const char* kUsers =
    "CREATE TABLE users (name TEXT NOT NULL UNIQUE, password TEXT NOT NULL, uid INTEGER PRIMARY KEY,"
    " role TEXT);";

class UsersTest : public ::testing::Test {
 protected:
  Answer get(std::vector<web::Header> headers) {
    return callApi([this](web::Context& c, store::Database& db) { getUsers(c, db, sessions_); }, db_, "GET",
                   "", std::move(headers), "/getUsers");
  }
  Answer getSignedIn() { return get({{"Cookie", cookie_}}); }

  TempDir dir_;
  store::Database db_{store::Options{(dir_ / "data.db").string(), 5000, 4}};
  Sessions sessions_;
  std::string cookie_ = "tally_session=" + sessions_.start(SessionUser{1, "ann", "member"});
};

TEST_F(UsersTest, NeedsALiveSession) {
  runSql(dir_ / "data.db", std::string(kUsers) + "INSERT INTO users VALUES ('ann', 'pw', 1, 'member');");
  for (const std::string& cookie : {std::string(), std::string("tally_session=") + std::string(64, '0'),
                                    std::string("other=") + cookie_.substr(cookie_.find('=') + 1)}) {
    SCOPED_TRACE(cookie);
    const Answer a = cookie.empty() ? get({}) : get({{"Cookie", cookie}});
    EXPECT_EQ(a.status, 401);
    EXPECT_EQ(a.body, "");
  }
}

TEST_F(UsersTest, ListsEveryUserByUidWithoutPasswords) {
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
  EXPECT_EQ(a.body.find("secret"), std::string::npos);
}

TEST_F(UsersTest, NoUsersIsNullAndAnUnreadableRowIs404WithTheRowsBefore) {
  runSql(dir_ / "data.db", kUsers);
  EXPECT_EQ(getSignedIn().body, "{\n    \"users\": null\n}");

  runSql(dir_ / "data.db", "INSERT INTO users VALUES ('ann', 'pw', 1, 'member'), ('bo', 'pw', 2, NULL);");
  const Answer a = getSignedIn();
  EXPECT_EQ(a.status, 404);
  EXPECT_EQ(
      a.body,
      "[\n    {\n        \"uid\": 1,\n        \"name\": \"ann\",\n        \"role\": \"member\"\n    }\n]");
}

TEST_F(UsersTest, NoTableIs500) {
  const Answer a = getSignedIn();
  EXPECT_EQ(a.status, 500);
  EXPECT_EQ(a.body, "");
}

}  // namespace
}  // namespace tally::api
