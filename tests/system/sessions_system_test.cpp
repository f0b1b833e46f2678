// Sessions of the real service kept in its database file: a restart under
// write load keeps them, and tally-admin ends them while it runs.

#include "support/http_client.hpp"
#include "support/reliability.hpp"
#include "support/server_process.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>

#include <signal.h>

#include <atomic>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace tally::testing {
namespace {

using namespace std::chrono_literals;
using Headers = std::vector<std::pair<std::string, std::string>>;

// Catches nothing: when no reply comes the exception goes on to the caller, so this is for times
// when the service should be up. The tests read 200 as a live session and 401 as one that has
// ended.
int sessionStatus(int port, const std::string& cookie) {
  return request(port, "GET", "/getSession", "", {{"Cookie", cookie}}).status;
}

// Posts completions of its own, marked by times of `group`, until the
// service goes; notes the times answered 200.
void postUntilGone(int port, const std::string& cookie, int group, std::mutex& mutex,
                   std::vector<std::string>& acknowledged) {
  // The loop has no bound and ends when request throws, so whoever joins the thread must first
  // have killed the service.
  for (int n = 0;; ++n) {
    const std::string time = markerTime(group, n);
    try {
      const HttpReply reply =
          request(port, "POST", "/completeTask",
                  R"({"uid":1,"tid":2,"time":")" + time + R"(","pointsGained":3})", {{"Cookie", cookie}});
      // A refused time is not noted and not tried again: the next pass moves on to n + 1, so one
      // thread never posts the same time twice.
      if (reply.status != 200) continue;
    } catch (const std::exception&) {
      // A completion in flight at the kill may or may not have been stored. Its time stays out of
      // the list, so the test claims nothing about it.
      return;
    }
    // Taken after the reply has come, so the lock guards the shared list without making the
    // clients' requests wait for one another.
    const std::lock_guard lock(mutex);
    acknowledged.push_back(time);
  }
}

TEST(SessionsAcrossRestarts, ARestartUnderWriteLoadKeepsEverySessionAndEveryAcknowledgedWrite) {
  RunningService service;
  // Six sessions in all, the service's own and five more logins of the tester; the last check
  // expects as many rows in the sessions table.
  std::vector<std::string> cookies{service.cookie()};
  for (int i = 0; i < 5; ++i) {
    cookies.push_back(loginCookie(service.port(), RunningService::kTester, RunningService::kTesterPassword));
  }
  std::mutex mutex;
  std::vector<std::string> acknowledged;
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    std::vector<std::thread> clients;
    for (std::size_t c = 0; c < cookies.size(); ++c) {
      // The group is round * 6 + c, so round 2 with client 3 gives 15, and the 18 threads of the
      // three rounds use groups 0 to 17 without sharing one. std::ref is needed because
      // std::thread otherwise copies its arguments.
      clients.emplace_back(postUntilGone, service.port(), cookies[c],
                           round * static_cast<int>(cookies.size()) + static_cast<int>(c), std::ref(mutex),
                           std::ref(acknowledged));
    }
    // Lets the clients get writes acknowledged before the kill; without it the rounds could pass
    // with hardly anything to lose.
    std::this_thread::sleep_for(300ms);
    // SIGKILL cannot be caught, so the service has no chance to flush or close anything: what
    // survives was already in the file.
    service.server().kill(SIGKILL);
    ASSERT_TRUE(service.server().wait(10s).has_value());
    // The clients end on their first failed request. Joining them before the restart keeps them
    // from going on against the new process, and lets the list be read later without the mutex.
    for (std::thread& t : clients) t.join();
    service.restart();
    for (const std::string& cookie : cookies) EXPECT_EQ(sessionStatus(service.port(), cookie), 200);
  }
  std::set<std::string> stored;
  for (const std::string& time : acknowledged) {
    stored.insert(time);
  }
  // Guards against an empty pass: with nothing acknowledged, the count of lost writes would be 0
  // whatever the service did.
  EXPECT_GT(acknowledged.size(), 30u) << "the load hardly ran";
  // Compared as text, and used in the failure message alone.
  const long long rows = countRows(service.database(), "SELECT count(*) FROM history WHERE time < '2021'");
  std::size_t lost = 0;
  for (const std::string& time : acknowledged) {
    // The comparison binds tighter than +=, so a time with no row adds 1 and a time with one or
    // more rows adds 0.
    lost += countRows(service.database(), "SELECT count(*) FROM history WHERE time = '" + time + "'") == 0;
  }
  EXPECT_EQ(lost, 0u) << "of " << acknowledged.size() << " acknowledged, " << rows << " rows";
  // Neither the three restarts nor the status checks may add or drop a session row.
  EXPECT_EQ(countRows(service.database(), "SELECT count(*) FROM sessions"),
            static_cast<long long>(cookies.size()));
}

