// Replies of read routes kept as they were rendered, and answered again
// while nothing they were made of has changed.

#pragma once

#include "base/mutex.hpp"
#include "metrics/counter.hpp"
#include "metrics/registry.hpp"
#include "web/context.hpp"

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace tally::web {

// How far what a reply is made of has changed: a number that moves whenever
// any of it may have (the sum of its tables' change counts, which only grow).
using ReadVersion = std::uint64_t;

// A reply as its handler made it: status, the headers it set, its body, and
// the entity tag of the body. Immutable once kept.
struct KeptReply {
  ReadVersion version = 0;  // read before the handler ran
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::string tag;
};

// The replies kept for the process, by key: a map in 16 shards by the key's
// hash, each bounded by a sixteenth of the bytes given and dropping its least
// recently used replies past that; a reply larger than a sixteenth of its
// shard's share is never kept. A lookup holds its shard shared, so hits on
// one key never wait for one another. 0 bytes: nothing is kept.
// Thread-safe.
class ReadCache {
 public:
  static constexpr std::size_t kDefaultBytes = std::size_t{8} << 20;  // TALLY_READ_CACHE_BYTES
  static constexpr std::size_t kShards = 16;

  // Registers its gauges and counters in `registry`, which must not render
  // them after the cache is gone.
  ReadCache(std::size_t maxBytes, metrics::Registry& registry);
  ReadCache(const ReadCache&) = delete;
  ReadCache& operator=(const ReadCache&) = delete;

  bool enabled() const noexcept { return maxBytes_ != 0; }

  // Calls `reader` with the reply kept under `key`, when there is one made at
  // `version`, and says whether it did. `reader` runs with the shard held
  // shared: it copies what it needs and takes no lock of this cache.
  bool use(std::string_view key, ReadVersion version,
           const std::function<void(const KeptReply&)>& reader) const;
  // Keeps `reply` under `key`, unless a reply of a later version is kept
  // there already, or it is too large.
  void keep(std::string key, std::shared_ptr<const KeptReply> reply);

  std::size_t bytes() const noexcept { return bytes_.load(std::memory_order_relaxed); }
  std::size_t entries() const noexcept { return entries_.load(std::memory_order_relaxed); }

  // What a route counts: its hits, its misses and its 304s, under the label
  // route="<name>".
  struct RouteCounts {
    metrics::Counter& hits;
    metrics::Counter& misses;
    metrics::Counter& notModified;
  };
  RouteCounts countsFor(std::string_view name);

 private:
  struct Slot {
    std::shared_ptr<const KeptReply> reply;
    std::size_t size = 0;
    // The shard's clock when the reply was last used, for eviction.
    mutable std::atomic<std::uint64_t> lastUse{0};
  };
  struct KeyHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view key) const noexcept { return std::hash<std::string_view>{}(key); }
  };
  struct Shard {
    mutable base::SharedMutex mutex;
    std::unordered_map<std::string, Slot, KeyHash, std::equal_to<>> slots TALLY_GUARDED_BY(mutex);
    std::size_t bytes TALLY_GUARDED_BY(mutex) = 0;
    // Moves at each reply kept: "recent" counts in replies kept since.
    std::atomic<std::uint64_t> clock{0};
  };

  Shard& shardOf(std::string_view key) const noexcept;
  void evictPast(Shard& shard, std::size_t share) TALLY_REQUIRES(shard.mutex);

  const std::size_t maxBytes_;
  metrics::Registry& registry_;
  metrics::Counter& evictions_;
  mutable std::array<Shard, kShards> shards_;
  std::atomic<std::size_t> bytes_{0};
  std::atomic<std::size_t> entries_{0};
};

// Who a reply depends on, besides the route and its query string.
enum class Audience {
  anyone,    // the reply never looks at the caller
  byRole,    // signed in or not, and the caller's role
  byPerson,  // the caller's own (their id, and their role)
};

// How a read route's replies are kept.
struct CachePolicy {
  std::string name;  // for the metrics' route label: the route's path
  // Read before the handler runs; a reply kept at another version is stale.
  std::function<ReadVersion()> version;
  // The part of the key that names the caller (see Audience), read after the
  // session step; empty for a route whose replies are everyone's.
  std::function<std::string(const Context&)> caller;
  // Whether every 200 carries its ETag, or only one asked with If-None-Match
  // (the core routes, whose 200s keep their headers exactly).
  bool tagAlways = false;
};

// The step of a read route that answers from `cache`: a request whose reply
// is kept at the current version gets it again, status, headers and bytes;
// any other runs `handler`, and its reply is kept when it is a 200 that sets
// no cookie and is not streamed. The key is the route's name, the raw query
// string and the policy's caller part. Nothing is kept when `handler` throws
// (an attempt in place that gave up stores nothing).
//
// Entity tags, for a reply that could be kept (whether the cache is on or
// not): with If-None-Match, the 200 carries "ETag", and when the header names
// it (weakly compared) or is "*" the answer is 304 with the ETag and no body.
// Without it, the ETag is added only when the policy says `tagAlways`.
// Goes inside the session step, so that a hit is only given to a request
// the step let through. `cache` must outlive the handler.
Handler cachedReply(ReadCache& cache, CachePolicy policy, Handler handler);

}  // namespace tally::web
