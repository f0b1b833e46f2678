#include "server/reply_budget.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace tally::server {
namespace {

using namespace std::chrono_literals;
using Outcome = ReplyBudget::Outcome;

// Routes are only compared, never followed.
const int kSmallRoute = 1;
const int kBigRoute = 2;
const ReplyBudget::Route small = &kSmallRoute;
const ReplyBudget::Route big = &kBigRoute;

// A budget of 400 bytes (shares of 100) on a clock the test moves.
class ReplyBudgetTest : public ::testing::Test {
 protected:
  // A ticket of `client` for `route` that holds a built reply of `bytes`.
  ReplyBudget::Ticket hold(const std::string& client, ReplyBudget::Route route, std::size_t bytes) {
    ReplyBudget::Ticket ticket = take(client, route);
    ticket.built(bytes, route);
    return ticket;
  }
  // A ticket granted at once (the test fails otherwise).
  ReplyBudget::Ticket take(const std::string& client, ReplyBudget::Route route) {
    const ReplyBudget::Wait wait = budget_.askToStart(client, route, [] {});
    EXPECT_EQ(budget_.outcome(wait), Outcome::granted) << client;
    return budget_.settle(wait).ticket;
  }
  // Teaches `route` the size of its replies.
  void teach(ReplyBudget::Route route, std::size_t bytes) { hold("teacher", route, bytes); }

