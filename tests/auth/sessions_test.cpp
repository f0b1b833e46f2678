/*
 * Exercises the session store, the cookie that carries its tokens, and the step that stands
 * between a request and a handler needing a signed-in caller. A token comes out of `start`,
 * travels in a Cookie header, is picked out of the request again and goes to `use`, which gives
 * back the user or nothing. The tests of the time limits and of the per-user limit run on a clock
 * they move by hand, so hours pass without waiting; the others pass no clock. Each test has a
 * store of its own, so no session carries over to the next.
 */
#include "auth/sessions.hpp"

#include "auth/cookies.hpp"
#include "auth/session_step.hpp"
#include "support/api_call.hpp"
#include "support/wall_clock.hpp"
#include "web/context.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace tally::auth {
namespace {

using namespace std::chrono_literals;

// Time that moves only when a test moves it.
struct FakeClock {
  std::chrono::steady_clock::time_point now{std::chrono::hours(1000)};
  base::Clock clock() {
    // The function reads `now` through `this`, so a store built earlier sees each later change.
    // The FakeClock must therefore outlive the store and must not be moved or copied in its place.
    return [this] { return now; };
  }
};

const SessionUser kAlice{7, "alice", "member"};
const SessionUser kBob{8, "bob", "admin"};

class SessionsTest : public ::testing::Test {
 protected:
  // Stays declared before `sessions_`: members are built in order and destroyed in reverse, so the
  // store's clock never reads a dead object.
  FakeClock time_;
  // The limits are, in order, the idle time, the whole lifetime and the number of sessions one
  // user may hold.
  Sessions sessions_{SessionLimits{30min, 8h, 16}, testing::wallClockOf(time_.clock())};
};

TEST_F(SessionsTest, ATokenIs32RandomBytesInHex) {
  std::set<std::string> tokens;
  for (int i = 0; i < 50; ++i) {
    const std::string token = sessions_.start(kAlice);
    // Two hexadecimal digits for each of the 32 bytes make 64 characters; the next check allows
    // lower-case digits only.
    ASSERT_EQ(token.size(), 64u) << token;
    EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos) << token;
    tokens.insert(token);
  }
  // A set drops duplicates, so 50 entries mean that no token came up twice.
  EXPECT_EQ(tokens.size(), 50u);
}

TEST_F(SessionsTest, ATokenNamesItsUser) {
  const std::string alice = sessions_.start(kAlice);
  const std::string bob = sessions_.start(kBob);
  const auto a = sessions_.use(alice);
  const auto b = sessions_.use(bob);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->uid, 7);
  EXPECT_EQ(a->name, "alice");
  EXPECT_EQ(a->role, "member");
  EXPECT_EQ(b->uid, 8);
  EXPECT_EQ(b->role, "admin");
}

TEST_F(SessionsTest, UnknownAndMalformedTokensNameNoSession) {
  const std::string token = sessions_.start(kAlice);
  std::string flipped = token;
  // Changing one digit to another valid one keeps the token well formed, so only the lookup can
  // turn it down.
  flipped[10] = flipped[10] == '0' ? '1' : '0';
  // The list mixes wrong lengths (0, 63 and 65) with wrong characters at the right length. The
  // last entry, 62 digits and two spaces, is again 64 long, so a length check alone would let it
  // through.
  for (const std::string& bad : {std::string(), flipped, token.substr(0, 63), token + "0",
                                 std::string(64, 'z'), std::string(64, '0'), token.substr(0, 62) + "  "}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(sessions_.use(bad));
  }
  EXPECT_TRUE(sessions_.use(token)) << "the real token still works";
}

TEST_F(SessionsTest, ASessionEndsAfterItsIdleTimeAndUseKeepsItAlive) {
  const std::string token = sessions_.start(kAlice);
  time_.now += 29min;
  EXPECT_TRUE(sessions_.use(token));
  time_.now += 29min;
  EXPECT_TRUE(sessions_.use(token)) << "58 minutes old but used 29 minutes ago";
  // The limit itself is already too late: exactly 30 minutes after the last use the session is
  // over, while 29 minutes were still fine.
  time_.now += 30min;
  EXPECT_FALSE(sessions_.use(token)) << "30 minutes without a use";
  EXPECT_EQ(sessions_.size(), 0u) << "an ended session is forgotten when met";
  // The clock now stands 29 minutes after the last use, which would be within the limit again. The
  // token still fails because the refused `use` above removed the entry and did not merely judge
  // its age.
  time_.now -= 1min;
  EXPECT_FALSE(sessions_.use(token)) << "and stays ended";
}

