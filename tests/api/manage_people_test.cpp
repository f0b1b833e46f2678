/*
 * Exercises the handlers that add, rename, re-role, reset, deactivate and remove people, along
 * with the sign-in links, logins, claims and redemptions those changes touch. Each test posts JSON
 * through a handler held by the fixture, then checks the reply, the in-memory sessions and the
 * rows left in the database. A one-time token travels from an admin's reply into the redeem
 * handler, which answers with a session cookie. Refusals are checked by comparing a snapshot, or
 * an audit count, taken before and after. The expected uids rest on the fixture's people: tester
 * is 1, robin 2 and sam 3, so the first person added gets 4.
 */
#include "api/account/login.hpp"
#include "api/account/sign_in_links.hpp"
#include "api/manage/people.hpp"
#include "api/rewards/claims.hpp"
#include "api/rewards/redemptions.hpp"
#include "api/totals/leaderboard.hpp"
#include "auth/login_devices.hpp"
#include "auth/login_limiter.hpp"
#include "support/manage_fixture.hpp"

#include <gtest/gtest.h>

namespace tally::api {
namespace {

using testing::Answer;
using testing::ApiHandler;

// Cuts the session token out of a Set-Cookie value: what lies between the prefix and the first
// semicolon. With no semicolon, find gives npos and the length stays far larger than the string,
// so substr runs to the end. A header that does not begin with the prefix gives an empty string.
std::string tokenIn(std::string_view header) {
  const std::string setCookie(header);
  const std::string prefix = "tally_session=";
  if (setCookie.rfind(prefix, 0) != 0) return {};
  return setCookie.substr(prefix.size(), setCookie.find(';') - prefix.size());
}

// Members are initialised in the order they are declared, so limiter_, passwords_ and devices_
// have to stay above auth_, which is built from them. sessions_ comes from the base class and so
// exists before any of these.
class PeopleTest : public testing::ManageTest {
 protected:
  // The same sessions_ goes into access_ and auth_, which is why a change made by an admin handler
  // can be seen to end sessions that signing in created.
  PeopleAccess access_{sessions_, auth::cheapestCostForTesting()};
  auth::LoginLimiter limiter_;
  auth::PasswordVerifier passwords_{auth::VerifierOptions{1, auth::cheapestCostForTesting()}};
  auth::LoginDevices devices_;
  Auth auth_{sessions_, limiter_, passwords_, devices_, {}};

  // The handlers are named members rather than temporaries because the case tables below store
  // their addresses. Those that need access_ or auth_ capture this and are usable only while the
  // fixture lives.
  ApiHandler add_ = routed([this](web::Context& c, store::Database& db) { addPerson(c, db, access_); });
  ApiHandler rename_ = routed([this](web::Context& c, store::Database& db) { renamePerson(c, db, access_); });
  ApiHandler role_ = routed([this](web::Context& c, store::Database& db) { setRole(c, db, access_); });
  ApiHandler reset_ = routed([this](web::Context& c, store::Database& db) { resetPassword(c, db, access_); });
  ApiHandler active_ =
      routed([this](web::Context& c, store::Database& db) { setPersonActive(c, db, access_); });
  ApiHandler remove_ = routed([this](web::Context& c, store::Database& db) { removePerson(c, db, access_); });
  ApiHandler people_ = routed([](web::Context& c, store::Database& db) { getPeople(c, db); });
  ApiHandler board_ = routed([](web::Context& c, store::Database& db) { getLeaderboard(c, db); });
  // Redeeming, login and reading a link are not wrapped in routed, unlike the other handlers here.
  // The tests call these three without a session cookie, since the caller has yet to sign in.
  ApiHandler redeem_ = [this](web::Context& c, store::Database& db) {
    redeemSignInLink(c, db, auth_, auth::cheapestCostForTesting());
  };
  ApiHandler login_ = [this](web::Context& c, store::Database& db) { login(c, db, auth_); };
  ApiHandler claim_ = routed([](web::Context& c, store::Database& db) { claimTask(c, db, base::systemNow); });
  ApiHandler redeemReward_ =
      routed([](web::Context& c, store::Database& db) { redeemReward(c, db, base::systemNow); });
  ApiHandler decideClaim_ =
      routed([](web::Context& c, store::Database& db) { decideClaim(c, db, base::systemNow); });
  ApiHandler decideRedemption_ =
      routed([](web::Context& c, store::Database& db) { decideRedemption(c, db, base::systemNow); });
  ApiHandler read_ = [](web::Context& c, store::Database& db) { readSignInLink(c, db); };