  std::chrono::steady_clock::time_point now_{};
  ReplyBudget budget_{400, [this] { return now_; }};
};

TEST_F(ReplyBudgetTest, GrantsWhatFitsAndQueuesTheRest) {
  struct Case {
    const char* name;
    // Tickets held before the ask: client, route, built bytes (0: not built, reserving).
    std::vector<std::tuple<std::string, ReplyBudget::Route, std::size_t>> before;
    std::string client;
    ReplyBudget::Route route;
    Outcome expected;
    bool roomToRead;  // for the same client, before the ask
  };
  const Case cases[] = {
      {"nothing held", {}, "a", small, Outcome::granted, true},
      {"a reply bigger than the budget, alone", {}, "a", big, Outcome::granted, true},
      {"a reply bigger than the budget, beside another", {{"b", small, 10}}, "a", big, Outcome::queued, true},
      {"the client's reservations fill its share",
       {{"a", small, 0}, {"a", small, 0}},
       "a",
       small,
       Outcome::queued,
       true},
      {"another client beside them", {{"a", small, 0}, {"a", small, 0}}, "b", small, Outcome::granted, true},
      {"the client's unread replies fill its share", {{"a", small, 100}}, "a", small, Outcome::queued, false},
      {"another client beside those", {{"a", small, 100}}, "b", small, Outcome::granted, true},
      {"the budget full of four clients' replies",
       {{"a", small, 100}, {"b", small, 100}, {"c", small, 100}, {"d", small, 100}},
       "e",
       small,
       Outcome::queued,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ReplyBudget budget(400, [this] { return now_; });
    const auto learn = [&](ReplyBudget::Route route, std::size_t bytes) {
      auto ticket = budget.settle(budget.askToStart("teacher", route, [] {})).ticket;
      ticket.built(bytes, route);
    };
    learn(small, 45);
    learn(big, 1000);
    std::vector<ReplyBudget::Ticket> held;
    for (const auto& [client, route, bytes] : c.before) {
      ReplyBudget::Settled settled = budget.settle(budget.askToStart(client, route, [] {}));
      ASSERT_EQ(settled.outcome, Outcome::granted) << client;
      if (bytes != 0) settled.ticket.built(bytes, route);
      held.push_back(std::move(settled.ticket));
    }
    EXPECT_EQ(budget.roomToRead(c.client), c.roomToRead);
    const ReplyBudget::Wait wait = budget.askToStart(c.client, c.route, [] {});
    EXPECT_EQ(budget.outcome(wait), c.expected);
    budget.settle(wait);
    held.clear();
    EXPECT_EQ(budget.held(), 0u);
    EXPECT_EQ(budget.reserved(), 0u);
  }
}

// Tickets that wait for the budget are granted in the order they asked,
// even when a later one would fit sooner; each wait is woken once.
TEST_F(ReplyBudgetTest, WaitingTicketsAreGrantedInTurnAsRoomComes) {
  teach(big, 300);
  teach(small, 50);
  std::vector<ReplyBudget::Ticket> held;
  held.push_back(hold("a", small, 90));
  held.push_back(hold("b", small, 90));
  held.push_back(hold("c", small, 90));
  int bigWoken = 0;
  int smallWoken = 0;
  const ReplyBudget::Wait first = budget_.askToStart("d", big, [&] { ++bigWoken; });
  const ReplyBudget::Wait second = budget_.askToStart("e", small, [&] { ++smallWoken; });
  EXPECT_EQ(budget_.outcome(first), Outcome::queued);
  EXPECT_EQ(budget_.outcome(second), Outcome::queued) << "a later, smaller ticket went ahead";

  held[0] = {};  // 180 held: the big one (300) still does not fit
  EXPECT_EQ(budget_.outcome(first), Outcome::queued);
  EXPECT_EQ(budget_.outcome(second), Outcome::queued);
  EXPECT_EQ(smallWoken, 0);
  held[1] = {};  // 90 held: the big one fits, the small one not beside it
  EXPECT_EQ(budget_.outcome(first), Outcome::granted);
  EXPECT_EQ(budget_.outcome(second), Outcome::queued);
  EXPECT_EQ(bigWoken, 1);
  held[2] = {};
  EXPECT_EQ(budget_.outcome(second), Outcome::granted);
  EXPECT_EQ(bigWoken, 1);
  EXPECT_EQ(smallWoken, 1);
  EXPECT_EQ(budget_.reserved(), 390u) << "300 for the big one, 90 (the largest small reply) for the other";
  budget_.settle(first);
  budget_.settle(second);
  EXPECT_EQ(budget_.reserved(), 0u);
}

// A client that only waits for its own share holds nobody else up, and is
// let go on when its own replies have gone.
TEST_F(ReplyBudgetTest, AClientOverItsShareWaitsAloneUntilItsRepliesGo) {
  teach(small, 60);
  ReplyBudget::Ticket building = take("a", small);
  int woken = 0;
  const ReplyBudget::Wait waiting = budget_.askToStart("a", small, [&] { ++woken; });
  EXPECT_EQ(budget_.outcome(waiting), Outcome::queued);
  ReplyBudget::Ticket other = take("b", small);

  building.built(120, small);  // a's unread reply alone is over its share of 100
  EXPECT_EQ(budget_.outcome(waiting), Outcome::queued);
  EXPECT_FALSE(budget_.roomToRead("a"));
  EXPECT_TRUE(budget_.roomToRead("b"));
  ReplyBudget::Ticket third = take("c", small);
  building = {};
  EXPECT_EQ(budget_.outcome(waiting), Outcome::granted);
  EXPECT_EQ(woken, 1);
  EXPECT_TRUE(budget_.roomToRead("a"));
  budget_.settle(waiting);
}

TEST_F(ReplyBudgetTest, AWaitThatRanOutOfTimeLeavesTheQueueUnwoken) {
  teach(small, 50);
  std::vector<ReplyBudget::Ticket> held;
  for (const char* client : {"a", "b", "c", "d"}) held.push_back(hold(client, small, 100));
  int woken = 0;
  int readWoken = 0;
  const ReplyBudget::Wait start = budget_.askToStart("e", small, [&] { ++woken; });
  const ReplyBudget::Wait read = budget_.askToRead("e", [&] { ++readWoken; });
  EXPECT_EQ(budget_.settle(start).outcome, Outcome::queued);
  held.clear();
  EXPECT_EQ(woken, 0);
  EXPECT_EQ(readWoken, 1) << "a read that waited for room was not woken when it came";
  EXPECT_EQ(budget_.settle(read).outcome, Outcome::granted);
  EXPECT_EQ(budget_.held(), 0u);
  EXPECT_EQ(budget_.reserved(), 0u);
}

// What a ticket reserves: the largest reply of its route in this period or
// the last, then its last reply; before any, a guess of an ordinary reply.
TEST_F(ReplyBudgetTest, ARouteReservesWhatItsRecentRepliesTook) {
  const auto reservation = [this](ReplyBudget::Route route) {
    ReplyBudget::Ticket ticket = take("x", route);
    return budget_.reserved();
  };
  ReplyBudget huge(1 << 30, [this] { return now_; });
  {
    auto ticket = huge.settle(huge.askToStart("x", small, [] {})).ticket;
    EXPECT_EQ(huge.reserved(), 64u * 1024) << "the first guess";
  }
  teach(small, 80);
  teach(small, 20);
  EXPECT_EQ(reservation(small), 80u);
  now_ += ReplyBudget::kEstimatePeriod;
  teach(small, 30);
  EXPECT_EQ(reservation(small), 80u) << "the largest of the period before was forgotten";
  now_ += ReplyBudget::kEstimatePeriod;
  EXPECT_EQ(reservation(small), 30u);
  now_ += 3 * ReplyBudget::kEstimatePeriod;
  EXPECT_EQ(reservation(small), 30u) << "a quiet route forgot its size";
  // A request with a body reserves its length, if that is more.
  const ReplyBudget::Wait withBody = budget_.askToStart(
      "x", small, [] {}, 70);
  EXPECT_EQ(budget_.reserved(), 70u);
  budget_.settle(withBody);
}

TEST_F(ReplyBudgetTest, AClosedBudgetRefusesEveryWaitWithoutWakingIt) {
  teach(small, 50);
  std::vector<ReplyBudget::Ticket> held;
  for (const char* client : {"a", "b", "c", "d"}) held.push_back(hold(client, small, 100));
  int woken = 0;
  const ReplyBudget::Wait queued = budget_.askToStart("e", small, [&] { ++woken; });
  budget_.close();
  EXPECT_EQ(budget_.outcome(queued), Outcome::refused);
  EXPECT_EQ(budget_.outcome(budget_.askToRead("f", [] {})), Outcome::refused);
  held.clear();
  EXPECT_EQ(woken, 0);
}

// Threads ask, wait (with a deadline), build and release at once, as the
// connections of a busy server do: every wait ends once, and the budget
// ends where it began.
TEST(ReplyBudgetConcurrency, RacingTicketsEndBalanced) {
  ReplyBudget budget(64 * 1024);
  std::atomic<long> grants{0};
  std::atomic<long> timeouts{0};
  std::atomic<long> doubleWakes{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      std::mt19937 random(static_cast<unsigned>(t));
      for (int i = 0; i < 2000; ++i) {
        const std::string client = "c" + std::to_string(random() % 3);
        struct Signal {
          std::mutex mutex;
          std::condition_variable changed;
          int wakes = 0;
        };
        auto signal = std::make_shared<Signal>();
        const bool reading = random() % 4 == 0;
        const auto wake = [signal] {
          const std::lock_guard lock(signal->mutex);
          ++signal->wakes;
          signal->changed.notify_one();
        };
        const ReplyBudget::Wait wait = reading ? budget.askToRead(client, wake)
                                               : budget.askToStart(client, small, wake, random() % 20000);
        {
          std::unique_lock lock(signal->mutex);
          signal->changed.wait_for(lock, 2ms, [&] { return signal->wakes != 0; });
        }
        ReplyBudget::Settled settled = budget.settle(wait);
        {
          const std::lock_guard lock(signal->mutex);
          if (signal->wakes > 1) ++doubleWakes;
        }
        if (settled.outcome == Outcome::queued) ++timeouts;
        if (settled.outcome != Outcome::granted || reading) continue;
        ++grants;
        settled.ticket.built(random() % 30000, small);
        if (random() % 2 == 0) std::this_thread::yield();
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_GT(grants.load(), 0);
  EXPECT_EQ(doubleWakes.load(), 0);
  EXPECT_EQ(budget.held(), 0u);
  EXPECT_EQ(budget.reserved(), 0u);
}

}  // namespace
}  // namespace tally::server
