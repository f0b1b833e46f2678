/*
 * Gives each thread a shard index on its first call, and adds the shards up when a count is read.
 */
#include "metrics/counter.hpp"

namespace tally::metrics {

std::size_t shardOfThisThread() noexcept {
  static std::atomic<std::size_t> next{0};
  // Indexes wrap, so a seventeenth thread shares shard 0 with the first.
  thread_local const std::size_t mine = next.fetch_add(1, std::memory_order_relaxed) % kShards;
  return mine;
}

std::uint64_t Counter::value() const noexcept {
  std::uint64_t total = 0;
  for (const Shard& shard : shards_) total += shard.value.load(std::memory_order_relaxed);
  return total;
}

}  // namespace tally::metrics
