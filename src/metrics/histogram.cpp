/*
 * Puts each observation in one bucket of the calling thread's shard and leaves the adding up to
 * the reader: snapshot() merges the shards, then turns the counts per bucket into cumulative ones.
 */
#include "metrics/histogram.hpp"

#include <algorithm>
#include <stdexcept>
#include <utility>

namespace tally::metrics {

Histogram::Histogram(std::vector<double> bounds) : bounds_(std::move(bounds)) {
  // observe() may index one past the last bound, and a shard has room for just kMaxBounds + 1
  // buckets.
  if (bounds_.size() > kMaxBounds) throw std::invalid_argument("a histogram takes at most 15 bucket bounds");
  // is_sorted lets equal neighbours through, so adjacent_find looks for those.
  if (!std::is_sorted(bounds_.begin(), bounds_.end()) ||
      std::adjacent_find(bounds_.begin(), bounds_.end()) != bounds_.end()) {
    throw std::invalid_argument("a histogram's bucket bounds must rise");
  }
}

void Histogram::observe(double value) noexcept {
  // Stops at the first bound not below the value. With latencyBounds(), 0.003 and 0.005 both land
  // in index 3, and 12 passes all 14 bounds into index 14, the +Inf bucket.
  std::size_t bucket = 0;
  while (bucket < bounds_.size() && value > bounds_[bucket]) ++bucket;
  Shard& shard = shards_[shardOfThisThread()];
  shard.buckets[bucket].fetch_add(1, std::memory_order_relaxed);
  shard.sum.fetch_add(value, std::memory_order_relaxed);
}

Histogram::Snapshot Histogram::snapshot() const {
  Snapshot s;
  s.bounds = bounds_;
  std::vector<std::uint64_t> counts(bounds_.size() + 1, 0);
  for (const Shard& shard : shards_) {
    for (std::size_t i = 0; i < counts.size(); ++i)
      counts[i] += shard.buckets[i].load(std::memory_order_relaxed);
    s.sum += shard.sum.load(std::memory_order_relaxed);
  }
  s.cumulative.reserve(counts.size());
  for (const std::uint64_t n : counts) {
    // Counts of 2, 0 and 3 become 2, 2 and 5. The total comes from the same loads, so it equals
    // the last cumulative entry even while others observe.
    s.count += n;
    s.cumulative.push_back(s.count);
  }
  return s;
}

std::vector<double> latencyBounds() {
  return {0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10};
}

}  // namespace tally::metrics