  // The body is joined without JSON escaping, so neither argument may hold a quote or a backslash.
  // No headers are sent, so the outcome depends on the name and password alone.
  Answer signIn(const std::string& name, const std::string& password) {
    return post(login_, R"({"name":")" + name + R"(","password":")" + password + R"("})", {});
  }

  // The one-time token of a reply that carries a link.
  static std::string linkIn(const std::string& body) {
    // The searched text is 9 characters long, so at + 9 is the first character of the token, which
    // is 64 long. Use it only on replies whose link is filled in: for an empty link it would
    // return the text that follows.
    const std::size_t at = body.find("\"link\": \"");
    return at == std::string::npos ? std::string() : body.substr(at + 9, 64);
  }
  // Joining with NULL gives NULL in SQL, so a line without an actor would be lost if COALESCE did
  // not turn it into 0. Subject already holds kind and number, as in "1 user.add user 4", and the
  // newest line is last.
  std::vector<std::string> auditLines() {
    return textRows(
        "SELECT COALESCE(actor, 0) || ' ' || action || ' ' || subject FROM audit_log ORDER BY id");
  }
};

// Three posts for each of the six changes make 18 refusals, all covered by one snapshot comparison
// at the end. Removal aims at uid 3 because uid 2 is refused with a 400 even when an admin asks,
// as the next test shows.
TEST_F(PeopleTest, EveryChangeNeedsASessionAndTheAdminRoleAndChangesNothingOtherwise) {
  struct Case {
    const char* name;
    const ApiHandler* handler;
    const char* body;
  };
  const Case cases[] = {
      {"add", &add_, R"({"name":"Kim","role":"member","password":"kim password"})"},
      {"rename", &rename_, R"({"uid":2,"name":"Rob"})"},
      {"role", &role_, R"({"uid":2,"role":"admin"})"},
      {"reset", &reset_, R"({"uid":2,"password":"new password"})"},
      {"deactivate", &active_, R"({"uid":2,"active":0})"},
      {"remove", &remove_, R"({"uid":3})"},
  };
  const std::string before = snapshot();
  const auto robin = sessionOf(2, "robin", "member");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(post(*c.handler, c.body, {}).status, 401);
    const Answer member = post(*c.handler, c.body, robin);
    EXPECT_EQ(member.status, 403);
    EXPECT_EQ(member.body, "");
    // The same cookie earned a 403 just above, so a 401 here shows that the cross-site request was
    // treated as having no session at all, not as lacking the role.
    EXPECT_EQ(post(*c.handler, c.body, {{"Cookie", robin[0].value}, {"Sec-Fetch-Site", "cross-site"}}).status,
              401)
        << "another origin acts for nobody";
  }
  EXPECT_EQ(snapshot(), before);
  EXPECT_EQ(get(people_, "/getPeople", {}).status, 401);
  EXPECT_EQ(get(people_, "/getPeople", robin).status, 200) << "anyone signed in sees who is in the group";
}

// Each row is a single post by an admin, so a refusal is about the body and not about rights. The
// reply has to name the field at fault, and one snapshot around the loop shows that no row wrote
// anything.
TEST_F(PeopleTest, AFieldThatIsWrongIs400NamingItAndChangesNothing) {
  struct Case {
    const ApiHandler* handler;
    std::string body;
    const char* field;
  };
  const Case cases[] = {
      {&add_, R"({"name":"  ","role":"member","password":"kim password"})", "name"},
      {&add_, R"({"name":"ROBIN","role":"member","password":"kim password"})", "name"},
      {&add_, R"({"name":"Kim\u0007","role":"member","password":"kim password"})", "name"},
      {&add_, R"({"name":")" + std::string(65, 'k') + R"(","role":"member","password":"kim password"})",
       "name"},
      {&add_, R"({"name":"Kim","role":"owner","password":"kim password"})", "role"},
      {&add_, R"({"name":"Kim","role":"member","password":"short"})", "password"},
      {&add_, R"({"name":"Kim","role":"member","password":7})", "password"},
      {&add_, R"(["Kim"])", "body"},
      {&rename_, R"({"uid":2,"name":"Sam"})", "name"},
      {&rename_, R"({"uid":99,"name":"Nobody"})", "uid"},
      {&rename_, R"({"uid":"2","name":"Rob"})", "uid"},
      {&role_, R"({"uid":2,"role":"Admin"})", "role"},
      {&reset_, R"({"uid":2,"password":""})", "password"},
      {&reset_, R"({"uid":98,"password":"long enough"})", "uid"},
      {&active_, R"({"uid":2,"active":2})", "active"},
      {&active_, R"({"uid":1,"active":0})", "uid"},
      {&remove_, R"({"uid":2})", "uid"},
      {&remove_, R"({"uid":1})", "uid"},
  };
  const std::string before = snapshot();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    const Answer a = post(*c.handler, c.body, signedInAsAdmin());
    EXPECT_EQ(a.status, 400);
    EXPECT_NE(a.body.find(std::string("\"field\": \"") + c.field + "\""), std::string::npos) << a.body;
    EXPECT_NE(a.body.find("\"message\": \""), std::string::npos) << a.body;
  }
  EXPECT_EQ(snapshot(), before);
}

