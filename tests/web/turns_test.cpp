// Turns: at most `limit` held, the others granted in the order they asked,
// each as a turn is let go; under a race of many threads, the bound holds
// and every asker is granted.

#include "web/turns.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace tally::web {
namespace {

TEST(Turns, BeyondTheLimitAskersWaitAndAreGrantedInOrder) {
  Turns turns(2);
  std::vector<std::optional<Turns::Held>> held(5);
  std::vector<int> order;
  for (int i = 0; i < 5; ++i) {
    turns.take([&held, &order, i](Turns::Held h) {
      order.push_back(i);
      held[i] = std::move(h);
    });
  }
  EXPECT_EQ(order, (std::vector<int>{0, 1}));
  EXPECT_EQ(turns.held(), 2u);
  EXPECT_EQ(turns.waiting(), 3u);
  // Letting go passes the turn to the first waiter; the count stays.
  held[1]->release();
  held[1]->release();  // twice is once
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
  EXPECT_EQ(turns.held(), 2u);
  held[0].reset();
  held[2].reset();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
  held[3].reset();
  EXPECT_EQ(turns.held(), 1u);
  held[4].reset();
  EXPECT_EQ(turns.held(), 0u);
  EXPECT_EQ(turns.waiting(), 0u);
}

// Holds a turn and counts itself while it does.
struct Counted {
  Counted(Turns::Held h, std::atomic<int>& holding, std::atomic<int>& most)
      : turn(std::move(h)), count(holding) {
    const int now = ++count;
    int seen = most.load();
    while (now > seen && !most.compare_exchange_weak(seen, now)) {
    }
  }
  ~Counted() { --count; }  // before `turn` goes, and grants the next
  Turns::Held turn;
  std::atomic<int>& count;
};

TEST(TurnsRace, ManyThreadsNeverHoldMoreThanTheLimit) {
  constexpr std::size_t kLimit = 3;
  constexpr int kThreads = 8;
  constexpr int kEach = 500;
  Turns turns(kLimit);
  std::atomic<int> holding{0};
  std::atomic<int> most{0};
  std::atomic<int> granted{0};
  std::mutex parked;
  // Turns granted, let go by whichever thread comes next: a grant may run
  // on any thread, as the server's does.
  std::vector<std::unique_ptr<Counted>> queue;
  const auto takeOut = [&] {
    std::vector<std::unique_ptr<Counted>> letGo;
    {
      const std::lock_guard lock(parked);
      letGo.swap(queue);
    }
    return letGo.size();  // let go here, outside the lock
  };
  const auto use = [&](Turns::Held h) {
    auto counted = std::make_unique<Counted>(std::move(h), holding, most);
    ++granted;
    const std::lock_guard lock(parked);
    queue.push_back(std::move(counted));
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kEach; ++i) {
        turns.take(use);
        if (i % 4 == 3) takeOut();
      }
    });
  }
  for (std::thread& t : threads) t.join();
  while (takeOut() > 0) {
  }
  EXPECT_EQ(granted.load(), kThreads * kEach);
  EXPECT_LE(most.load(), static_cast<int>(kLimit));
  EXPECT_EQ(most.load(), static_cast<int>(kLimit)) << "the race never filled the turns";
  EXPECT_EQ(turns.held(), 0u);
  EXPECT_EQ(turns.waiting(), 0u);
}

}  // namespace
}  // namespace tally::web
