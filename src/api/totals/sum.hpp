#pragma once

#include <cstdint>

namespace tally::api {

// A sum of 64-bit amounts that never overflows: it is kept in 128 bits, and
// any total of at most 2^63 amounts of 64 bits fits there.
class ExactSum {
 public:
  // Adds `amount` `times` times; `times` is a count of rows, never negative.
  void add(std::int64_t amount, std::int64_t times) noexcept;

  // The sum, or the nearest bound (INT64_MAX or INT64_MIN) when it does not fit 64 bits.
  std::int64_t saturated() const noexcept;

 private:
  __extension__ using Wide = __int128;
  Wide sum_ = 0;
};

}  // namespace tally::api
