// The text limits of each route that takes a body: a text within its limit
// goes through, a longer one gets 400 with the echo of what was decoded,
// which never holds more than the limit, and nothing is stored or checked.

#include "api/account/login.hpp"
#include "api/history/history.hpp"
#include "api/history/undo.hpp"
#include "api/manage/activities.hpp"
#include "base/iso_time.hpp"
#include "support/api_call.hpp"
#include "support/session_call.hpp"
#include "support/table_fixture.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace tally::api {
namespace {

using testing::Answer;
using testing::ApiHandler;
using testing::callApi;
using testing::runSql;

// Repeats whole pieces, so a limit can be tested in characters: 64 times the two-byte é is 128
// bytes, which tells a limit counted in characters from one counted in bytes.
std::string repeated(const std::string& piece, std::size_t times) {
  std::string text;
  for (std::size_t i = 0; i < times; ++i) text += piece;
  return text;
}

const std::string kE = "\xC3\xA9";  // é, two bytes
// The date part is 24 bytes and the 40 zeros bring it to exactly 64, the most a time may hold; the
// cases append one more byte to get 65.
const std::string kTime64 = "2026-12-20T09:55:00.000Z" + std::string(40, '0');

std::string passwordHash(const std::string& password) {
  return auth::hashPassword(password, auth::cheapestCostForTesting());
}

class FieldLimitsTest : public testing::TableTest {
 protected:
  // The user's name and password both sit at their limits, 64 two-byte characters and 1024 bytes,
  // so that the login at the limit has an account to match. Activity 1 is worth 5, the
  // pointsGained that the completion bodies send.
  void SetUp() override {
    runSql(file(), testing::versionZeroTables() +
                       "INSERT INTO activities VALUES (1, 'Dishes', 5);"
                       "INSERT INTO users VALUES ('" +
                       repeated(kE, 64) + "', '" + passwordHash(std::string(1024, 'p')) + "', 1, 'member');");
  }

  // Activities are added by admins; the other routes are a member's.
  Answer post(const ApiHandler& handler, const std::string& body) {
    // The role is chosen by comparing addresses, so callers must pass the fixture's own handler
    // members. A copy of addTask_ would be signed in as a member.
    return callApi(handler, db_, "POST", body, &handler == &addTask_ ? signedInAsAdmin() : signedIn());
  }

  // Gives -1, a count no table can have, when the query yields no row.
  std::int64_t rows(const char* table) {
    store::Rows r = db_.query(std::string("SELECT count(*) FROM ") + table);
    std::int64_t n = -1;
    if (r.next()) r.scan(n);
    return n;
  }

