#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>

namespace tally::metrics {

// Counts are spread over this many shards, each on a cache line of its own,
// and a thread always adds to the same one: threads that count the same
// thing at once seldom share a line, so counting costs an uncontended
// relaxed add. A read sums the shards.
inline constexpr std::size_t kShards = 16;

// The shard of the calling thread: threads take shards in turn as they
// first count.
std::size_t shardOfThisThread() noexcept;

// A count that only grows. Thread-safe; a read taken while others add is
// some value the count had or passes through, never torn.
class Counter {
 public:
  void add(std::uint64_t n = 1) noexcept {
    shards_[shardOfThisThread()].value.fetch_add(n, std::memory_order_relaxed);
  }
  std::uint64_t value() const noexcept;

 private:
  struct alignas(64) Shard {
    std::atomic<std::uint64_t> value{0};
  };
  std::array<Shard, kShards> shards_{};
};

// A value that goes up and down (connections, requests under way): one
// atomic, since it is read as a whole. Thread-safe.
class Gauge {
 public:
  void add(std::int64_t n = 1) noexcept { value_.fetch_add(n, std::memory_order_relaxed); }
  void set(std::int64_t n) noexcept { value_.store(n, std::memory_order_relaxed); }
  std::int64_t value() const noexcept { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<std::int64_t> value_{0};
};

}  // namespace tally::metrics
