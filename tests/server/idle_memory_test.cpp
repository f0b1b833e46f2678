/*
 * Opens and closes connections on an IdleMemory with a short delay and counts how often its
 * callback runs. The count should rise once the last connection has been closed for the delay, and
 * stay put while one is open or none has ever been. These tests run on real time, so a release is
 * polled for, while its absence is checked after a fixed sleep.
 */
#include "server/idle_memory.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <thread>

namespace tally::server {
namespace {

using namespace std::chrono_literals;

constexpr auto kDelay = 50ms;
// Long beside the delay: what has not happened by then is not coming.
constexpr auto kWellAfter = 300ms;

class IdleMemoryTest : public ::testing::Test {
 protected:
  // Polls every 5 ms and returns as soon as the count is reached, so a generous timeout costs time
  // only on failure.
  bool releasedWithin(std::chrono::milliseconds timeout, int count) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      if (releases_ >= count) return true;
      std::this_thread::sleep_for(5ms);
    }
    return releases_ >= count;
  }

  std::atomic<int> releases_{0};
  // Declared after releases_, so it is destroyed first and its callback cannot touch a dead
  // counter.
  IdleMemory idle_{[this] { ++releases_; }, kDelay};
};

TEST_F(IdleMemoryTest, ReleasesOnceWhenTheLastConnectionHasBeenClosedForTheDelay) {
  std::this_thread::sleep_for(kWellAfter);
  EXPECT_EQ(releases_, 0) << "a server that never had a connection has nothing to give back";
  {
    IdleMemory::Connection a(idle_);
    IdleMemory::Connection b(idle_);
  }
  EXPECT_TRUE(releasedWithin(5s, 1));
  std::this_thread::sleep_for(kWellAfter);
  EXPECT_EQ(releases_, 1) << "idling on gives nothing more back";
}

TEST_F(IdleMemoryTest, NothingIsReleasedWhileAConnectionIsOpen) {
  std::optional<IdleMemory::Connection> kept(idle_);
  // Each passing connection closes within its own iteration, yet kept holds the number open at one
  // or more.
  for (int i = 0; i < 5; ++i) IdleMemory::Connection passing(idle_);
  std::this_thread::sleep_for(kWellAfter);
  EXPECT_EQ(releases_, 0);
  kept.reset();
  EXPECT_TRUE(releasedWithin(5s, 1));
}

TEST_F(IdleMemoryTest, AConnectionWithinTheDelayStartsItAgain) {
  { IdleMemory::Connection first(idle_); }
  std::optional<IdleMemory::Connection> second(idle_);
  std::this_thread::sleep_for(kWellAfter);
  EXPECT_EQ(releases_, 0);
  second.reset();
  EXPECT_TRUE(releasedWithin(5s, 1));
  { IdleMemory::Connection third(idle_); }
  EXPECT_TRUE(releasedWithin(5s, 2)) << "each idle spell after a connection gives back again";
}

TEST(IdleMemory, StopsAtOnceWhileWaitingOutTheDelay) {
  std::atomic<int> releases{0};
  {
    // With a delay of an hour, a destructor that waited it out would hang the test.
    IdleMemory idle([&] { ++releases; }, std::chrono::hours(1));
    IdleMemory::Connection one(idle);
  }
  EXPECT_EQ(releases, 0);
}

}  // namespace
}  // namespace tally::server
