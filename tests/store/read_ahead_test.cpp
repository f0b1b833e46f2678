// A walk read ahead gives every batch once, in order, the batches handed
// back reused; what a batch's reading throws comes out of its take() and
// ends the walk; a walk given up early (its taker gone, nothing taken or
// some batches taken) stops and joins its thread. Several walks at once
// share the database (ThreadSanitizer runs this suite).

#include "store/read_ahead.hpp"
#include "store/query.hpp"
#include "support/store_fixture.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace tally::store {
namespace {

using testing::StoreTest;

// A batch of the numbers of table n, and how many of them it holds: its
// vector is only ever grown, to be reused.
struct Numbers {
  std::vector<std::int64_t> values;
  std::size_t count = 0;
};

constexpr std::size_t kBatch = 4;

// Reads the numbers after the last one read, kBatch at a time.
class NumberWalk {
 public:
  explicit NumberWalk(Database& db) : db_(db) {}

  bool operator()(Numbers& batch) {
    const std::array<Argument, 2> arguments{Argument(after_), Argument(static_cast<std::int64_t>(kBatch))};
    Rows rows = query(db_, "SELECT i FROM n WHERE i > ? ORDER BY i LIMIT ?", arguments);
    batch.count = 0;
    while (rows.next()) {
      if (batch.count == batch.values.size()) batch.values.emplace_back();
      rows.scan(batch.values[batch.count]);
      after_ = batch.values[batch.count++];
    }
    if (const Error* failed = rows.error()) throw *failed;
    return batch.count < kBatch;
  }

 private:
  Database& db_;
  std::int64_t after_ = 0;
};

class ReadAheadTest : public StoreTest {
 protected:
  void SetUp() override {
    sql("CREATE TABLE n (i INTEGER PRIMARY KEY);"
        "WITH RECURSIVE k(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM k WHERE i < 25) INSERT INTO n SELECT i "
        "FROM k;");
  }
};

TEST_F(ReadAheadTest, EveryBatchComesOnceInOrderAndAWalkGivenUpStops) {
  std::vector<std::thread> walkers;
  for (int w = 0; w < 4; ++w) {
    walkers.emplace_back([this] {
      NumberWalk numbers(db_);
      ReadAhead<Numbers> ahead(std::ref(numbers));
      std::vector<std::int64_t> seen;
      for (;;) {
        ReadAhead<Numbers>::Taken taken = ahead.take();
        seen.insert(seen.end(), taken.batch.values.begin(),
                    taken.batch.values.begin() + static_cast<std::ptrdiff_t>(taken.batch.count));
        EXPECT_EQ(taken.last, taken.batch.count < kBatch);
        const bool last = taken.last;
        ahead.giveBack(std::move(taken.batch));
        if (last) break;
      }
      ASSERT_EQ(seen.size(), 25u);
      for (std::size_t i = 0; i < seen.size(); ++i) EXPECT_EQ(seen[i], static_cast<std::int64_t>(i + 1));
    });
  }
  for (std::thread& walker : walkers) walker.join();
  for (int taken = 0; taken < 3; ++taken) {
    NumberWalk numbers(db_);
    ReadAhead<Numbers> ahead(std::ref(numbers));
    for (int i = 0; i < taken; ++i) EXPECT_EQ(ahead.take().batch.values.front(), i * 4 + 1);
  }
}

// The batches read before the failing one come first; its take() throws,
// and the walk reads no further.
TEST_F(ReadAheadTest, WhatABatchThrowsComesOutOfItsTake) {
  NumberWalk numbers(db_);
  int read = 0;
  ReadAhead<Numbers> ahead([&](Numbers& batch) {
    if (++read == 3) throw std::runtime_error("the third batch");
    return numbers(batch);
  });
  EXPECT_EQ(ahead.take().batch.values.front(), 1);
  EXPECT_EQ(ahead.take().batch.values.front(), 5);
  try {
    ahead.take();
    ADD_FAILURE() << "the third batch's take() threw nothing";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "the third batch");
  }
  EXPECT_EQ(read, 3);
}

}  // namespace
}  // namespace tally::store