TEST_F(SessionsTest, ASessionEndsAtItsLifetimeHoweverBusy) {
  const std::string token = sessions_.start(kAlice);
  // 23 steps of 20 minutes reach 460 minutes, or 7h40, with no pause near the idle limit. The 19
  // and 1 minutes that follow land on 7h59 and on exactly 8h, so only the lifetime can end the
  // session.
  for (int i = 0; i < 8 * 3 - 1; ++i) {
    time_.now += 20min;
    ASSERT_TRUE(sessions_.use(token)) << "at " << (i + 1) * 20 << " minutes";
  }
  time_.now += 19min;
  EXPECT_TRUE(sessions_.use(token)) << "7h59";
  time_.now += 1min;
  EXPECT_FALSE(sessions_.use(token)) << "8h";
}

TEST_F(SessionsTest, AnEndedSessionCannotBeUsedAgain) {
  const std::string token = sessions_.start(kAlice);
  const std::string other = sessions_.start(kAlice);
  sessions_.end(token);
  EXPECT_FALSE(sessions_.use(token));
  // Ending a session twice, or ending something that was never a token, does nothing and must not
  // disturb the sessions that remain.
  sessions_.end(token);
  sessions_.end("not a token");
  EXPECT_TRUE(sessions_.use(other)) << "the user's other session goes on";
}

TEST_F(SessionsTest, StartingASessionForgetsTheEndedOnes) {
  // Twenty different uids, so the limit of 16 sessions per user does not come into play and all 20
  // are kept.
  for (int i = 0; i < 20; ++i) sessions_.start(SessionUser{i, "u", "member"});
  EXPECT_EQ(sessions_.size(), 20u);
  time_.now += 31min;
  // None of the 20 old tokens is used again, so it is `start` that clears them out. Without that,
  // sessions whose owners never return would pile up.
  sessions_.start(kAlice);
  EXPECT_EQ(sessions_.size(), 1u);
}

TEST(SessionLimitTest, AUsersLeastRecentlyUsedSessionsGiveWay) {
  FakeClock time;
  Sessions sessions(SessionLimits{30min, 8h, 3}, testing::wallClockOf(time.clock()));
  std::vector<std::string> alice;
  for (int i = 0; i < 3; ++i) {
    alice.push_back(sessions.start(kAlice));
    // The minute between starts gives every session its own time of last use, so which one is the
    // oldest is never a tie.
    time.now += 1min;
  }
  const std::string bob = sessions.start(kBob);
  EXPECT_TRUE(sessions.use(alice[0])) << "the first is now the most recently used";
  time.now += 1min;
  // The uses now stand at minute 3 for the first, 1 for the second and 2 for the third. A fourth
  // session exceeds the limit of 3, so the second goes, although the first was started earlier.
  alice.push_back(sessions.start(kAlice));
  EXPECT_TRUE(sessions.use(alice[0]));
  EXPECT_FALSE(sessions.use(alice[1])) << "the least recently used gave way";
  EXPECT_TRUE(sessions.use(alice[2]));
  EXPECT_TRUE(sessions.use(alice[3]));
  EXPECT_TRUE(sessions.use(bob)) << "other users are not touched";
}

TEST(SessionConcurrencyTest, ManyThreadsStartUseAndEndSessions) {
  Sessions sessions;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    // `t` is captured by value because the loop goes on changing it while the threads run;
    // everything else is shared by reference and outlives them, as they are joined below.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        const std::string token = sessions.start(SessionUser{t, "u", "member"});
        const auto user = sessions.use(token);
        // Each thread has its own uid, so getting another thread's user back counts as a failure,
        // just like getting none.
        if (!user || user->uid != t) ++failures;
        sessions.end(token);
        if (sessions.use(token)) ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  // Every thread ended each session it started, so anything left here would be an entry lost
  // between threads.
  EXPECT_EQ(sessions.size(), 0u);
}

// A request with the given headers (the views point into `headers`' strings).
struct FakeRequest {
  explicit FakeRequest(std::vector<std::pair<std::string, std::string>> h) : headers(std::move(h)) {
    // Runs over the member, not the parameter `h`, which has been moved from. Copying a
    // FakeRequest would leave the copy's views pointing into the first object's strings.
    for (const auto& [name, value] : headers) request.headers.push_back({name, value});
  }
  std::vector<std::pair<std::string, std::string>> headers;
  http::Request request;
};