  ApiHandler addTask_ =
      testing::throughSessionStep(sessions_, [](web::Context& c, store::Database& db) { addTask(c, db); });
  ApiHandler completeTask_ = testing::throughSessionStep(sessions_, [](web::Context& c, store::Database& db) {
    // The clock stands at kTime64's instant, so that a member's completion at that time is now.
    completeTask(c, db, [] {
      return std::chrono::system_clock::time_point(*base::parseInstant("2026-12-20T09:55:00Z"));
    });
  });
  // The clock stands at the epoch: the one undo posted here is to be refused for its length, so no
  // expectation rests on the time of day.
  ApiHandler undo_ = testing::throughSessionStep(sessions_, [](web::Context& c, store::Database& db) {
    undoCompletion(c, db, [] { return std::chrono::system_clock::time_point(); });
  });
  int verifications_ = 0;
  auth::LoginLimiter limiter_;
  auth::LoginDevices devices_;
  // The callback counts and then does the real check, so one verifier serves both tests: the count
  // must stay 0 for texts too long, while the login at the limit still succeeds.
  auth::PasswordVerifier passwords_{auth::VerifierOptions{
      1, auth::cheapestCostForTesting(), [this](std::string_view hash, std::string_view given) {
        ++verifications_;
        return auth::verifyHash(hash, given);
      }}};
  // Not wrapped in the session step as the other three are: login gets the fixture's sessions
  // through an Auth built for each call, around the same limiter, devices and verifier.
  ApiHandler login_ = [this](web::Context& c, store::Database& db) {
    login(c, db, Auth{sessions_, limiter_, passwords_, devices_, auth::CookiePolicy{}});
  };
};

// tid is 0 because the bodies send none; points is the 1 they do send.
std::string taskEcho(const std::string& name) {
  return "{\n    \"tid\": 0,\n    \"name\": \"" + name + "\",\n    \"points\": 1\n}";
}
std::string historyEcho(const std::string& time) {
  return "{\n    \"uid\": 1,\n    \"tid\": 1,\n    \"time\": \"" + time + "\",\n    \"pointsGained\": 5\n}";
}
// The password is blank in the echo even when the body held one, so a refused login never sends it
// back.
std::string loginEcho(const std::string& name) {
  return "{\n    \"name\": \"" + name + "\",\n    \"password\": \"\"\n}";
}

TEST_F(FieldLimitsTest, ALongerTextIs400WithTheEchoCutAtTheLimit) {
  struct Case {
    const char* name;
    const ApiHandler* handler;
    std::string body;
    std::string echo;
    const char* table;  // where nothing is added
  };
  // These prefixes stop inside an open string: each case appends its text and then the closing
  // quote and brace.
  const std::string task = R"({"points":1,"name":")";
  const std::string completion = R"({"uid":1,"tid":1,"pointsGained":5,"time":")";
  const std::string person = R"({"password":"x","name":")";
  // Names are cut by characters and times by bytes. 63 t's and an é make 65 bytes; a cut at 64
  // would split the é, so the echo drops it whole and holds 63. Handlers are kept as pointers
  // because post() tells them apart by address.
  const Case cases[] = {
      {"activity name of 65 characters", &addTask_, task + repeated(kE, 65) + "\"}",
       taskEcho(repeated(kE, 64)), "activities"},
      {"activity name of a megabyte", &addTask_, task + std::string(1 << 20, 'n') + "\"}",
       taskEcho(std::string(64, 'n')), "activities"},
      {"completion time of 65 bytes", &completeTask_, completion + kTime64 + "1\"}", historyEcho(kTime64),
       "history"},
      {"completion time of a megabyte", &completeTask_, completion + std::string(1 << 20, 't') + "\"}",
       historyEcho(std::string(64, 't')), "history"},
      {"a character across the time's limit", &completeTask_, completion + std::string(63, 't') + kE + "\"}",
       historyEcho(std::string(63, 't')), "history"},
      {"undo time of 65 bytes", &undo_, completion + kTime64 + "1\"}", historyEcho(kTime64), "history"},
      {"login name of 65 characters", &login_, person + repeated(kE, 65) + "\"}", loginEcho(repeated(kE, 64)),
       "history"},
      {"login password of 1025 bytes", &login_,
       R"({"name":")" + repeated(kE, 64) + R"(","password":")" + std::string(1025, 'p') + "\"}",
       loginEcho(repeated(kE, 64)), "history"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Counted again for each case, since the cases share one database and a row stored by one must
    // not fail those after it.
    const std::int64_t before = rows(c.table);
    const Answer a = post(*c.handler, c.body);
    EXPECT_EQ(a.status, 400);
    EXPECT_EQ(a.body, c.echo);
    EXPECT_EQ(a.response.header("Set-Cookie"), "");
    EXPECT_EQ(rows(c.table), before) << "nothing stored";
  }
  EXPECT_EQ(verifications_, 0) << "no password was checked";
}

TEST_F(FieldLimitsTest, TextsAtTheLimitGoThrough) {
  EXPECT_EQ(post(addTask_, R"({"points":1,"name":")" + repeated(kE, 64) + "\"}").status, 200);
  // 64 bytes pass the decoder; no time that long is a date, so it is the
  // time's own refusal rather than the cut echo of a text too long.
  const Answer longTime =
      post(completeTask_, R"({"uid":1,"tid":1,"pointsGained":5,"time":")" + kTime64 + "\"}");
  EXPECT_EQ(longTime.status, 400);
  // A text too long would also be a 400, so the status alone proves nothing; the member naming the
  // field shows that the time got past the decoder.
  EXPECT_NE(longTime.body.find("\"field\": \"time\""), std::string::npos) << longTime.body;
  EXPECT_EQ(
      post(completeTask_, R"({"uid":1,"tid":1,"pointsGained":5,"time":"2026-12-20T09:55:00.000Z"})").status,
      200);
  const Answer in =
      post(login_, R"({"name":")" + repeated(kE, 64) + R"(","password":")" + std::string(1024, 'p') + "\"}");
  EXPECT_EQ(in.status, 200);
  // The activity from SetUp and the one posted at the limit. The history holds one row, as the
  // 64-byte time was refused and the ordinary one, equal to the fixture's clock, was stored.
  EXPECT_EQ(rows("activities"), 2);
  EXPECT_EQ(rows("history"), 1);
}

}  // namespace
}  // namespace tally::api
