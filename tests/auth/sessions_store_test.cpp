// Sessions kept in the database file (schema version 2 on): what a restart
// keeps, what another process can end, and what a use costs in writes.

#include "auth/sessions.hpp"

#include "base/waiting.hpp"
#include "store/connection.hpp"
#include "store/database.hpp"
#include "store/schema.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace tally::auth {
namespace {

using namespace std::chrono_literals;
using testing::runSql;

struct FakeWallClock {
  std::chrono::system_clock::time_point now{std::chrono::sys_days(std::chrono::year(2030) / 1 / 1)};
  base::WallClock clock() {
    return [this] { return now; };
  }
};

const SessionUser kAlice{7, "alice", "member"};
const SessionUser kBob{8, "bob", "admin"};
constexpr const char* kUsers =
    "INSERT INTO users (name, password, uid, role) VALUES ('alice', 'x', 7, 'member'), ('bob', 'x', 8, "
    "'admin');";

std::int64_t millisOf(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

class StoredSessions : public ::testing::Test {
 protected:
  void SetUp() override {
    store::Connection connection(file(), store::kBusyTimeoutMs);
    store::createNewestSchema(connection, kUsers);
  }

  std::string file() const { return (dir_ / "data.db").string(); }

  // Another process's view of the file: its own handle, none of our cache.
  std::int64_t number(const std::string& sql) {
    store::Database other(store::Options{file(), 5000, 1});
    std::int64_t n = -1;
    other.prepare(sql).queryOne({}).scan(n);
    return n;
  }

  // A service started afresh on the same file.
  std::unique_ptr<Sessions> restarted(SessionLimits limits = {30min, 8h, 16}) {
    return std::make_unique<Sessions>(db_, limits, time_.clock());
  }

  testing::TempDir dir_;
  store::Database db_{store::Options{file(), 5000, 8}};
  FakeWallClock time_;
  Sessions sessions_{db_, SessionLimits{30min, 8h, 16}, time_.clock()};
};

TEST_F(StoredSessions, ARestartKeepsTheSessionWithoutEverStoringTheToken) {
  const std::string alice = sessions_.start(kAlice, "Firefox on Linux");
  const std::string bob = sessions_.start(kBob);
  EXPECT_EQ(number("SELECT count(*) FROM sessions"), 2);
  EXPECT_EQ(number("SELECT count(*) FROM sessions WHERE instr(digest || handle, '" + alice.substr(0, 16) +
                   "') > 0"),
            0)
      << "neither the token nor a part of it is kept";

  const auto later = restarted();
  const auto user = later->use(alice);
  ASSERT_TRUE(user);
  EXPECT_EQ(user->uid, 7);
  EXPECT_EQ(user->name, "alice");
  EXPECT_EQ(later->use(bob)->role, "admin");
  const std::vector<SessionView> views = later->of(7);
  ASSERT_EQ(views.size(), 1u);
  EXPECT_EQ(views[0].device, "Firefox on Linux");
  EXPECT_EQ(views[0].id, Sessions::handleOf(alice));
  EXPECT_EQ(views[0].id.size(), 16u);
  EXPECT_EQ(views[0].started, time_.now);
}

// Idle and absolute expiry as in memory, across restarts: the idle time
// counts from the last use written, which lags the real one by at most
// Sessions::kLastUseEvery.
TEST_F(StoredSessions, IdleAndAbsoluteExpiryHoldAcrossRestarts) {
  const auto login = time_.now;
  const std::string idle = sessions_.start(kAlice);
  const std::string busy = sessions_.start(kBob);
  time_.now += 29min;
  ASSERT_TRUE(sessions_.use(idle));
  time_.now += 29min;
  ASSERT_TRUE(restarted()->use(idle)) << "58 minutes old, used 29 minutes ago, seen by another process";
  time_.now += 30min;
  EXPECT_FALSE(restarted()->use(idle)) << "30 minutes without a use";
  EXPECT_FALSE(sessions_.use(idle)) << "nor in the first process";
  EXPECT_EQ(number("SELECT count(*) FROM sessions WHERE uid = 7"), 0) << "an ended row is deleted when met";

  time_.now = login;
  while (time_.now + 20min < login + 8h) {
    time_.now += 20min;
    ASSERT_TRUE(restarted()->use(busy)) << (time_.now - login).count();
  }
  time_.now = login + 8h - 1min;
  EXPECT_TRUE(restarted()->use(busy)) << "7h59";
  time_.now += 1min;
  EXPECT_FALSE(restarted()->use(busy)) << "8h, however busy";
}

TEST_F(StoredSessions, AUseWritesItsTimeAtMostOnceAMinute) {
  const std::string token = sessions_.start(kAlice);
  const auto started = millisOf(time_.now);
  const std::string lastUse = "SELECT last_use FROM sessions";
  struct Step {
    std::chrono::seconds after;  // since the step before
    int uses;
    std::int64_t written;  // since the start, in seconds
  };
  const Step steps[] = {{1s, 50, 0},  {58s, 10, 0}, {1s, 1, 60},    {30s, 20, 60},
                        {29s, 3, 60}, {1s, 1, 120}, {10min, 1, 720}};
  for (const Step& step : steps) {
    time_.now += step.after;
    for (int i = 0; i < step.uses; ++i) ASSERT_TRUE(sessions_.use(token));
    EXPECT_EQ(number(lastUse), started + step.written * 1000) << "at " << step.after.count();
  }
}

// tally-admin waits out kRowTrustedFor after such a change before it reports
// done; the first use after that time reads the row again.
TEST_F(StoredSessions, ASessionEndedByAnotherProcessEndsAtTheFirstUseAfterTheTrustedTime) {
  const std::string token = sessions_.start(kAlice);
  const std::string other = sessions_.start(kAlice);
  const std::string bob = sessions_.start(kBob);
  ASSERT_TRUE(sessions_.use(token));
  // What tally-admin does, on its own connection.
  runSql(file(), "DELETE FROM sessions WHERE uid = 7");
  time_.now += Sessions::kRowTrustedFor;
  EXPECT_FALSE(sessions_.use(token));
  EXPECT_FALSE(sessions_.use(other));
  EXPECT_TRUE(sessions_.use(bob));
  EXPECT_FALSE(sessions_.mayBeLive(token)) << "once refused, not admitted either";

  const std::string removed = sessions_.start(kAlice);
  runSql(file(), "DELETE FROM users WHERE uid = 7");
  time_.now += Sessions::kRowTrustedFor;
  EXPECT_FALSE(sessions_.use(removed)) << "a session of a user who is gone";
}

// Reading the row at each request made every write wait for a read first;
// within the trusted time a use must not touch the file at all.
TEST_F(StoredSessions, AUseWithinTheTrustedTimeOfTheLastReadNeedsNoRead) {
  const std::string token = sessions_.start(kAlice);
  store::Connection holder(file(), store::kBusyTimeoutMs);
  holder.exec("BEGIN EXCLUSIVE;");
  {
    const base::NoWaiting quick;
    time_.now += Sessions::kRowTrustedFor - 1ms;
    EXPECT_TRUE(sessions_.use(token)) << "answered from what the login wrote, the file locked";
    time_.now += 1ms;
    EXPECT_THROW(sessions_.use(token), base::WouldWait) << "uses do not extend the trust: the row is due";
  }
  holder.exec("COMMIT;");
  EXPECT_TRUE(sessions_.use(token));
}

// A use that read the row while an ending ran (its entries forgotten, the
// rows not yet deleted) must not be trusted once the ending returns: with
// the clock standing still, such a use would be trusted for ever.
class StoredSessionEndingRace : public StoredSessions {};

TEST_F(StoredSessionEndingRace, AUseRacingAnEndingIsNotTrustedOnceTheEndingReturns) {
  int stale = 0;
  for (int round = 0; round < 200; ++round) {
    const std::string token = sessions_.start(kAlice);
    std::atomic<bool> stop{false};
    std::thread user([&] {
      while (!stop) sessions_.use(token);
    });
    std::this_thread::sleep_for(std::chrono::microseconds(200));
    if (round % 2 == 0) {
      sessions_.endAllOf(kAlice.uid);
    } else {
      sessions_.end(token);
    }
    const bool usable = sessions_.use(token).has_value();
    stop = true;
    user.join();
    stale += usable;
  }
  EXPECT_EQ(stale, 0) << "rounds in which an ended session was still answered";
}

// A change this process makes to a user (a rename from the page) must not
// wait for the trusted time.
TEST_F(StoredSessions, ARecheckMakesTheNextUseReadTheUsersRowAgain) {
  const std::string token = sessions_.start(kAlice);
  const std::string bob = sessions_.start(kBob);
  runSql(file(),
         "UPDATE users SET name = 'alicia' WHERE uid = 7; UPDATE users SET name = 'robert' WHERE uid = 8");
  sessions_.recheckOf(7);
  EXPECT_EQ(sessions_.use(token)->name, "alicia");
  EXPECT_EQ(sessions_.use(bob)->name, "bob") << "another user's row is still trusted";
  time_.now += Sessions::kRowTrustedFor;
  EXPECT_EQ(sessions_.use(bob)->name, "robert");
}

TEST_F(StoredSessions, AUsersLeastRecentlyUsedSessionsGiveWayByTheirRealUse) {
  const auto bounded = restarted(SessionLimits{30min, 8h, 3});
  std::vector<std::string> alice;
  for (int i = 0; i < 3; ++i) {
    alice.push_back(bounded->start(kAlice));
    time_.now += 10s;
  }
  const std::string bob = bounded->start(kBob);
  // Within the minute: known to this process only, not yet written.
  ASSERT_TRUE(bounded->use(alice[0]));
  alice.push_back(bounded->start(kAlice));
  EXPECT_TRUE(bounded->use(alice[0])) << "the first is the most recently used";
  EXPECT_FALSE(bounded->use(alice[1])) << "the least recently used gave way";
  EXPECT_TRUE(bounded->use(alice[2]));
  EXPECT_TRUE(bounded->use(alice[3]));
  EXPECT_TRUE(bounded->use(bob)) << "other users are not touched";
  EXPECT_EQ(number("SELECT count(*) FROM sessions WHERE uid = 7"), 3);
}

TEST_F(StoredSessions, AUsersSessionsAreListedNewestFirstAndEndedOneOrAll) {
  const std::string phone = sessions_.start(kAlice, "Safari on iPhone");
  time_.now += 1min;
  const std::string laptop = sessions_.start(kAlice, "Firefox on Linux");
  const std::string bob = sessions_.start(kBob, "Chrome on Windows");
  time_.now += 1min;

  const std::vector<SessionView> views = sessions_.of(7);
  ASSERT_EQ(views.size(), 2u);
  EXPECT_EQ(views[0].device, "Firefox on Linux");
  EXPECT_EQ(views[1].device, "Safari on iPhone");
  EXPECT_NE(views[0].id, views[1].id);
  EXPECT_FALSE(views[0].current) << "the route's to set";

  EXPECT_FALSE(sessions_.endOne(7, Sessions::handleOf(bob))) << "not alice's";
  EXPECT_FALSE(sessions_.endOne(7, "not a handle"));
  EXPECT_TRUE(sessions_.use(bob));
  EXPECT_TRUE(sessions_.endOne(7, Sessions::handleOf(phone)));
  EXPECT_FALSE(sessions_.endOne(7, Sessions::handleOf(phone))) << "once";
  EXPECT_FALSE(sessions_.use(phone));
  EXPECT_TRUE(sessions_.use(laptop));

  sessions_.start(kAlice);
  EXPECT_EQ(sessions_.endAllOf(7), 2u);
  EXPECT_FALSE(sessions_.use(laptop));
  EXPECT_TRUE(sessions_.of(7).empty());
  EXPECT_EQ(sessions_.endAllOf(7), 0u);
  EXPECT_TRUE(sessions_.use(bob));
  sessions_.end(bob);
  EXPECT_FALSE(restarted()->use(bob)) << "a logout deletes the row";
}

TEST(SessionsOnAnOlderFile, AVersionZeroFileKeepsThemInMemoryAndAMigrationMovesNewOnesToTheTable) {
  testing::TempDir dir;
  const std::string file = (dir / "data.db").string();
  runSql(file, std::string(store::baseSchema()) + kUsers);
  store::Database db(store::Options{file, 5000, 4});
  Sessions sessions(db);
  const std::string early = sessions.start(kAlice);
  ASSERT_TRUE(sessions.use(early));
  EXPECT_EQ(sessions.of(7).size(), 1u);
  EXPECT_FALSE(Sessions(db).use(early)) << "in memory: another table knows nothing of it";
  EXPECT_EQ(sessions.endAllOf(7), 1u);
  const std::string memory = sessions.start(kAlice);

  {
    store::Connection connection(file, store::kBusyTimeoutMs);
    for (const store::Migration& step : store::migrations()) store::applyMigration(connection, step);
  }
  const std::string stored = sessions.start(kBob);
  EXPECT_TRUE(sessions.use(memory)) << "the sessions started before live on";
  EXPECT_TRUE(Sessions(db).use(stored)) << "the new one is in the table";
  EXPECT_FALSE(Sessions(db).use(memory));
}

// Many clients signing in and using their sessions at once, while another
// process ends some of them: every use answers for its own user, and an
// ended session is never used again.
TEST(StoredSessionRace, ManyClientsSignInAndUseTheirSessionsAtOnce) {
  testing::TempDir dir;
  const std::string file = (dir / "data.db").string();
  std::string users;
  for (int uid = 1; uid <= 8; ++uid) {
    users += "INSERT INTO users (name, password, uid, role) VALUES ('u" + std::to_string(uid) + "', 'x', " +
             std::to_string(uid) + ", 'member');";
  }
  {
    store::Connection connection(file, store::kBusyTimeoutMs);
    store::createNewestSchema(connection, "PRAGMA journal_mode=WAL;" + users);
  }
  store::Database db(store::Options{file, 5000, 16});
  Sessions sessions(db, SessionLimits{30min, 8h, 1000});
  std::atomic<int> wrong{0};
  std::vector<std::thread> clients;
  for (int uid = 1; uid <= 8; ++uid) {
    clients.emplace_back([&, uid] {
      for (int i = 0; i < 40; ++i) {
        const std::string token = sessions.start(SessionUser{uid, "u", "member"});
        for (int use = 0; use < 5; ++use) {
          const auto user = sessions.use(token);
          // Another process may end uid 8's at any moment.
          if (user ? user->uid != uid : uid != 8) ++wrong;
        }
        if (i % 2 == 0) {
          sessions.end(token);
          if (sessions.use(token)) ++wrong;
        }
      }
    });
  }
  // Another process, with a handle of its own that waits for the file's lock.
  store::Database other(store::Options{file, 30000, 1});
  std::thread admin([&] {
    for (int i = 0; i < 20; ++i) {
      other.prepare("DELETE FROM sessions WHERE uid = 8").execute({});
      std::this_thread::sleep_for(2ms);
    }
  });
  for (auto& client : clients) client.join();
  admin.join();
  EXPECT_EQ(wrong.load(), 0);
  other.prepare("DELETE FROM sessions WHERE uid = 8").execute({});
  std::int64_t rows = 0;
  other.prepare("SELECT count(*) FROM sessions").queryOne({}).scan(rows);
  EXPECT_EQ(rows, 7 * 20) << "the half not ended, of the users nobody else ended";
  for (int uid = 1; uid <= 7; ++uid) EXPECT_EQ(sessions.of(uid).size(), 20u) << uid;
  EXPECT_TRUE(sessions.of(8).empty());
}

}  // namespace
}  // namespace tally::auth
