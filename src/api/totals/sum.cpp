/*
 * Clamping happens only on reading, so a running total may leave the 64-bit range and come back
 * exact.
 */
#include "api/totals/sum.hpp"

#include <limits>

namespace tally::api {

void ExactSum::add(std::int64_t amount, std::int64_t times) noexcept {
  // Widened before multiplying, as the product of two 64-bit values can overflow 64 bits.
  sum_ += static_cast<Wide>(amount) * static_cast<Wide>(times);
}

std::int64_t ExactSum::saturated() const noexcept {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  if (sum_ > static_cast<Wide>(kMax)) return kMax;
  if (sum_ < static_cast<Wide>(kMin)) return kMin;
  return static_cast<std::int64_t>(sum_);
}

}  // namespace tally::api