TEST(SessionCookieTest, TheTokenIsFoundAmongTheCookies) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> headers;
    // The expected tokens in the order they appear, with repeats kept. The header's name matches
    // in any letter case, the cookie's name only exactly, and a cookie without `=` yields nothing.
    std::vector<std::string> tokens;
  };
  const Case cases[] = {
      {"alone", {{"Cookie", "tally_session=abc"}}, {"abc"}},
      {"among others", {{"Cookie", "a=1; tally_session=abc; b=2"}}, {"abc"}},
      {"loose spaces", {{"Cookie", "a=1 ;  tally_session = abc ;b=2"}}, {"abc"}},
      {"quoted", {{"Cookie", "tally_session=\"abc\""}}, {"abc"}},
      {"name in other case of header", {{"COOKIE", "tally_session=abc"}}, {"abc"}},
      {"two headers",
       {{"Cookie", "tally_session=one"}, {"Host", "x"}, {"cookie", "tally_session=two"}},
       {"one", "two"}},
      {"twice in one header", {{"Cookie", "tally_session=one; tally_session=two"}}, {"one", "two"}},
      {"similar names", {{"Cookie", "xtally_session=a; tally_session_x=b; Tally_Session=c"}}, {}},
      {"no value", {{"Cookie", "tally_session"}}, {}},
      {"not a cookie header", {{"Set-Cookie", "tally_session=abc"}}, {}},
      {"none", {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Needs a name of its own: the views in `found` point into its strings and are read on the
    // lines after.
    const FakeRequest r(c.headers);
    const std::vector<std::string_view> found = sessionTokens(r.request);
    EXPECT_EQ(std::vector<std::string>(found.begin(), found.end()), c.tokens);
  }
}

TEST(SessionCookieTest, TheFirstLiveSessionAmongTheCookiesCounts) {
  Sessions sessions;
  const std::string ended = sessions.start(kBob);
  sessions.end(ended);
  const std::string live = sessions.start(kAlice);
  // The ended token comes first, so a lookup that gave up after one failure would find nobody.
  const FakeRequest r({{"Cookie", "tally_session=" + ended + "; tally_session=" + live}});
  const auto user = currentUser(r.request, sessions);
  ASSERT_TRUE(user);
  EXPECT_EQ(user->name, "alice");
}

TEST(SessionCookieTest, TheCookieIsHttpOnlyStrictAndForTheWholeSite) {
  const std::string set = sessionCookie("0123abcd");
  EXPECT_EQ(set, "tally_session=0123abcd; HttpOnly; SameSite=Strict; Path=/");
  // Max-Age=0 makes the browser drop the cookie. The path has to be the same as when it was set,
  // because browsers tell cookies apart by name, domain and path.
  EXPECT_EQ(clearedSessionCookie(), "tally_session=; Max-Age=0; HttpOnly; SameSite=Strict; Path=/");
  EXPECT_EQ(sessionCookie("0123abcd", CookiePolicy{true}),
            "tally_session=0123abcd; HttpOnly; SameSite=Strict; Path=/; Secure");
  EXPECT_EQ(clearedSessionCookie(CookiePolicy{true}),
            "tally_session=; Max-Age=0; HttpOnly; SameSite=Strict; Path=/; Secure")
      << "a Secure cookie is only replaced by a Secure one";
}

// The step behind which routes find their caller and the admission check on
// a write's head apply one rule: they agree on every request.
TEST(SessionStepTest, WithoutALiveSessionTheAnswerIs401WithNoBodyAndTheBodyIsRefused) {
  Sessions sessions;
  const std::string token = sessions.start(kAlice);
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> headers;
    // Decides every expectation in the loop. A live token is not enough: if Sec-Fetch-Site is
    // present it must be `same-origin` or `none`, and even an empty value is refused.
    bool allowed;
  };
  const Case cases[] = {
      {"no cookie", {}, false},
      {"another cookie", {{"Cookie", "theme=dark"}}, false},
      {"a made-up token", {{"Cookie", "tally_session=" + std::string(64, 'a')}}, false},
      {"the token", {{"Cookie", "tally_session=" + token}}, true},
      // What a browser says of the page that made the request.
      {"from the service's own page",
       {{"Cookie", "tally_session=" + token}, {"Sec-Fetch-Site", "same-origin"}},
       true},
      {"typed by the user", {{"Cookie", "tally_session=" + token}, {"sec-fetch-site", "none"}}, true},
      {"from another port of the host",
       {{"Cookie", "tally_session=" + token}, {"Sec-Fetch-Site", "same-site"}},
       false},
      {"from another site", {{"Cookie", "tally_session=" + token}, {"Sec-Fetch-Site", "cross-site"}}, false},
      {"from a value no browser sends",
       {{"Cookie", "tally_session=" + token}, {"Sec-Fetch-Site", ""}},
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeRequest r(c.headers);
    const SessionUser* user = nullptr;
    // `user` stays null both when the step stops before the handler and when the handler finds no
    // caller.
    const web::HandlerChain chain{
        behindSession(sessions, [&user](web::Context& inner) { user = requireUser(inner); })};
    web::Context context(r.request, chain);
    context.next();
    EXPECT_EQ(user != nullptr, c.allowed);
    if (user != nullptr) {
      EXPECT_EQ(user->name, "alice");
    }
    EXPECT_EQ(admitSignedIn(sessions)(r.request), c.allowed);
    // The handler writes nothing itself, so an allowed request ends unwritten with the status
    // still at 200, and only a refusal counts as an answer.
    EXPECT_EQ(context.written(), !c.allowed);
    EXPECT_EQ(context.response.status, c.allowed ? 200 : 401);
    EXPECT_EQ(context.response.body, "");
  }
}

TEST(SessionStepTest, AHandlerThatAsksForTheCallerOutsideTheStepFailsLoudly) {
  store::Database unused{store::Options{":memory:", store::kBusyTimeoutMs, 1}};
  Sessions sessions;
  const std::string token = sessions.start(kAlice);
  const testing::Answer bare = testing::callApi(
      [](web::Context& c, store::Database&) {
        // The cookie holds a live token, so the 500 cannot stem from a missing session; a 200
        // would mean a caller was found without the step.
        if (requireUser(c) != nullptr) c.status(200);
      },
      unused, "GET", "", {{"Cookie", "tally_session=" + token}});
  EXPECT_EQ(bare.status, 500) << "a route wired without the step must not run as no one";
}

}  // namespace
}  // namespace tally::auth

