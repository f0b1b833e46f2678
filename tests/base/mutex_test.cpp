#include "base/mutex.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <future>
#include <thread>
#include <vector>

namespace tally::base {
namespace {

// Whether another thread finds the mutex free right now.
bool freeElsewhere(Mutex& mutex) {
  return std::async(std::launch::async,
                    [&mutex] {
                      if (!mutex.try_lock()) return false;
                      mutex.unlock();
                      return true;
                    })
      .get();
}

// The tests below look at the mutex from outside the analysis on purpose:
// whether it is held is the very thing they check.
TEST(MutexLock, HoldsTheMutexExactlyWhileItSaysSo) TALLY_NO_THREAD_SAFETY_ANALYSIS {
  Mutex mutex;
  EXPECT_TRUE(freeElsewhere(mutex));
  {
    MutexLock lock(mutex);
    EXPECT_FALSE(freeElsewhere(mutex));
    lock.unlock();
    EXPECT_TRUE(freeElsewhere(mutex));
    lock.lock();
    EXPECT_FALSE(freeElsewhere(mutex));
  }
  EXPECT_TRUE(freeElsewhere(mutex));
  {
    // Let go of early and not taken again: the end of the scope must not
    // unlock a second time (which would be undefined, and free the mutex of
    // whoever took it meanwhile).
    MutexLock lock(mutex);
    lock.unlock();
    ASSERT_TRUE(mutex.try_lock());
  }
  EXPECT_FALSE(freeElsewhere(mutex));
  mutex.unlock();
  EXPECT_TRUE(freeElsewhere(mutex));
}

TEST(ConditionVariable, AWaitWithoutNotifyEndsAtItsDeadline) {
  Mutex mutex;
  ConditionVariable changed;
  MutexLock lock(mutex);
  const auto deadline = ConditionVariable::Clock::now() + std::chrono::milliseconds(20);
  bool notified = true;
  while (notified && ConditionVariable::Clock::now() < deadline) notified = changed.waitUntil(lock, deadline);
  EXPECT_FALSE(notified);
  EXPECT_GE(ConditionVariable::Clock::now(), deadline);
  // A deadline already passed gives false at once, still holding the lock.
  EXPECT_FALSE(changed.waitUntil(lock, deadline));
}

// A guarded counter and waiters on it, the way the converted classes use them.
class Gate {
 public:
  void open() TALLY_EXCLUDES(mutex_) {
    {
      const MutexLock lock(mutex_);
      open_ = true;
    }
    changed_.notifyAll();
  }
  // Waits for the gate, then counts itself through.
  void pass() TALLY_EXCLUDES(mutex_) {
    MutexLock lock(mutex_);
    while (!open_) changed_.wait(lock);
    ++passed_;
  }
  void add(std::size_t n) TALLY_EXCLUDES(mutex_) {
    const MutexLock lock(mutex_);
    passed_ += n;
  }
  std::size_t passed() const TALLY_EXCLUDES(mutex_) {
    const MutexLock lock(mutex_);
    return passed_;
  }

 private:
  mutable Mutex mutex_;
  ConditionVariable changed_;
  bool open_ TALLY_GUARDED_BY(mutex_) = false;
  std::size_t passed_ TALLY_GUARDED_BY(mutex_) = 0;
};

TEST(MutexRace, EveryWaiterWakesOnceAndNoIncrementIsLost) {
  constexpr std::size_t kWaiters = 16;
  constexpr std::size_t kAdders = 8;
  constexpr std::size_t kAdds = 20'000;
  Gate gate;
  std::atomic<std::size_t> through{0};
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < kWaiters; ++i) {
    threads.emplace_back([&] {
      gate.pass();
      ++through;
    });
  }
  for (std::size_t i = 0; i < kAdders; ++i) {
    threads.emplace_back([&] {
      for (std::size_t n = 0; n < kAdds; ++n) gate.add(1);
    });
  }
  // Nobody passes a closed gate, however long the adders run.
  for (std::size_t i = kWaiters; i < threads.size(); ++i) threads[i].join();
  EXPECT_EQ(through.load(), 0u);
  EXPECT_EQ(gate.passed(), kAdders * kAdds);
  gate.open();
  for (std::size_t i = 0; i < kWaiters; ++i) threads[i].join();
  EXPECT_EQ(through.load(), kWaiters);
  EXPECT_EQ(gate.passed(), kAdders * kAdds + kWaiters);
}

}  // namespace
}  // namespace tally::base
