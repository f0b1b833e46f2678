/*
 * Sends requests to the password-change and session routes and checks the replies, the session
 * store, the users table and the audit log. sessionOf() and signedIn() supply the cookie headers,
 * and the handlers share one session store, so what one route changes shows in the next. The order
 * of requests matters, because sessions and failed guesses add up within a test. User 2 is the
 * account acted on, and user 1's sessions show that other people are left alone.
 */
#include "api/account/own_account.hpp"
#include "auth/login_devices.hpp"
#include "auth/login_limiter.hpp"
#include "support/manage_fixture.hpp"

#include <gtest/gtest.h>

namespace tally::api {
namespace {

using testing::Answer;
using testing::ApiHandler;

// GoogleTest builds a new fixture object for each test, so the limiter's failures start afresh and
// the wrong guesses of one test cannot hold off the account in the next.
class OwnAccountTest : public testing::ManageTest {
 protected:
  auth::LoginLimiter limiter_;
  auth::PasswordVerifier passwords_{auth::VerifierOptions{1, auth::cheapestCostForTesting()}};
  auth::LoginDevices devices_;
  // Members are initialised in declaration order, so the limiter, verifier and device store have
  // to stay above the Auth built from them.
  Auth auth_{sessions_, limiter_, passwords_, devices_, {}};