// Follows one person from creation to removal. Kim gets uid 4, and the later bodies and audit
// lines rely on that number.
TEST_F(PeopleTest, AnAdminAddsRenamesAndRemovesAPersonAndEachChangeIsAudited) {
  const Answer added =
      post(add_, R"({"name":"  Kim  ","role":"member","password":"kim password"})", signedInAsAdmin());
  ASSERT_EQ(added.status, 200) << added.body;
  EXPECT_NE(added.body.find("\"name\": \"Kim\""), std::string::npos) << "trimmed: " << added.body;
  EXPECT_NE(added.body.find("\"link\": \"\""), std::string::npos);
  EXPECT_EQ(signIn("Kim", "kim password").status, 200) << "the first password works";
  // The first 9 characters of the stored value are the scheme's marker, so the check holds
  // whatever salt and cost follow it.
  EXPECT_EQ(text("SELECT substr(password, 1, 9) FROM users WHERE name = 'Kim'"), "$argon2id")
      << "kept hashed";

  EXPECT_EQ(post(rename_, R"({"uid":4,"name":"Kimberly"})", signedInAsAdmin()).status, 200);
  EXPECT_EQ(post(rename_, R"({"uid":4,"name":"kimberly"})", signedInAsAdmin()).status, 200)
      << "a person's own name in another case is not someone else's";
  EXPECT_EQ(post(remove_, R"({"uid":4})", signedInAsAdmin()).status, 204) << "no history, so removable";
  EXPECT_EQ(number("SELECT count(*) FROM users WHERE uid = 4"), 0);
  // The list is compared whole, so it also shows that Kim's successful sign-in wrote no audit
  // line. The second rename, which changes only the case of a letter, still gets a line of its
  // own.
  EXPECT_EQ(textRows("SELECT actor || ' ' || action || ' ' || subject FROM audit_log ORDER BY id"),
            (std::vector<std::string>{"1 user.add user 4", "1 user.rename user 4", "1 user.rename user 4",
                                      "1 user.remove user 4"}));
  // Ordering by id with a limit of one picks the first of the two renames. Its "from" is the
  // trimmed name, which shows that the spaces were dropped before the row was stored.
  EXPECT_EQ(text("SELECT detail FROM audit_log WHERE action = 'user.rename' ORDER BY id LIMIT 1"),
            R"({"from":"Kim","to":"Kimberly"})");
}

