/*
 * Exercises the connection limiter through the slots it hands out: an admission returns either a
 * slot or a reason for refusal, and may first close an idle connection to make room. A slot's
 * owner registers a closing callback with watch(), then reports busy() and idle() as requests come
 * and go, and the place is freed on release() or when the slot is destroyed. The tests run this as
 * scripted sequences, as a choice made before the callback exists, as a stop that closes idle
 * connections, and as a race between threads. A separate table checks how many connections a given
 * limit allows.
 */
#include "server/connection_limits.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace tally::server {
namespace {

// One step of a sequence: admit a connection of `client` (then mark it busy
// or leave it idle), or end connection number `index`.
struct Step {
  // Steps other than admit act on a slot admitted earlier. Close destroys the slot, while release
  // frees its place but keeps the object, so a later close can show that the place isn't freed
  // twice.
  enum Op { admit, close, busy, idle, release } op;
  std::string client;
  // Counts successful admissions from 0; a refused admit takes no number, so later indexes don't
  // shift.
  int index = -1;  // for close, busy, idle, release: which admitted connection
  bool thenBusy = false;
  ConnectionLimits::Refusal refused = ConnectionLimits::Refusal::none;
  // -1 means that the admission must close nothing.
  int closes = -1;  // the admitted connection expected to be closed to make room
};

Step admitBusy(std::string client, ConnectionLimits::Refusal refused = ConnectionLimits::Refusal::none) {
  return {Step::admit, std::move(client), -1, true, refused, -1};
}
Step admitIdle(std::string client, int closes = -1) {
  return {Step::admit, std::move(client), -1, false, ConnectionLimits::Refusal::none, closes};
}
Step admitBusyClosing(std::string client, int closes) {
  return {Step::admit, std::move(client), -1, true, ConnectionLimits::Refusal::none, closes};
}
Step closeAt(int index) { return {Step::close, "", index}; }
Step idleAt(int index) { return {Step::idle, "", index}; }
Step releaseAt(int index) { return {Step::release, "", index}; }

// The caps are given as total, then per client: {10, 2} allows ten connections in all and two for
// each client. openAfter is the count after the last step, while the surviving slots are still
// held.
struct SequenceCase {
  const char* name;
  ConnectionLimits::Caps caps;
  std::vector<Step> steps;
  std::size_t openAfter;
};

TEST(ConnectionLimitsTest, AdmitsUpToEachCapThenMakesRoomOrRefuses) {
  using R = ConnectionLimits::Refusal;
  // In the third case b is 0 and a's idle pair are 1 and 2. The next two admissions of a close 1,
  // then 2, and become 3 and 4. Both are busy, so a's last attempt is refused although b idles; 0,
  // 3 and 4 remain, hence 3 open.
  const SequenceCase cases[] = {
      {"the per-client cap keeps the client out, not another",
       {10, 2},
       {admitBusy("a"), admitBusy("a"), admitBusy("a", R::perClient), admitBusy("b")},
       3},
      {"the total cap keeps everyone out while all are busy",
       {2, 10},
       {admitBusy("a"), admitBusy("b"), admitBusy("c", R::total), admitBusy("a", R::total)},
       2},
      {"at the per-client cap the client's own longest-idle makes room, not another's",
       {10, 2},
       {admitIdle("b"), admitIdle("a"), admitIdle("a"), admitBusyClosing("a", 1), admitBusyClosing("a", 2),
        admitBusy("a", R::perClient)},
       3},
      {"at the total cap anyone's longest-idle makes room",
       {3, 10},
       {admitBusy("a"), admitIdle("b"), admitIdle("c"), admitBusyClosing("d", 1), admitBusyClosing("e", 2),
        admitBusy("f", R::total)},
       3},
      {"a kept-alive connection idles anew: the one idle for longest goes first",
       {2, 10},
       {admitBusy("a"), admitBusy("b"), idleAt(1), idleAt(0), admitBusyClosing("c", 1),
        admitBusyClosing("d", 0)},
       2},
      {"an ended connection frees its place at both caps",
       {2, 1},
       {admitBusy("a"), admitBusy("b"), closeAt(0), admitBusy("a"), admitBusy("c", R::total)},
       2},
      {"a released connection frees its place at once, and nothing more when it goes",
       {2, 1},
       {admitBusy("a"), admitBusy("b"), releaseAt(0), admitBusy("a"), closeAt(0), admitBusy("c", R::total),
        admitBusy("a", R::perClient)},
       2},
  };
  for (const SequenceCase& c : cases) {
    SCOPED_TRACE(c.name);
    ConnectionLimits limits(c.caps);
    // Optional, so that a close step can empty one entry without moving the others, whose
    // positions are the indexes the steps use.
    std::vector<std::optional<ConnectionLimits::Slot>> slots;
    std::vector<int> closed;
    for (std::size_t s = 0; s < c.steps.size(); ++s) {
      SCOPED_TRACE("step " + std::to_string(s));
      const Step& step = c.steps[s];
      if (step.op == Step::close) {
        slots[step.index].reset();
        continue;
      }
      if (step.op == Step::release) {
        slots[step.index]->release();
        continue;
      }
      if (step.op == Step::idle || step.op == Step::busy) {
        if (step.op == Step::idle)
          slots[step.index]->idle();
        else
          slots[step.index]->busy();
        continue;
      }
      // Emptied before each admission, so that what it holds afterwards was closed by this
      // admission alone. The callbacks must therefore have run by the time admit() returns.
      closed.clear();
      ConnectionLimits::Admission admission = limits.admit(step.client);
      EXPECT_EQ(admission.refusal, step.refused);
      EXPECT_EQ(admission.slot.has_value(), step.refused == R::none);
      EXPECT_EQ(admission.closedIdle, step.closes >= 0);
      if (step.closes >= 0) {
        // Fatal on a mismatch, because the next line reads the first element.
        ASSERT_EQ(closed.size(), 1u);
        EXPECT_EQ(closed[0], step.closes);
        EXPECT_FALSE(slots[step.closes]->busy()) << "a connection closed to make room may go on serving";
      } else {
        EXPECT_TRUE(closed.empty());
      }
      if (!admission.slot) continue;
      // Taken before the slot is stored, so it equals the position the slot is about to get, and
      // the callback reports that number.
      const int index = static_cast<int>(slots.size());
      EXPECT_TRUE(admission.slot->watch([&closed, index] { closed.push_back(index); }));
      // Without this call the connection counts as idle from its admission on, and may be chosen
      // to make room.
      if (step.thenBusy) {
        EXPECT_TRUE(admission.slot->busy());
      }
      slots.push_back(std::move(admission.slot));
    }
    EXPECT_EQ(limits.open(), c.openAfter);
    // Also destroys slots that were closed or released earlier; a place given back twice would
    // upset the counts checked next.
    slots.clear();
    EXPECT_EQ(limits.open(), 0u);
    EXPECT_EQ(limits.openFor("a"), 0u);
  }
}

// The accepting thread may choose a connection before it has said how to
// close it: it must then learn so, and close itself.
TEST(ConnectionLimitsTest, AConnectionChosenBeforeItWatchesClosesAtOnce) {
  ConnectionLimits limits({1, 1});
  auto first = limits.admit("a");
  // Both caps are 1, so the first connection has to go, though it has no callback yet that could
  // be run.
  auto second = limits.admit("a");
  ASSERT_TRUE(second.slot);
  EXPECT_TRUE(second.closedIdle);
  // False tells the owner that the connection was already chosen and that it must do the closing
  // itself.
  EXPECT_FALSE(first.slot->watch([] {}));
  EXPECT_FALSE(first.slot->busy());
  first.slot.reset();
  EXPECT_EQ(limits.open(), 1u) << "the chosen one was counted out twice";
  EXPECT_EQ(limits.openFor("a"), 1u);
}

// A stop closes what is idle now and leaves busy connections counted; a
// closed one can no longer turn busy, and the one still serving closes by
// itself later.
TEST(ConnectionLimitsTest, CloseIdleClosesEveryIdleConnectionAndNoBusyOne) {
  ConnectionLimits limits({10, 10});
  std::vector<ConnectionLimits::Slot> slots;
  // Counters rather than flags, so that a callback run twice would show as 2.
  std::vector<int> closed(4, 0);
  for (int i = 0; i < 4; ++i) {
    auto admission = limits.admit(i % 2 == 0 ? "a" : "b");
    ASSERT_TRUE(admission.slot);
    slots.push_back(std::move(*admission.slot));
    ASSERT_TRUE(slots.back().watch([&closed, i] { ++closed[i]; }));
  }
  ASSERT_TRUE(slots[1].busy());  // serving a request
  ASSERT_TRUE(slots[2].busy());
  slots[2].idle();  // served one, waits for the next

  // Connections 0, 2 and 3 are idle, 2 because it went back to idle after its request. Client a
  // held 0 and 2 and drops to none; b keeps the busy 1.
  EXPECT_EQ(limits.closeIdle(), 3u);
  EXPECT_EQ(closed, (std::vector<int>{1, 0, 1, 1}));
  EXPECT_EQ(limits.open(), 1u);
  EXPECT_EQ(limits.openFor("a"), 0u);
  EXPECT_EQ(limits.openFor("b"), 1u);
  EXPECT_FALSE(slots[0].busy()) << "a closed connection went on serving";
  EXPECT_EQ(limits.closeIdle(), 0u) << "closed twice";

  slots[1].idle();
  EXPECT_EQ(limits.closeIdle(), 1u);
  EXPECT_EQ(closed[1], 1);
  EXPECT_EQ(limits.open(), 0u);
  slots.clear();  // releasing closed slots counts nothing twice
  EXPECT_EQ(limits.open(), 0u);
}

// The four larger rows equal seven eighths of the limit less 256: 1024 gives 896 - 256 = 640. For
// 256 that would fall below zero (224 - 256), and half the limit, 128, is expected instead.
TEST(ConnectionsWithinTest, LeavesRoomForTheRestOfTheProcess) {
  struct Case {
    std::size_t limit;
    std::size_t connections;
  };
  for (const Case& c :
       {Case{256, 128}, Case{1024, 640}, Case{4096, 3328}, Case{20000, 17244}, Case{1048576, 917248}}) {
    SCOPED_TRACE(c.limit);
    EXPECT_EQ(connectionsWithin(c.limit), c.connections);
  }
}

// Threads admit, idle, busy and end connections of a few clients at once,
// more than the caps hold, and the admitting thread closes others' idle
// ones: the counts never pass the caps, and end at zero.
TEST(ConnectionLimitsConcurrency, RacingConnectionsNeverPassTheCaps) {
  // Four clients at five each could reach 20, more than the total of 12, so both caps can come
  // into play.
  constexpr std::size_t kTotal = 12;
  constexpr std::size_t kPerClient = 5;
  ConnectionLimits limits({kTotal, kPerClient});
  std::atomic<std::size_t> overTotal{0};
  std::atomic<std::size_t> overClient{0};
  std::atomic<std::size_t> madeRoom{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      // A fixed seed per thread repeats the same draws in each run; the interleaving of the
      // threads still varies.
      std::mt19937 random(static_cast<unsigned>(t));
      struct Held {
        ConnectionLimits::Slot slot;
        // Shared with the callback, which another thread's admission may run while this entry is
        // being moved or erased.
        std::shared_ptr<std::atomic<bool>> closed;
      };
      std::vector<Held> held;
      for (int i = 0; i < 3000; ++i) {
        const std::string client = "c" + std::to_string(random() % 4);
        ConnectionLimits::Admission admission = limits.admit(client);
        if (limits.open() > kTotal) ++overTotal;
        if (limits.openFor(client) > kPerClient) ++overClient;
        madeRoom += admission.closedIdle;
        if (admission.slot) {
          auto closed = std::make_shared<std::atomic<bool>>(false);
          // The connection may have been chosen between admit() and watch(); marking it here makes
          // the loop below drop it.
          if (!admission.slot->watch([closed] { *closed = true; })) *closed = true;
          held.push_back({std::move(*admission.slot), closed});
        }
        // Erasing moves the next entry into position h, so h advances only when an entry is kept.
        for (std::size_t h = 0; h < held.size();) {
          const unsigned roll = random() % 4;
          if (*held[h].closed || roll == 0) {
            held.erase(held.begin() + static_cast<std::ptrdiff_t>(h));
            continue;
          }
          // A refused busy() means that the connection was closed meanwhile; it is marked now and
          // dropped on the next pass. A roll of 3 leaves an open connection as it is.
          if (roll == 1 && !held[h].slot.busy()) *held[h].closed = true;
          if (roll == 2) held[h].slot.idle();
          ++h;
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(overTotal.load(), 0u);
  EXPECT_EQ(overClient.load(), 0u);
  // Guards against a run that passes without an idle connection ever having been closed to make
  // room.
  EXPECT_GT(madeRoom.load(), 0u) << "the race never reached a cap";
  // Each thread's remaining slots were destroyed when its function returned, before the join, so
  // no place may still be counted.
  EXPECT_EQ(limits.open(), 0u);
}

}  // namespace
}  // namespace tally::server
