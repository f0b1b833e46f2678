/*
 * Tests a limiter that allows ten attempts within a sliding 15 minutes. One call both asks and
 * counts: zero means the attempt may go ahead and is held as a failure until a success clears it,
 * while any other answer is the time to wait. Counts are kept per name, or per name and device
 * when a device is given. Most tests move the clock by hand, so the order of attempts and clock
 * steps decides each expected number.
 */
#include "auth/login_limiter.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace tally::auth {
namespace {

using namespace std::chrono_literals;

struct FakeClock {
  std::chrono::steady_clock::time_point now{std::chrono::hours(1000)};
  base::Clock clock() {
    return [this] { return now; };
  }
};

class LoginLimiterTest : public ::testing::Test {
 protected:
  // Spends the name's ten attempts, one a minute; the last comes at 9 minutes.
  void failTenTimes(const std::string& name) {
    // The clock moves before every attempt but the first, so it is left at 9 minutes. A failing
    // ASSERT leaves only this helper; the calling test goes on.
    for (int i = 0; i < 10; ++i) {
      if (i > 0) time_.now += 1min;
      ASSERT_EQ(limiter_.attempt(name), 0s) << "attempt " << i + 1;
    }
  }

  // Declared before limiter_, whose clock function reads this object through a pointer.
  FakeClock time_;
  LoginLimiter limiter_{LimiterOptions{}, time_.clock()};
};

TEST_F(LoginLimiterTest, TheEleventhAttemptWithinTheWindowIsHeldOff) {
  failTenTimes("alice");
  time_.now += 30s;
  // It is now 9:30 and the attempt made at 0 expires at 15:00, which leaves 5:30, or 330 seconds.
  EXPECT_EQ(limiter_.attempt("alice"), 330s) << "the first failure leaves the window at 15 minutes";
  time_.now += 200ms;
  // 329.8 seconds remain. Rounded down, the answer would send the caller back while the name is
  // still held off.
  EXPECT_EQ(limiter_.attempt("alice"), 330s) << "rounded up to whole seconds";
}

TEST_F(LoginLimiterTest, TenFailuresAtOnceHoldTheNameOffForTheWholeWindow) {
  for (int i = 0; i < 10; ++i) ASSERT_EQ(limiter_.attempt("alice"), 0s);
  EXPECT_EQ(limiter_.attempt("alice"), 900s);
}

TEST_F(LoginLimiterTest, AttemptsComeBackAsTheOldFailuresLeaveTheWindow) {
  failTenTimes("alice");  // at 0, 1, ... 9 minutes
  // These twenty are refused at 9 minutes. Had they been counted, the window would still be full
  // at 15:00 and the attempt there would fail.
  for (int i = 0; i < 20; ++i) EXPECT_GT(limiter_.attempt("alice"), 0s);
  time_.now += 6min - 1s;  // 14:59
  EXPECT_EQ(limiter_.attempt("alice"), 1s);
  time_.now += 1s;  // 15:00: the failure at 0 has left
  EXPECT_EQ(limiter_.attempt("alice"), 0s) << "held-off attempts counted nothing";
  // The attempt just allowed took the free place, so ten are counted again: those at 1 to 9
  // minutes and the one at 15.
  EXPECT_EQ(limiter_.attempt("alice"), 60s) << "the next to leave is the failure at 1 minute";
  // At 30:00 even the attempt made at 15:00 is exactly 15 minutes old and no longer counts, so all
  // ten places are free.
  time_.now += 15min;
  for (int i = 0; i < 10; ++i) EXPECT_EQ(limiter_.attempt("alice"), 0s) << "all have left";
}

TEST_F(LoginLimiterTest, NamesAreCountedApartButLetterCaseDoesNotMatter) {
  failTenTimes("alice");
  EXPECT_GT(limiter_.attempt("alice"), 0s);
  EXPECT_GT(limiter_.attempt("ALICE"), 0s);
  EXPECT_GT(limiter_.attempt("Alice"), 0s);
  EXPECT_EQ(limiter_.attempt("bob"), 0s) << "one name held off keeps no one else out";
  // Only letter case is folded: a trailing space makes another name, and the empty name has a
  // count of its own.
  EXPECT_EQ(limiter_.attempt("alice "), 0s);
  EXPECT_EQ(limiter_.attempt(""), 0s);
}

TEST_F(LoginLimiterTest, ASuccessForgetsTheFailures) {
  for (int i = 0; i < 9; ++i) ASSERT_EQ(limiter_.attempt("alice"), 0s);
  ASSERT_EQ(limiter_.attempt("alice"), 0s);
  // The tenth attempt is the one that succeeded, and it is cleared with the nine before it. The
  // other spelling must reach the same count.
  limiter_.succeeded("Alice");
  for (int i = 0; i < 10; ++i) EXPECT_EQ(limiter_.attempt("alice"), 0s);
  EXPECT_GT(limiter_.attempt("alice"), 0s);
}

// A browser that has signed in as the name before (a device) is judged by
// its own failures, whatever strangers did to the name, and its failures
// do not count against the name.
TEST_F(LoginLimiterTest, ADeviceIsCountedApartFromItsName) {
  failTenTimes("alice");
  EXPECT_GT(limiter_.attempt("alice"), 0s);
  for (int i = 0; i < 10; ++i) ASSERT_EQ(limiter_.attempt("alice", "owner's laptop"), 0s) << i;
  EXPECT_EQ(limiter_.attempt("alice", "owner's laptop"), 900s) << "held off by its own ten";
  EXPECT_EQ(limiter_.attempt("alice", "owner's phone"), 0s) << "another device has its own count";

  for (int i = 0; i < 10; ++i) ASSERT_EQ(limiter_.attempt("bob", "bob's laptop"), 0s);
  EXPECT_EQ(limiter_.attempt("bob"), 0s) << "the device's failures left the name's count alone";
  EXPECT_EQ(limiter_.attempt("BOB", "bob's laptop"), 900s) << "a device is held off whatever the name's case";
}

TEST_F(LoginLimiterTest, ASuccessForgetsOnlyTheFailuresItWasCountedAmong) {
  // The name and the device each stand at nine, so one attempt more or less on either side shows
  // in the checks below.
  for (int i = 0; i < 9; ++i) {
    ASSERT_EQ(limiter_.attempt("alice"), 0s);
    ASSERT_EQ(limiter_.attempt("alice", "laptop"), 0s);
  }
  limiter_.succeeded("alice", "laptop");
  for (int i = 0; i < 10; ++i) EXPECT_EQ(limiter_.attempt("alice", "laptop"), 0s) << i;
  EXPECT_EQ(limiter_.attempt("alice"), 0s) << "the tenth of the name's";
  EXPECT_GT(limiter_.attempt("alice"), 0s) << "a device's success leaves the name's failures";
}

// Attempts that run at the same time get no more than the limit between
// them, for a name and for a device alike.
TEST_F(LoginLimiterTest, ManyThreadsAtOnceGetNoMoreThanTheLimit) {
  std::atomic<int> byName{0};
  std::atomic<int> byDevice{0};
  std::vector<std::thread> threads;
  // Sixteen threads with five tries each make 80 attempts for ten places. The clock stands still,
  // so no place comes free, and the exact ten holds only if checking and counting are one step.
  for (int t = 0; t < 16; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 5; ++i) {
        if (limiter_.attempt("carol") == 0s) ++byName;
        if (limiter_.attempt("carol", "carol's tablet") == 0s) ++byDevice;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(byName.load(), 10);
  EXPECT_EQ(byDevice.load(), 10);
}

TEST(LoginLimiterMemoryTest, NamesWithoutARecentFailureAreForgotten) {
  FakeClock time;
  LoginLimiter limiter(LimiterOptions{}, time.clock());
  for (int i = 0; i < 500; ++i) limiter.attempt("name" + std::to_string(i));
  EXPECT_EQ(limiter.sizeForTesting(), 500u);
  time.now += 15min;
  // A single attempt under a new name clears out the 500 expired ones and leaves just itself.
  limiter.attempt("one more");
  EXPECT_EQ(limiter.sizeForTesting(), 1u);
}

TEST(LoginLimiterMemoryTest, NoMoreNamesAreFollowedThanAllowed) {
  FakeClock time;
  LoginLimiter limiter(LimiterOptions{10, 15min, 50}, time.clock());
  // A thousand steps of 100 ms take 100 seconds, far less than the window, so nothing expires and
  // the bound of 50 can hold only by dropping names.
  for (int i = 0; i < 1000; ++i) {
    time.now += 100ms;
    limiter.attempt("name" + std::to_string(i));
    ASSERT_LE(limiter.sizeForTesting(), 50u);
  }
  // If a full table turned newcomers away uncounted, the eleventh attempt would be let through.
  for (int i = 0; i < 10; ++i) limiter.attempt("latest");
  EXPECT_GT(limiter.attempt("latest"), 0s) << "the newest name is the last to give way";
}

TEST(LoginLimiterMemoryTest, NoMoreDevicesAreFollowedThanAllowed) {
  FakeClock time;
  // The fourth option bounds the devices by themselves; with a single name in use, the bound of 50
  // names plays no part.
  LoginLimiter limiter(LimiterOptions{10, 15min, 50, 20}, time.clock());
  for (int i = 0; i < 1000; ++i) {
    time.now += 100ms;
    limiter.attempt("alice", "device" + std::to_string(i));
    ASSERT_LE(limiter.sizeForTesting(), 20u);
  }
  for (int i = 0; i < 10; ++i) limiter.attempt("alice", "latest");
  EXPECT_GT(limiter.attempt("alice", "latest"), 0s) << "the newest device is the last to give way";
}

TEST(LoginLimiterMemoryTest, AVeryLongNameIsCountedLikeAnyOther) {
  LoginLimiter limiter;
  const std::string huge(1 << 20, 'x');
  for (int i = 0; i < 10; ++i) ASSERT_EQ(limiter.attempt(huge), 0s);
  EXPECT_GT(limiter.attempt(huge), 0s);
  // One character shorter is another name. Counting by a shortened prefix would merge the two,
  // since both consist of the same letter.
  EXPECT_EQ(limiter.attempt(huge.substr(1)), 0s);
}

}  // namespace
}  // namespace tally::auth