// The order of the posts carries the proof: a weak password and a cross-site post are refused
// first, then the same token succeeds, so neither refusal used it up. Only then is a second use
// tried.
TEST_F(PeopleTest, ASignInLinkIsShownOnceKeptAsADigestAndGoodOnceForADay) {
  const Answer added = post(add_, R"({"name":"Kim","role":"member","link":1})", signedInAsAdmin());
  ASSERT_EQ(added.status, 200);
  const std::size_t at = added.body.find("\"link\": \"") + 9;
  const std::string token = added.body.substr(at, 64);
  // An ASSERT, because the token is spliced unescaped into SQL and JSON below; being all
  // hexadecimal, it holds no quote that could end those strings early.
  ASSERT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos) << added.body;
  EXPECT_EQ(number("SELECT count(*) FROM sign_in_links WHERE digest = '" + token + "'"), 0)
      << "only a digest";
  EXPECT_EQ(signIn("Kim", "").status, 404) << "no password works before the link is used";

  const std::string form = R"({"token":")" + token + R"(","password":"chosen by kim"})";
  // "kim" is too short for a password. The reply blames the password and not the token, and the
  // link must survive so that its owner can try again.
  const Answer weak = post(redeem_, R"({"token":")" + token + R"(","password":"kim"})", {});
  EXPECT_EQ(weak.status, 400);
  EXPECT_NE(weak.body.find("\"field\": \"password\""), std::string::npos) << "and the link stays good";
  EXPECT_EQ(post(redeem_, form, {{"Sec-Fetch-Site", "cross-site"}}).status, 403);
  const Answer redeemed =
      post(redeem_, form, {{"User-Agent", "Mozilla/5.0 (X11; Linux x86_64) Firefox/120.0"}});
  ASSERT_EQ(redeemed.status, 200) << redeemed.body;
  const std::string session = tokenIn(redeemed.response.header("Set-Cookie"));
  ASSERT_TRUE(sessions_.use(session)) << "the link signs the person in";
  // Looking at the front is enough because uid 4 has just one session here: the sign-in with an
  // empty password failed, so redeeming made the first. The device text is derived from the
  // User-Agent sent with that post.
  EXPECT_EQ(sessions_.of(4).front().device, "Firefox on Linux");
  EXPECT_EQ(signIn("Kim", "chosen by kim").status, 200);

  // The new password is long enough to be accepted, so the 400 can only concern the token, as the
  // field in the reply confirms.
  const Answer again = post(redeem_, R"({"token":")" + token + R"(","password":"another one"})", {});
  EXPECT_EQ(again.status, 400) << "single use";
  EXPECT_NE(again.body.find("\"field\": \"token\""), std::string::npos);

  // A fresh link for an existing person, then the day runs out.
  const Answer reset = post(reset_, R"({"uid":2,"link":1})", signedInAsAdmin());
  ASSERT_EQ(reset.status, 200);
  const std::string second = reset.body.substr(reset.body.find("\"link\": \"") + 9, 64);
  // Moves the expiry into the past instead of waiting a day. Kim's link is already used and is
  // left alone by the WHERE clause, so only robin's is aged.
  testing::runSql(file(), "UPDATE sign_in_links SET expires = '2000-01-01T00:00:00.000Z' WHERE used IS NULL");
  EXPECT_EQ(post(redeem_, R"({"token":")" + second + R"(","password":"too late now"})", {}).status, 400);
  EXPECT_EQ(post(redeem_, R"({"token":"abc","password":"too late now"})", {}).status, 400);
  // Robin's link was never redeemed, so the old password ended when the link was issued and not
  // when it was used.
  EXPECT_EQ(signIn("robin", "robin pw").status, 404) << "a reset by link ends the old password";
}