// Runs tally-admin against the directory of a service that is up. Both users are added before the
// service starts, alice first; the tests count on her having uid 2.
class AdminAndRunningService : public ::testing::Test {
 protected:
  void SetUp() override {
    makeWorkdir(dir_.path(), true);
    for (const char* name : {"alice", "bob"}) {
      ASSERT_EQ(runAdmin(dir_.path(), {"user", "add", name}, std::string(name) + "-pw\n").status, 0);
    }
    server_ = std::make_unique<ServerProcess>(dir_.path());
  }

  std::string login(const std::string& name, const std::string& password) {
    return loginCookie(server_->port(), name, password);
  }

  TempDir dir_;
  // Declared after dir_, so it is destroyed first and the process object is gone before its
  // directory.
  std::unique_ptr<ServerProcess> server_;
};

TEST_F(AdminAndRunningService, PasswdAndRemoveEndTheUsersSessionsAtTheNextRequest) {
  struct Case {
    std::vector<std::string> command;
    std::string input;
    std::string said;
  };
  // The order matters: the removal comes last because alice must still exist for the password
  // change. Both cases expect 2 sessions, not 4 in the second, since the first has already ended
  // the earlier pair.
  const Case cases[] = {
      {{"user", "passwd", "alice"},
       "alice-new\n",
       "changed the password of \"alice\", and ended 2 sessions of theirs"},
      {{"user", "remove", "alice"}, "", "removed user \"alice\" (uid 2), and ended 2 sessions of theirs"},
  };
  std::string password = "alice-pw";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command[1]);
    // Two logins of one user, to show that the command ends all of a user's sessions and not just
    // one.
    const std::vector<std::string> alice{login("alice", password), login("alice", password)};
    const std::string bob = login("bob", "bob-pw");
    for (const std::string& cookie : alice) ASSERT_EQ(sessionStatus(server_->port(), cookie), 200);
    ASSERT_EQ(sessionStatus(server_->port(), bob), 200);

    const RunResult ran = runAdmin(dir_.path(), c.command, c.input);
    ASSERT_EQ(ran.status, 0) << ran.err;
    EXPECT_NE(ran.out.find(c.said), std::string::npos) << ran.out;
    for (const std::string& cookie : alice) {
      EXPECT_EQ(sessionStatus(server_->port(), cookie), 401);
      // The same cookie is tried on a writing route, with alice's own uid, so that the refusal is
      // seen to hold beyond /getSession.
      EXPECT_EQ(request(server_->port(), "POST", "/completeTask",
                        R"({"uid":2,"tid":1,"time":"t","pointsGained":0})", {{"Cookie", cookie}})
                    .status,
                401);
    }
    EXPECT_EQ(sessionStatus(server_->port(), bob), 200) << "another user's sessions go on";
    // The second case has to log in with the password that the first one set.
    password = "alice-new";
  }
}

// The two changes to a user that keep the user: a rename is what the next
// request's session says; a deactivation ends the sessions as a removal does
// (at once: kept sessions outlive a restart, so nothing else would end them).
TEST_F(AdminAndRunningService, RenameAndDeactivateAreWhatTheNextRequestMeets) {
  const std::string alice = login("alice", "alice-pw");
  const std::string bob = login("bob", "bob-pw");
  ASSERT_EQ(sessionStatus(server_->port(), alice), 200);

  RunResult ran = runAdmin(dir_.path(), {"user", "rename", "alice", "alicia"});
  ASSERT_EQ(ran.status, 0) << ran.err;
  // Sent with the cookie from before the rename: the session goes on, and its reply carries the
  // new name without a new login.
  const HttpReply session = request(server_->port(), "GET", "/getSession", "", {{"Cookie", alice}});
  EXPECT_NE(session.body.find("\"alicia\""), std::string::npos) << session.body;

  ran = runAdmin(dir_.path(), {"user", "deactivate", "alicia"});
  ASSERT_EQ(ran.status, 0) << ran.err;
  // Alice logged in once here, hence the singular; bob's open session must not be counted.
  EXPECT_NE(ran.out.find("deactivated \"alicia\", and ended 1 session of theirs"), std::string::npos)
      << ran.out;
  EXPECT_EQ(sessionStatus(server_->port(), alice), 401);
  EXPECT_EQ(sessionStatus(server_->port(), bob), 200) << "another user's sessions go on";
}

TEST(SessionsOnAVersionZeroFile, LiveInMemoryAndTheWarningSaysSo) {
  // Leaves a file with no sessions table and schema version 0, the state in which the service
  // falls back to sessions in memory.
  RunningService service({}, [](const std::filesystem::path& dir) {
    runSql(dir / "database/data.db", "DROP TABLE sessions; PRAGMA user_version = 0;");
  });
  const std::string cookie = service.cookie();
  EXPECT_EQ(sessionStatus(service.port(), cookie), 200);
  EXPECT_NE(service.server().err().find("Sessions are kept in memory only"), std::string::npos)
      << service.server().err();
  service.restart();
  // The cookie that was good before the restart is refused after it, the reverse of what sessions
  // kept in the file do.
  EXPECT_EQ(sessionStatus(service.port(), cookie), 401)
      << "a restart signs out every session kept in memory only";
}

}  // namespace
}  // namespace tally::testing
