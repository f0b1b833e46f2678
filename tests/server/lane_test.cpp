#include "server/lane.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace tally::server {
namespace {

using namespace std::chrono_literals;

// Jobs that hold their thread until released.
class Gate {
 public:
  void wait() {
    std::unique_lock lock(mutex_);
    ++waiting_;
    changed_.notify_all();
    changed_.wait(lock, [this] { return open_; });
  }
  void open() {
    const std::lock_guard lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }
  // Whether `n` jobs have come to the gate within a few seconds.
  bool reached(int n) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 10s, [&] { return waiting_ >= n; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int waiting_ = 0;
  bool open_ = false;
};

TEST(LaneTest, TakesAsManyJobsAsThreadsAndQueueAndRunsThemOnItsOwnThreads) {
  Gate gate;
  std::mutex mutex;
  std::set<std::thread::id> ranOn;
  std::atomic<int> ran{0};
  {
    Lane lane("test", 2, 3);
    const auto job = [&] {
      gate.wait();
      const std::lock_guard lock(mutex);
      ranOn.insert(std::this_thread::get_id());
      ++ran;
    };
    for (int i = 0; i < 5; ++i) EXPECT_TRUE(lane.tryPost(job)) << i;
    ASSERT_TRUE(gate.reached(2));
    EXPECT_FALSE(lane.tryPost(job)) << "a sixth job was taken with two running and three waiting";
    gate.open();
    for (int i = 0; i < 1000 && ran < 5; ++i) std::this_thread::sleep_for(5ms);
    EXPECT_EQ(ran, 5);
    // Room again once they are done.
    EXPECT_TRUE(lane.tryPost(job));
  }
  EXPECT_EQ(ran, 6);
  EXPECT_LE(ranOn.size(), 2u);
  EXPECT_FALSE(ranOn.contains(std::this_thread::get_id()));
}

TEST(LaneTest, JobsStillWaitingRunBeforeItGoes) {
  Gate gate;
  std::atomic<int> ran{0};
  {
    Lane lane("test", 1, 4);
    for (int i = 0; i < 5; ++i) {
      ASSERT_TRUE(lane.tryPost([&] {
        gate.wait();
        ++ran;
      }));
    }
    ASSERT_TRUE(gate.reached(1));
    gate.open();
  }
  EXPECT_EQ(ran, 5);
}

// One client holds at most its share of the places; the others find room,
// and their jobs run in turn with the flood's, not after all of it.
TEST(LaneTest, OneClientHoldsItsShareAndTheOthersTakeTurns) {
  Gate gate;
  std::mutex mutex;
  std::vector<std::string> order;
  {
    Lane lane("test", 1, 7, 4);
    EXPECT_EQ(lane.share(), 4u);
    const auto job = [&](std::string tag) {
      return [&, tag] {
        gate.wait();
        const std::lock_guard lock(mutex);
        order.push_back(tag);
      };
    };
    for (int i = 0; i < 4; ++i) EXPECT_TRUE(lane.tryPost(job("flood"), "10.0.0.1")) << i;
    ASSERT_TRUE(gate.reached(1));
    EXPECT_FALSE(lane.tryPost(job("flood"), "10.0.0.1")) << "a fifth job of one client was taken";
    EXPECT_TRUE(lane.tryPost(job("person"), "10.0.0.2"));
    EXPECT_TRUE(lane.tryPost(job("other"), "10.0.0.3"));
    gate.open();
  }
  ASSERT_EQ(order.size(), 6u);
  // The flood's first job was running; the next ones each wait for a turn.
  EXPECT_EQ(order[0], "flood");
  EXPECT_EQ(order[1], "flood");
  EXPECT_EQ(order[2], "person");
  EXPECT_EQ(order[3], "other");
}

TEST(LaneTest, AShareOfNothingOrMoreThanThePlacesIsNoBound) {
  EXPECT_EQ(Lane("test", 2, 3).share(), 5u);
  EXPECT_EQ(Lane("test", 2, 3, 0).share(), 5u);
  EXPECT_EQ(Lane("test", 2, 3, 50).share(), 5u);
  EXPECT_EQ(Lane("test", 2, 3, 1).share(), 1u);
}

// Many threads posting at once, while the jobs finish: each job is either
// taken and run exactly once, or refused.
TEST(LaneTest, ConcurrentPostsRunEachTakenJobOnce) {
  std::atomic<int> taken{0}, refused{0}, ran{0};
  {
    Lane lane("test", 3, 5);
    std::vector<std::thread> posters;
    for (int p = 0; p < 8; ++p) {
      posters.emplace_back([&] {
        for (int i = 0; i < 500; ++i) {
          if (lane.tryPost([&] { ++ran; })) {
            ++taken;
          } else {
            ++refused;
          }
        }
      });
    }
    for (std::thread& t : posters) t.join();
  }
  EXPECT_EQ(taken + refused, 8 * 500);
  EXPECT_EQ(ran, taken);
  EXPECT_GT(taken, 0);
}

}  // namespace
}  // namespace tally::server
