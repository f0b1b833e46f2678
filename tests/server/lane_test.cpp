#include "server/lane.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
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
