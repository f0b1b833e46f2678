#pragma once

#include "metrics/counter.hpp"

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace tally::metrics {

// Observations counted in fixed buckets, by the upper bound each bucket
// includes, plus the sum of everything observed. Sharded as Counter is, so an
// observation is two uncontended relaxed updates after a short scan of the
// bounds. Thread-safe.
class Histogram {
 public:
  static constexpr std::size_t kMaxBounds = 15;

  // `bounds` ascending, at most kMaxBounds; a bucket above the last (+Inf) is
  // implied. Throws std::invalid_argument otherwise.
  explicit Histogram(std::vector<double> bounds);

  void observe(double value) noexcept;

  struct Snapshot {
    std::vector<double> bounds;
    std::vector<std::uint64_t> cumulative;  // per bound, then +Inf: observations <= it
    double sum = 0;
    std::uint64_t count = 0;
  };
  // The buckets summed over the shards. Taken while others observe, the
  // buckets and the sum may be a few observations apart, but the
  // cumulative counts never fall from one bound to the next.
  Snapshot snapshot() const;

  const std::vector<double>& bounds() const noexcept { return bounds_; }

 private:
  struct alignas(64) Shard {
    std::array<std::atomic<std::uint64_t>, kMaxBounds + 1> buckets{};
    std::atomic<double> sum{0};
  };
  std::vector<double> bounds_;
  std::array<Shard, kShards> shards_{};
};

// Bounds for request and commit latencies in seconds, from half a
// millisecond to ten seconds.
std::vector<double> latencyBounds();

}  // namespace tally::metrics