// Reading a link names its person and uses nothing up; every link that
// cannot be used is refused as redeeming it would be.
TEST_F(PeopleTest, ALinkSaysWhoseItIsBeforeItIsUsed) {
  const auto linkOf = [](const Answer& made) {
    return made.body.substr(made.body.find("\"link\": \"") + 9, 64);
  };
  // The uids follow the order of creation: Kim is 4, Lee 5 and Max 6. Resetting uid 5 therefore
  // issues Lee a second link, and the first one is kept in replaced to show that it no longer
  // works.
  const std::string kim = linkOf(post(add_, R"({"name":"Kim","role":"member","link":1})", signedInAsAdmin()));
  const std::string replaced =
      linkOf(post(add_, R"({"name":"Lee","role":"member","link":1})", signedInAsAdmin()));
  const std::string lee = linkOf(post(reset_, R"({"uid":5,"link":1})", signedInAsAdmin()));
  const std::string robin = linkOf(post(reset_, R"({"uid":2,"link":1})", signedInAsAdmin()));
  // Robin is deactivated after the link is made, so the link itself is current and the 403
  // expected below comes from the person's state.
  ASSERT_EQ(post(active_, R"({"uid":2,"active":0})", signedInAsAdmin()).status, 200);
  const std::string used =
      linkOf(post(add_, R"({"name":"Max","role":"member","link":1})", signedInAsAdmin()));
  ASSERT_EQ(post(redeem_, R"({"token":")" + used + R"(","password":"chosen by max"})", {}).status, 200);
  // Counted once the setup is complete, so only the reads in the loop lie between this number and
  // the later comparison.
  const std::int64_t audited = number("SELECT count(*) FROM audit_log");

  struct Case {
    const char* name;
    std::string body;
    std::vector<http::Header> headers;
    int status;
    const char* nameOrField;  // the person's name, or the 400's field
  };
  const auto token = [](const std::string& t) { return R"({"token":")" + t + R"("})"; };
  // Rows run in order, and the second depends on the first: reading Kim's token again has to give
  // the same answer. A 400 names its field, while a 403 has an empty body and so gives away no
  // name.
  const std::vector<Case> cases = {
      {"a new person's link", token(kim), {}, 200, "Kim"},
      {"read twice", token(kim), {}, 200, "Kim"},
      {"a reset's link", token(lee), {}, 200, "Lee"},
      {"a link replaced by a newer one", token(replaced), {}, 400, "token"},
      {"a used link", token(used), {}, 400, "token"},
      {"a link cut short", token("abc"), {}, 400, "token"},
      {"no token", "{}", {}, 400, "token"},
      {"not JSON", "token=abc", {}, 400, "body"},
      {"a deactivated person's link", token(robin), {}, 403, ""},
      {"from another origin", token(kim), {{"Sec-Fetch-Site", "cross-site"}}, 403, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Answer a = post(read_, c.body, c.headers);
    EXPECT_EQ(a.status, c.status) << a.body;
    if (c.status == 200) {
      // Compares the whole body, so a reply that also gave the uid, the role or anything else
      // about the person would fail.
      EXPECT_EQ(a.body, std::string("{\n    \"name\": \"") + c.nameOrField + "\"\n}");
    } else if (c.status == 400) {
      EXPECT_NE(a.body.find(std::string("\"field\": \"") + c.nameOrField + "\""), std::string::npos)
          << a.body;
    } else {
      EXPECT_EQ(a.body, "");
    }
  }
  EXPECT_EQ(number("SELECT count(*) FROM audit_log"), audited) << "reading changes nothing";
  EXPECT_EQ(post(redeem_, R"({"token":")" + kim + R"(","password":"chosen by kim"})", {}).status, 200)
      << "a link read is still good";
  // By now Kim's link has been redeemed, while Lee's is still unused and gets aged. It was read
  // with a 200 in the table, so expiry is what turns the next answer into a 400.
  testing::runSql(file(), "UPDATE sign_in_links SET expires = '2000-01-01T00:00:00.000Z' WHERE used IS NULL");
  EXPECT_EQ(post(read_, token(lee), {}).status, 400) << "past its day";
}

// Robin is switched off and on again. Between the two, sign-in has to fail while the history row
// and the place on the full leaderboard remain.
TEST_F(PeopleTest, DeactivationEndsSessionsRefusesLoginAndKeepsTheHistory) {
  const auto robin = sessionOf(2, "robin", "member");
  const Answer off = post(active_, R"({"uid":2,"active":0})", signedInAsAdmin());
  ASSERT_EQ(off.status, 200);
  EXPECT_NE(off.body.find("\"active\": 0"), std::string::npos);
  EXPECT_TRUE(sessions_.of(2).empty()) << "signed out at once";
  // The right password gets a 403 and a wrong one a 404, so only someone who knows the password
  // learns that the account is deactivated. The empty Set-Cookie shows that no session was
  // started.
  const Answer login = signIn("robin", "robin pw");
  EXPECT_EQ(login.status, 403);
  EXPECT_EQ(login.body, "");
  EXPECT_EQ(login.response.header("Set-Cookie"), "");
  EXPECT_EQ(signIn("robin", "wrong").status, 404) << "a wrong password says no more than before";
  EXPECT_EQ(number("SELECT count(*) FROM history WHERE uid = 2"), 1);

  // Without a parameter the board keeps inactive people; people=active drops them. Finding sam in
  // the second reply rules out a filter that merely returned an empty board.
  const Answer all = get(board_, "/getLeaderboard", signedInAsAdmin());
  const Answer active = get(board_, "/getLeaderboard?people=active", signedInAsAdmin());
  EXPECT_NE(all.body.find("\"robin\""), std::string::npos) << "the board of everyone lists them";
  EXPECT_EQ(active.body.find("\"robin\""), std::string::npos) << active.body;
  EXPECT_NE(active.body.find("\"sam\""), std::string::npos);
  EXPECT_NE(get(people_, "/getPeople", signedInAsAdmin()).body.find("\"active\": 0"), std::string::npos);

  // Reactivating needs no reset: the password from before works again, so deactivation left it in
  // place.
  EXPECT_EQ(post(active_, R"({"uid":2,"active":1})", signedInAsAdmin()).status, 200);
  EXPECT_EQ(signIn("robin", "robin pw").status, 200);
}

// Sam and tester both start as admins. Demoting sam leaves tester as the only one, which sets up
// the refusal that follows.
TEST_F(PeopleTest, TheLastActiveAdminStaysAndARoleChangeEndsTheSessions) {
  const auto sam = sessionOf(3, "sam", "admin");
  ASSERT_EQ(post(role_, R"({"uid":3,"role":"member"})", signedInAsAdmin()).status, 200);
  EXPECT_TRUE(sessions_.of(3).empty()) << "sam signs in again as a member";
  // "tally_session=" is 14 characters, so substr(14) leaves the bare token that use expects. The
  // old token has to be dead, not merely absent from the list for uid 3.
  EXPECT_FALSE(sessions_.use(sam[0].value.substr(14)));

  const std::string before = snapshot();
  for (const char* body : {R"({"uid":1,"role":"member"})"}) {
    const Answer a = post(role_, body, signedInAsAdmin());
    EXPECT_EQ(a.status, 400);
    EXPECT_NE(a.body.find("\"field\": \"role\""), std::string::npos);
  }
  EXPECT_EQ(snapshot(), before);

  // A session that still says admin, of someone demoted, acts for nobody's admin.
  const auto stale = sessionOf(3, "sam", "admin");
  // The session claims admin while the users row says member, and the row wins. The 403 also shows
  // the order of checks: had the role passed, demoting the last admin would have given a 400.
  EXPECT_EQ(post(role_, R"({"uid":1,"role":"member"})", stale).status, 403);
  EXPECT_EQ(post(rename_, R"({"uid":2,"name":"Stale"})", stale).status, 403);
  EXPECT_EQ(number("SELECT count(*) FROM users WHERE role = 'admin'"), 1);

  // The request refused with a 400 above succeeds once sam is an admin again, so the rule is about
  // how many are left and not about changing one's own role.
  ASSERT_EQ(post(role_, R"({"uid":3,"role":"admin"})", signedInAsAdmin()).status, 200);
  EXPECT_EQ(post(role_, R"({"uid":1,"role":"member"})", signedInAsAdmin()).status, 200)
      << "with another admin, one may step down";
}

// Robin holds two sessions, so ending just one of them would be noticed; sam's shows that the
// sweep is limited to the uid that was reset.
TEST_F(PeopleTest, AResetPasswordEndsThatPersonsSessionsAtOnce) {
  const auto robin = sessionOf(2, "robin", "member");
  const auto other = sessionOf(2, "robin", "member");
  const auto sam = sessionOf(3, "sam", "admin");
  ASSERT_EQ(post(reset_, R"({"uid":2,"password":"a new secret"})", signedInAsAdmin()).status, 200);
  EXPECT_TRUE(sessions_.of(2).empty());
  EXPECT_EQ(sessions_.of(3).size(), 1u) << "nobody else's";
  EXPECT_EQ(signIn("robin", "robin pw").status, 404);
  EXPECT_EQ(signIn("robin", "a new secret").status, 200);
  // The detail records how the reset was done, by password, and not the value chosen.
  EXPECT_EQ(text("SELECT detail FROM audit_log WHERE action = 'user.password-reset'"), R"({"by":"password"})")
      << "the password never reaches the log";
}

// The trigger that keeps uids from being given twice moves a row added just
// after the newest person left above the high-water mark; the reply, the
// link and the audit line follow the row, so the newcomer can sign in.
TEST_F(PeopleTest, ANewcomerAfterTheNewestPersonLeftIsKnownByTheUidTheirRowHas) {
  // Kim takes uid 4 and leaves, so the highest uid in use is 3 again and the next plain number
  // would be 4. The trigger makes the newcomer 5, and any uid noted before the row moved would be
  // wrong.
  ASSERT_EQ(
      post(add_, R"({"name":"Kim","role":"member","password":"kim password"})", signedInAsAdmin()).status,
      200);
  ASSERT_EQ(post(remove_, R"({"uid":4})", signedInAsAdmin()).status, 204);
  const Answer added = post(add_, R"({"name":"newbie","role":"member","link":1})", signedInAsAdmin());
  ASSERT_EQ(added.status, 200) << added.body;
  // The comma after the 5 is part of the match, so a longer number that begins with 5 does not
  // pass.
  EXPECT_NE(added.body.find("\"uid\": 5,"), std::string::npos) << added.body;
  EXPECT_EQ(number("SELECT uid FROM users WHERE name = 'newbie'"), 5);
  // Kim was added with a password, so the newcomer's link is the only row here and no WHERE clause
  // is needed. It has to carry the moved uid, or redeeming would not find its person.
  EXPECT_EQ(number("SELECT uid FROM sign_in_links"), 5);
  EXPECT_EQ(auditLines().back(), "1 user.add user 5");

  const Answer redeemed =
      post(redeem_, R"({"token":")" + linkIn(added.body) + R"(","password":"chosen by newbie"})", {});
  ASSERT_EQ(redeemed.status, 200) << redeemed.body;
  EXPECT_NE(redeemed.body.find("\"uid\": 5,"), std::string::npos) << redeemed.body;
  EXPECT_EQ(sessions_.of(5).size(), 1u);
  EXPECT_EQ(signIn("newbie", "chosen by newbie").status, 200);
}

// Whoever waits for their link cannot sign in until they use it, so they do
// not count towards the admins who keep Tally in hand; a new password (which
// retires the link) or the link's use brings them back.
TEST_F(PeopleTest, AnAdminWaitingForTheirLinkDoesNotCountAsOneWhoCanSignIn) {
  // Sam's session is opened first because resetting tester ends tester's own sessions; sam makes
  // the requests until tester can sign in again.
  const auto sam = sessionOf(3, "sam", "admin");
  ASSERT_EQ(post(reset_, R"({"uid":1,"link":1})", signedInAsAdmin()).status, 200) << "sam can still sign in";
  EXPECT_TRUE(sessions_.of(1).empty());

  struct Case {
    const char* name;
    const ApiHandler* handler;
    const char* body;
    const char* field;
  };
  // Tester still has the admin role but cannot sign in, so sam is the last who counts. The refusal
  // names what was asked for, role or link, although the rule behind both is the same.
  const Case refused[] = {
      {"sam steps down", &role_, R"({"uid":3,"role":"member"})", "role"},
      {"sam asks for a link too", &reset_, R"({"uid":3,"link":1})", "link"},
  };
  const std::string before = snapshot();
  for (const Case& c : refused) {
    SCOPED_TRACE(c.name);
    const Answer a = post(*c.handler, c.body, sam);
    EXPECT_EQ(a.status, 400);
    EXPECT_NE(a.body.find(std::string("\"field\": \"") + c.field + "\""), std::string::npos) << a.body;
    EXPECT_NE(a.body.find("\"message\": \"Tally needs at least one admin who can sign in"), std::string::npos)
        << a.body;
  }
  EXPECT_EQ(snapshot(), before);
  EXPECT_EQ(post(reset_, R"({"uid":2,"link":1})", sam).status, 200) << "a member's link takes no admin away";

  // A password set for the waiting admin retires their link: they count again.
  ASSERT_EQ(post(reset_, R"({"uid":1,"password":"tester again"})", sam).status, 200);
  EXPECT_EQ(number("SELECT count(*) FROM sign_in_links WHERE uid = 1 AND used IS NULL"), 0);
  // This is the body refused in the table above, accepted now that tester has a password. A role
  // change ends that person's sessions, so sam's headers are not used after this.
  EXPECT_EQ(post(role_, R"({"uid":3,"role":"member"})", sam).status, 200);

  // Now the only one, tester cannot trade their password for a link.
  const auto tester = sessionOf(1, "tester", "admin");
  const Answer alone = post(reset_, R"({"uid":1,"link":1})", tester);
  EXPECT_EQ(alone.status, 400);
  EXPECT_NE(alone.body.find("\"field\": \"link\""), std::string::npos) << alone.body;
  // The refused reset must leave the password alone; ending it before the check would have locked
  // out the last admin.
  EXPECT_EQ(signIn("tester", "tester again").status, 200);
}

// Leaving or being deactivated withdraws what a person has waiting for an
// admin, so that no approval credits or spends for them afterwards.
TEST_F(PeopleTest, LeavingOrBeingDeactivatedWithdrawsWhatThePersonHasWaiting) {
  // Both requests have to stay waiting, so activity 2 is put under approval and the reward needs
  // it too. A cost of 0 lets a newcomer without points ask for it.
  testing::runSql(file(),
                  "INSERT INTO activity_approvals VALUES (2);"
                  "INSERT INTO rewards (id, name, cost, stock, needs_approval, retired) "
                  "VALUES (1, 'Sticker', 0, 5, 1, 0);");
  struct Case {
    const char* name;
    const char* rest;  // of the change's body, after its uid
    const ApiHandler* handler;
    int status;
    const char* reason;
    const char* action;
  };
  const Case cases[] = {
      {"removed", "}", &remove_, 204, "The person was removed.", "user.remove"},
      {"deactivated", R"(,"active":0})", &active_, 200, "The person was deactivated.", "user.deactivate"},
  };
  // The second newcomer gets 5 even though uid 4 has been removed by then, because uids are not
  // given twice; that is why a simple increment keeps pace with the database.
  std::int64_t uid = 4;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name = std::string("kid") + std::to_string(uid);
    ASSERT_EQ(post(add_, R"({"name":")" + name + R"(","role":"member","password":"a long password"})",
                   signedInAsAdmin())
                  .status,
              200);
    const auto kid = sessionOf(uid, name, "member");
    const Answer claimed = post(claim_, R"({"tid":2})", kid);
    ASSERT_EQ(claimed.status, 200) << claimed.body;
    const Answer asked = post(redeemReward_, R"({"rewardId":1})", kid);
    ASSERT_EQ(asked.status, 200) << asked.body;
    // Stock is taken when the reward is asked for, not when it is approved: 5 becomes 4 here and
    // must return to 5 once the request is undone.
    EXPECT_EQ(text("SELECT stock FROM rewards"), "4");

    const std::string who = std::to_string(uid);
    // The body is completed from the case: for uid 5 it becomes {"uid":5,"active":0}. A removal
    // answers 204 here, so waiting requests do not count as the history that blocks one.
    ASSERT_EQ(post(*c.handler, R"({"uid":)" + who + c.rest, signedInAsAdmin()).status, c.status);
    // The claim is still found by uid after the person is removed, so these rows outlive the users
    // row. The 1 is the admin who made the change, recorded as the decider.
    EXPECT_EQ(text("SELECT state || ' ' || decided_by || ' ' || reason FROM claims WHERE uid = " + who),
              std::string("withdrawn 1 ") + c.reason);
    EXPECT_EQ(text("SELECT state || ' ' || decided_by || ' ' || reason FROM redemptions WHERE uid = " + who),
              std::string("undone 1 ") + c.reason);
    EXPECT_EQ(text("SELECT stock FROM rewards"), "5") << "the item is back on the shelf";
    const std::vector<std::string> lines = auditLines();
    ASSERT_GE(lines.size(), 3u);
    const std::string claimId = text("SELECT id FROM claims WHERE uid = " + who);
    const std::string lineId = text("SELECT id FROM redemptions WHERE uid = " + who);
    // Only the last three lines are compared, since earlier ones vary with the round. The
    // withdrawals are logged before the change that caused them.
    EXPECT_EQ(std::vector<std::string>(lines.end() - 3, lines.end()),
              (std::vector<std::string>{"1 claim.withdraw claim " + claimId,
                                        "1 redemption.undo redemption " + lineId,
                                        "1 " + std::string(c.action) + " user " + who}));
    // Nothing is left for an approval to act on.
    EXPECT_EQ(
        post(decideClaim_, R"({"id":)" + claimId + R"(,"decision":"approve"})", signedInAsAdmin()).status,
        409);
    EXPECT_EQ(
        post(decideRedemption_, R"({"id":)" + lineId + R"(,"decision":"approve"})", signedInAsAdmin()).status,
        409);
    // No history row means that the late approvals, besides answering 409, credited nothing.
    EXPECT_EQ(number("SELECT count(*) FROM history WHERE uid = " + who), 0);
    ++uid;
  }
}

}  // namespace
}  // namespace tally::api