namespace tally::auth {
namespace {

class SessionsOfUserTest : public ::testing::Test {
 protected:
  Sessions sessions_{SessionLimits{std::chrono::minutes(30), std::chrono::hours(8), 16}};
};

TEST_F(SessionsOfUserTest, ListsEndsOneAndEndsAllOfAUserOnly) {
  const std::string first = sessions_.start({7, "alice", "member"}, "Firefox on Linux");
  const std::string second = sessions_.start({7, "alice", "member"}, "Chrome on Android");
  const std::string bob = sessions_.start({8, "bob", "admin"});

  std::vector<SessionView> views = sessions_.of(7);
  ASSERT_EQ(views.size(), 2u);
  std::set<std::string> devices{views[0].device, views[1].device};
  EXPECT_EQ(devices, (std::set<std::string>{"Firefox on Linux", "Chrome on Android"}));
  // The sessions run on the store's default clock here, so two quick starts may share one time.
  // That is why equal times pass and the devices above are compared as a set.
  EXPECT_GE(views[0].started, views[1].started) << "newest first";
  for (const SessionView& view : views) {
    EXPECT_EQ(view.id.size(), 16u) << "a short handle";
    EXPECT_EQ(first.find(view.id), std::string::npos) << "the id is not part of the token";
    EXPECT_FALSE(view.current);
  }
  // The handle is worked out from the token alone, so it can be matched with the listed ids
  // without asking the store; a malformed token gives an empty one.
  EXPECT_EQ(Sessions::handleOf(first) == views[0].id || Sessions::handleOf(first) == views[1].id, true);
  EXPECT_EQ(Sessions::handleOf("not a token"), "");

  EXPECT_FALSE(sessions_.endOne(8, Sessions::handleOf(first))) << "another user's id ends nothing";
  EXPECT_FALSE(sessions_.endOne(7, "000000000000"));
  EXPECT_TRUE(sessions_.endOne(7, Sessions::handleOf(first)));
  EXPECT_FALSE(sessions_.use(first));
  EXPECT_TRUE(sessions_.use(second));

  sessions_.start({7, "alice", "member"});
  // Counts the second session and the one just started; the first was already ended by its handle.
  EXPECT_EQ(sessions_.endAllOf(7), 2u);
  EXPECT_FALSE(sessions_.use(second));
  EXPECT_TRUE(sessions_.of(7).empty());
  EXPECT_TRUE(sessions_.use(bob)) << "other users keep theirs";
  EXPECT_EQ(sessions_.endAllOf(7), 0u);
}

}  // namespace
}  // namespace tally::auth
