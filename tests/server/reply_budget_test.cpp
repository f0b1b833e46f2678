#include "server/reply_budget.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <utility>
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
    {
      // The same rules at once, on the counts a connection refers to.
      const ReplyBudget::ClientRef ref = budget.clientRef(c.client);
      EXPECT_EQ(budget.roomToRead(ref), c.roomToRead);
      EXPECT_EQ(budget.tryStart(ref, c.route).outcome, c.expected);
      EXPECT_EQ(budget.tryStart(c.client, c.route).outcome, c.expected);
    }
    const ReplyBudget::Wait wait = budget.askToStart(c.client, c.route, [] {});
    EXPECT_EQ(budget.outcome(wait), c.expected);
    budget.settle(wait);
    held.clear();
    EXPECT_EQ(budget.held(), 0u);
    EXPECT_EQ(budget.reserved(), 0u);
    EXPECT_EQ(budget.TEST_clientCount(), 0u);
  }
}

// While a wait is queued, a ticket that would fit is not granted at once:
// it is to queue behind.
TEST_F(ReplyBudgetTest, TicketsAtOnceWaitBehindAQueuedOne) {
  teach(big, 300);
  teach(small, 50);
  const ReplyBudget::ClientRef ref = budget_.clientRef("e");
  ReplyBudget::Ticket first = hold("a", big, 200);
  const ReplyBudget::Wait queued = budget_.askToStart("d", big, [] {});
  ASSERT_EQ(budget_.outcome(queued), Outcome::queued);
  EXPECT_EQ(budget_.tryStart(ref, small).outcome, Outcome::queued);
  EXPECT_EQ(budget_.tryStart("f", small).outcome, Outcome::queued);
  EXPECT_TRUE(budget_.roomToRead(ref)) << "reading asks no ticket";
  first = {};
  EXPECT_EQ(budget_.outcome(queued), Outcome::granted);
  ReplyBudget::Quick beside = budget_.tryStart(ref, small);
  EXPECT_EQ(beside.outcome, Outcome::granted) << "the queue is empty again";
  budget_.settle(queued);
  beside = {};
  EXPECT_EQ(budget_.reserved(), 0u);
  EXPECT_EQ(budget_.TEST_clientCount(), 1u) << "the reference keeps its client's counts";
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

// Threads take tickets at once where they fit and through the queue where
// not, on counts they refer to and by address, several on one address as
// the connections of one client do: every count ends at zero, and no
// client's counts are left behind.
TEST(ReplyBudgetConcurrency, TicketsTakenAtOnceEndBalanced) {
  ReplyBudget budget(256 * 1024);
  std::atomic<long> atOnce{0};
  std::atomic<long> queued{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      std::mt19937 random(static_cast<unsigned>(t));
      const std::string own = "c" + std::to_string(t % 3);
      const ReplyBudget::ClientRef ref = budget.clientRef(own);
      for (int i = 0; i < 5000; ++i) {
        const bool byAddress = random() % 4 == 0;
        const std::size_t atLeast = random() % 8 == 0 ? random() % 60000 : 0;
        const ReplyBudget::Route route = random() % 2 == 0 ? small : big;
        if (random() % 8 == 0) (void)budget.roomToRead(ref);
        ReplyBudget::Quick quick =
            byAddress ? budget.tryStart(own, route, atLeast) : budget.tryStart(ref, route, atLeast);
        ReplyBudget::Ticket ticket;
        if (quick.outcome == Outcome::granted) {
          ++atOnce;
          ticket = std::move(quick.ticket);
        } else {
          ++queued;
          // Asked in the queue and given up on at once, or granted there.
          ReplyBudget::Settled settled = budget.settle(budget.askToStart(
              own, route, [] {}, atLeast));
          if (settled.outcome != Outcome::granted) continue;
          ticket = std::move(settled.ticket);
        }
        if (random() % 3 != 0) ticket.built(random() % 40000, route);
        if (random() % 2 == 0) std::this_thread::yield();
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_GT(atOnce.load(), 0);
  EXPECT_EQ(budget.held(), 0u);
  EXPECT_EQ(budget.reserved(), 0u);
  EXPECT_EQ(budget.TEST_clientCount(), 0u);
  // Nothing is left claimed anywhere: the whole budget goes to one.
  const ReplyBudget::ClientRef last = budget.clientRef("c0");
  ReplyBudget::Quick whole = budget.tryStart(last, small, 256 * 1024);
  EXPECT_EQ(whole.outcome, Outcome::granted);
}

// A wait queued while threads keep taking tickets at once is granted in
// the end: from its queueing to its grant, no ticket goes past it.
TEST(ReplyBudgetConcurrency, AQueuedWaitIsNotOvertaken) {
  constexpr int kRounds = 50;
  const int kBlockingRoute = 3;
  const ReplyBudget::Route blockingRoute = &kBlockingRoute;
  // Four threads hold up to 4 x 50 bytes of the 400; two tickets of 90
  // beside them always fit, and with them the one of 300 never does.
  ReplyBudget budget(400);
  const std::pair<ReplyBudget::Route, std::size_t> sizes[] = {{small, 50}, {big, 300}, {blockingRoute, 90}};
  for (const auto& [route, bytes] : sizes) {
    ReplyBudget::Ticket teacher = budget.settle(budget.askToStart("t", route, [] {})).ticket;
    teacher.built(bytes, route);
  }
  // The wait of each round, published once it is queued.
  std::vector<ReplyBudget::Wait> waits(kRounds);
  std::atomic<int> published{-1};
  std::atomic<bool> stop{false};
  std::atomic<long> overtaken{0};
  std::atomic<long> granted{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      const ReplyBudget::ClientRef ref = budget.clientRef("c" + std::to_string(t));
      while (!stop.load()) {
        const int round = published.load();
        ReplyBudget::Quick quick = budget.tryStart(ref, small);
        if (quick.outcome != Outcome::granted) {
          std::this_thread::yield();
          continue;
        }
        ++granted;
        // Queued before the ticket was asked for and still queued after it
        // was granted: the ticket went past the wait.
        if (round >= 0 && budget.outcome(waits[round]) == Outcome::queued) ++overtaken;
        quick.ticket.built(50, small);
      }
    });
  }
  const auto blocking = [&budget, blockingRoute](const std::string& client) {
    ReplyBudget::Settled settled = budget.settle(budget.askToStart(client, blockingRoute, [] {}));
    EXPECT_EQ(settled.outcome, Outcome::granted) << client;
    settled.ticket.built(90, blockingRoute);
    return std::move(settled.ticket);
  };
  for (int round = 0; round < kRounds; ++round) {
    // Each round starts among tickets taken at once.
    for (const long before = granted.load(); granted.load() == before;) std::this_thread::yield();
    struct Signal {
      std::mutex mutex;
      std::condition_variable changed;
      bool woken = false;
    };
    auto signal = std::make_shared<Signal>();
    std::vector<ReplyBudget::Ticket> held;
    held.push_back(blocking("a"));
    held.push_back(blocking("b"));
    const ReplyBudget::Wait wait = budget.askToStart("waiter", big, [signal] {
      const std::lock_guard lock(signal->mutex);
      signal->woken = true;
      signal->changed.notify_one();
    });
    if (budget.outcome(wait) != Outcome::queued) {
      ADD_FAILURE() << "round " << round << ": the wait was not queued";
      budget.settle(wait);
      continue;
    }
    waits[round] = wait;
    published.store(round);
    held.clear();
    {
      std::unique_lock lock(signal->mutex);
      // A bound only so that a starved wait fails the test instead of hanging it.
      signal->changed.wait_for(lock, 60s, [&] { return signal->woken; });
    }
    EXPECT_EQ(budget.settle(wait).outcome, Outcome::granted) << "round " << round;
  }
  stop.store(true);
  for (auto& thread : threads) thread.join();
  EXPECT_GT(granted.load(), 0);
  EXPECT_EQ(overtaken.load(), 0);
  EXPECT_EQ(budget.held(), 0u);
  EXPECT_EQ(budget.reserved(), 0u);
}

}  // namespace
}  // namespace tally::server
