/*
 * Checks that a sum of repeated amounts stays exact while it is added up and is held to the signed
 * 64-bit range only when it is read.
 */
#include "api/totals/sum.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <utility>
#include <vector>

namespace tally::api {
namespace {

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

TEST(ExactSum, AddsExactlyAndSaturatesOnlyTheResult) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::int64_t, std::int64_t>> added;  // amount, times
    std::int64_t expected;
  };
  // The far-past case is 3 * kMax + 3 * kMin = -3, which a sum held to the range after each add
  // would miss, ending at kMin. 9007199254740993 is 2^53 + 1, the first positive whole number a
  // double cannot hold.
  const Case cases[] = {
      {"nothing", {}, 0},
      {"no times", {{kMax, 0}}, 0},
      {"small amounts", {{5, 3}, {-2, 4}}, 7},
      {"the largest total", {{kMax, 1}}, kMax},
      {"the smallest total", {{kMin, 1}}, kMin},
      {"one past the largest", {{kMax, 1}, {1, 1}}, kMax},
      {"one past the smallest", {{kMin, 1}, {-1, 1}}, kMin},
      {"far past both ends, then back", {{kMax, 3}, {kMin, 3}}, -3},
      {"the most rows of the largest amount", {{kMax, kMax}}, kMax},
      {"the most rows of the smallest amount", {{kMin, kMax}}, kMin},
      {"more than a double holds exactly", {{9007199254740993, 1}, {kMax - 9007199254740993, 1}}, kMax},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ExactSum sum;
    for (const auto& [amount, times] : c.added) sum.add(amount, times);
    EXPECT_EQ(sum.saturated(), c.expected);
  }
}

}  // namespace
}  // namespace tally::api