  ApiHandler change_ = routed([this](web::Context& c, store::Database& db) {
    changePassword(c, db, auth_, auth::cheapestCostForTesting());
  });
  ApiHandler mine_ = routed([this](web::Context& c, store::Database&) { getMySessions(c, sessions_); });
  ApiHandler endOne_ = routed([this](web::Context& c, store::Database&) { endSession(c, sessions_); });
  ApiHandler endAll_ =
      routed([this](web::Context& c, store::Database&) { endAllSessions(c, sessions_, {}); });
};

TEST_F(OwnAccountTest, EachRouteNeedsASession) {
  const std::vector<http::Header> crossSite{{"Cookie", signedIn()[0].value},
                                            {"Sec-Fetch-Site", "cross-site"}};
  // The first pass sends no cookie, the second a signed-in one marked cross-site. Both must get
  // 401, so a valid cookie does not help a request that another site started.
  for (const std::vector<http::Header>& headers : {std::vector<http::Header>{}, crossSite}) {
    EXPECT_EQ(post(change_, R"({"current":"tester pw","password":"brand new pw"})", headers).status, 401);
    EXPECT_EQ(get(mine_, "/getMySessions", headers).status, 401);
    EXPECT_EQ(post(endOne_, R"({"id":"x"})", headers).status, 401);
    EXPECT_EQ(post(endAll_, "", headers).status, 401);
  }
  EXPECT_EQ(sessions_.of(1).size(), 2u) << "nothing ended";
}

TEST_F(OwnAccountTest, APasswordChangeAsksTheCurrentOneAndSignsOutEveryOtherBrowser) {
  const auto phone = sessionOf(2, "robin", "member", "Chrome on Android");
  const auto laptop = sessionOf(2, "robin", "member", "Firefox on Linux");
  struct Case {
    const char* body;
    const char* field;
  };
  // Only the first body has a wrong current password. The other two give the right one and fail on
  // the new password, too short or a number instead of a string, so they must name the other
  // field.
  const Case refused[] = {
      {R"({"current":"wrong","password":"brand new pw"})", "current"},
      {R"({"current":"robin pw","password":"tiny"})", "password"},
      {R"({"current":"robin pw","password":5})", "password"},
  };
  const std::string before = text("SELECT group_concat(uid || name || role || password, ',') FROM users");
  for (const Case& c : refused) {
    const Answer a = post(change_, c.body, laptop);
    EXPECT_EQ(a.status, 400) << c.body;
    EXPECT_NE(a.body.find(std::string("\"field\": \"") + c.field + "\""), std::string::npos) << a.body;
  }
  EXPECT_EQ(text("SELECT group_concat(uid || name || role || password, ',') FROM users"), before);
  // group_concat joins the whole table, so an audit line from either of the other two refusals
  // would change the string.
  EXPECT_EQ(text("SELECT group_concat(actor || ' ' || action) FROM audit_log"), "2 user.password-failed")
      << "only the wrong current password leaves a line";
  EXPECT_EQ(sessions_.of(2).size(), 2u);

  const Answer changed = post(change_, R"({"current":"robin pw","password":"brand new pw"})", laptop);
  ASSERT_EQ(changed.status, 204);
  const std::string cookie(changed.response.header("Set-Cookie"));
  ASSERT_EQ(cookie.rfind("tally_session=", 0), 0u) << "this browser stays signed in with a fresh session";
  // Two sessions existed; the change ends both and opens one, so one is left.
  EXPECT_EQ(sessions_.of(2).size(), 1u) << "the phone is signed out";
  EXPECT_EQ(get(mine_, "/getMySessions", phone).status, 401);
  EXPECT_EQ(get(mine_, "/getMySessions", laptop).status, 401) << "the old cookie too";
  // Set-Cookie carries attributes after the first semicolon, and a browser sends back only the
  // name and value, so the rest is cut off.
  EXPECT_EQ(get(mine_, "/getMySessions", {{"Cookie", cookie.substr(0, cookie.find(';'))}}).status, 200);
  EXPECT_TRUE(auth::verifyHash(text("SELECT password FROM users WHERE uid = 2"), "brand new pw"));
  EXPECT_EQ(text("SELECT actor || ' ' || action FROM audit_log ORDER BY id DESC LIMIT 1"), "2 user.password");
}

// A stolen session guessing the current password: each wrong guess leaves an
// audit line; after the limit the guesses are refused unchecked and the
// session ends, while the person's other browsers stay signed in. A right
// guess in the window forgets the failures.
TEST_F(OwnAccountTest, WrongCurrentPasswordsAreLimitedAuditedAndEndTheSession) {
  const auto stolen = sessionOf(2, "robin", "member", "Firefox on Linux");
  const auto phone = sessionOf(2, "robin", "member", "Chrome on Android");
  const std::string guess = R"({"current":"guess","password":"brand new pw"})";
  const std::string users = text("SELECT group_concat(uid || name || role || password, ',') FROM users");
  const int limit = static_cast<int>(auth::LimiterOptions{}.failures);
  // The guess that reaches the limit is still checked and answered 400; only the request after it
  // gets 429. With a limit of 5, say, guesses 0 to 4 get 400 and the sixth request is refused.
  for (int i = 0; i < limit; ++i) {
    const Answer a = post(change_, guess, stolen);
    ASSERT_EQ(a.status, 400) << "guess " << i;
  }
  EXPECT_EQ(text("SELECT count(*) FROM audit_log WHERE actor = 2 AND action = 'user.password-failed'"),
            std::to_string(limit));

  // The right password too, once the account is held off: no check is made.
  const Answer refused = post(change_, R"({"current":"robin pw","password":"brand new pw"})", stolen);
  EXPECT_EQ(refused.status, 429);
  EXPECT_EQ(refused.body, "");
  EXPECT_FALSE(refused.response.header("Retry-After").empty());
  // Max-Age=0 makes the browser drop its cookie, to match the session that ended on the server.
  EXPECT_NE(refused.response.header("Set-Cookie").find("Max-Age=0"), std::string::npos)
      << refused.response.header("Set-Cookie");
  EXPECT_EQ(text("SELECT count(*) FROM audit_log WHERE actor = 2 AND action = 'user.password-refused'"), "1");
  EXPECT_EQ(get(mine_, "/getMySessions", stolen).status, 401) << "the guessing session ended";
  EXPECT_EQ(get(mine_, "/getMySessions", phone).status, 200) << "the other browser is still signed in";
  EXPECT_EQ(post(change_, R"({"current":"robin pw","password":"brand new pw"})", phone).status, 429)
      << "the account is held off, whichever session asks";
  EXPECT_EQ(text("SELECT group_concat(uid || name || role || password, ',') FROM users"), users)
      << "no password changed";
}

TEST_F(OwnAccountTest, ARightCurrentPasswordForgetsTheFailures) {
  const auto laptop = sessionOf(2, "robin", "member");
  const int limit = static_cast<int>(auth::LimiterOptions{}.failures);
  // Stops one guess short of the limit, as the second loop does. With a limit of 5 that makes 4
  // and 4: if the first four still counted, the second loop would meet a 429 where it expects 400.
  for (int i = 0; i + 1 < limit; ++i) {
    ASSERT_EQ(post(change_, R"({"current":"guess","password":"brand new pw"})", laptop).status, 400);
  }
  // Right, but the new password is refused: the failures are forgotten all the same.
  ASSERT_EQ(post(change_, R"({"current":"robin pw","password":"tiny"})", laptop).status, 400);
  for (int i = 0; i + 1 < limit; ++i) {
    ASSERT_EQ(post(change_, R"({"current":"guess","password":"brand new pw"})", laptop).status, 400) << i;
  }
  EXPECT_EQ(post(change_, R"({"current":"robin pw","password":"brand new pw"})", laptop).status, 204);
}

TEST_F(OwnAccountTest, SessionsAreListedWithTheCurrentOneAndEndOneByOneOrAllAtOnce) {
  const auto phone = sessionOf(2, "robin", "member", "Chrome on Android");
  const auto laptop = sessionOf(2, "robin", "member", "Firefox on Linux");
  const Answer list = get(mine_, "/getMySessions", laptop);
  ASSERT_EQ(list.status, 200);
  EXPECT_NE(list.body.find("\"device\": \"Chrome on Android\""), std::string::npos) << list.body;
  EXPECT_EQ(list.body.find("\"device\": \"Firefox on Linux\",\n            \"started\""),
            list.body.find("\"device\": \"Firefox on Linux\""))
      << list.body;
  // The first 14 characters are "tally_session=", so the rest is the token. The list shows a
  // handle derived from it, which is also the id that endSession takes.
  const std::string laptopId = auth::Sessions::handleOf(laptop[0].value.substr(14));
  const std::string phoneId = auth::Sessions::handleOf(phone[0].value.substr(14));
  const std::size_t laptopAt = list.body.find(laptopId);
  ASSERT_NE(laptopAt, std::string::npos);
  EXPECT_NE(list.body.find("\"current\": 1", laptopAt), std::string::npos);
  // The first mark in the whole body is the one found after the laptop's id, so no entry ahead of
  // it is marked.
  EXPECT_EQ(list.body.find("\"current\": 1"), list.body.find("\"current\": 1", laptopAt)) << "one is current";

  // The id of a session of user 1 gets the same 400 as one that has already ended.
  EXPECT_EQ(
      post(endOne_, R"({"id":")" + auth::Sessions::handleOf(signedIn()[0].value.substr(14)) + "\"}", laptop)
          .status,
      400)
      << "someone else's session is not one's own";
  EXPECT_EQ(post(endOne_, R"({"id":")" + phoneId + "\"}", laptop).status, 204);
  EXPECT_EQ(post(endOne_, R"({"id":")" + phoneId + "\"}", laptop).status, 400) << "ended already";
  EXPECT_EQ(sessions_.of(2).size(), 1u);

  sessionOf(2, "robin", "member");
  const Answer out = post(endAll_, "", laptop);
  EXPECT_EQ(out.status, 204);
  // The empty value clears the cookie, because the caller's own session ends with the rest.
  EXPECT_EQ(out.response.header("Set-Cookie").rfind("tally_session=;", 0), 0u);
  EXPECT_TRUE(sessions_.of(2).empty());
  EXPECT_EQ(sessions_.of(1).size(), 2u) << "nobody else's";
}

}  // namespace
}  // namespace tally::api
