/*
 * Answers read routes from replies kept in memory while the version they were made at is still
 * current. The step built by cachedReply forms a key, reads the version and asks the cache for a
 * match: a hit is replayed onto the Context, a miss runs the wrapped handler and hands a copy of
 * its reply to the cache. On either path the reply may then get an entity tag or shrink to a 304.
 * A shard's map and byte count change under its writer lock, and the atomic totals follow them for
 * the gauges.
 */
#include "web/read_cache.hpp"

#include "web/files/fixed_document.hpp"

#include <limits>

namespace tally::web {

namespace {

// What a kept reply costs besides its bytes: the map's node, the record, the
// shared pointer's block.
constexpr std::size_t kSlotOverhead = 160;

std::size_t sizeOf(std::string_view key, const KeptReply& reply) noexcept {
  std::size_t size = kSlotOverhead + key.size() + reply.body.size() + reply.tag.size();
  for (const auto& [name, value] : reply.headers) size += name.size() + value.size();
  return size;
}

// A reply the same for the next request at the same version: a whole 200,
// which starts no session, that the peer is still there for.
bool keepable(const Context& c) {
  const http::Response& response = c.response;
  return response.status == 200 && response.stream == nullptr && response.header("Set-Cookie").empty() &&
         !c.replyDropped();
}

bool wantsTag(const Context& c, const CachePolicy& policy) {
  return policy.tagAlways || c.request.hasHeader("If-None-Match");
}

// Gives a keepable reply its entity tag when it is wanted, and answers 304
// in its place when If-None-Match names the tag: no body, and none of the
// headers the handler set (from `handlerHeaders` on) but the tag.
void applyTag(Context& c, const CachePolicy& policy, std::string_view tag, std::size_t handlerHeaders,
              const ReadCache::RouteCounts& counts) {
  if (!wantsTag(c, policy)) return;
  if (c.request.hasHeader("If-None-Match") && namesEntityTag(c.request.header("If-None-Match"), tag)) {
    http::Response& response = c.response;
    response.status = 304;
    // Headers set before the handler ran stay: with 3 on the response beforehand and 2 from the
    // handler, only indexes 3 and 4 go. The tag is set after this, or it would be erased too.
    response.headers.erase(response.headers.begin() + static_cast<std::ptrdiff_t>(handlerHeaders),
                           response.headers.end());
    response.body.clear();
    counts.notModified.add();
  }
  c.response.setHeader("ETag", std::string(tag));
}

// Puts a kept reply on the Context as its handler would.
void replay(Context& c, const KeptReply& kept) {
  c.status(kept.status);
  // Appending keeps repeated names and puts these headers after the ones already there, which is
  // where applyTag expects them when it erases for a 304.
  for (const auto& header : kept.headers) c.response.headers.push_back(header);
  if (kept.body.empty()) {
    c.writeHeaderNow();
  } else {
    c.write(std::string_view(kept.body));
  }
}

std::string keyOf(const CachePolicy& policy, const Context& c) {
  // The parts are joined by line breaks: name "/getTasks", query "page=2" and caller "7" give
  // "/getTasks\npage=2\n7".
  std::string key = policy.name;
  key += '\n';
  key += c.request.query;
  if (policy.caller) {
    key += '\n';
    key += policy.caller(c);
  }
  return key;
}

}  // namespace

ReadCache::ReadCache(std::size_t maxBytes, metrics::Registry& registry)
    : maxBytes_(maxBytes),
      registry_(registry),
      evictions_(registry.counter("tally_read_cache_evictions_total",
                                  "Kept read replies dropped to stay within TALLY_READ_CACHE_BYTES.")) {
  registry.gaugeFunction("tally_read_cache_bytes", "Bytes of the read replies kept.",
                         [this] { return static_cast<double>(bytes()); });
  registry.gaugeFunction("tally_read_cache_entries", "Read replies kept.",
                         [this] { return static_cast<double>(entries()); });
}

ReadCache::RouteCounts ReadCache::countsFor(std::string_view name) {
  const metrics::Labels labels{{"route", std::string(name)}};
  return RouteCounts{
      .hits = registry_.counter("tally_read_cache_hits_total", "Reads answered from a kept reply.", labels),
      .misses = registry_.counter("tally_read_cache_misses_total",
                                  "Reads of a cached route whose reply was made afresh.", labels),
      .notModified = registry_.counter("tally_read_cache_not_modified_total",
                                       "Reads of a cached route answered 304 to If-None-Match.", labels)};
}

ReadCache::Shard& ReadCache::shardOf(std::string_view key) const noexcept {
  return shards_[KeyHash{}(key) % kShards];
}

bool ReadCache::use(std::string_view key, ReadVersion version,
                    const std::function<void(const KeptReply&)>& reader) const {
  if (!enabled()) return false;
  Shard& shard = shardOf(key);
  const base::SharedLock lock(shard.mutex);
  const auto found = shard.slots.find(key);
  // Any other version is a miss, older or newer. The stale slot stays until a later reply replaces
  // it or eviction takes it, since a shared lock allows no erase.
  if (found == shard.slots.end() || found->second.reply->version != version) return false;
  // Written only when it moves, so that hits on one reply share its line.
  const std::uint64_t now = shard.clock.load(std::memory_order_relaxed);
  if (found->second.lastUse.load(std::memory_order_relaxed) != now) {
    found->second.lastUse.store(now, std::memory_order_relaxed);
  }
  reader(*found->second.reply);
  return true;
}

void ReadCache::keep(std::string key, std::shared_ptr<const KeptReply> reply) {
  if (!enabled()) return;
  // With the default 8 MiB a shard's share is 524288 bytes and the largest reply kept is 32768,
  // overhead included. Below 40960 bytes in all, the limit falls under kSlotOverhead and nothing
  // fits.
  const std::size_t share = maxBytes_ / kShards;
  const std::size_t size = sizeOf(key, *reply);
  if (size > share / 16) return;
  Shard& shard = shardOf(key);
  const base::WriterLock lock(shard.mutex);
  const auto [found, added] = shard.slots.try_emplace(std::move(key));
  Slot& slot = found->second;
  if (!added) {
    // A slower miss that read earlier rows gives way to what is kept.
    if (slot.reply->version >= reply->version) return;
    // A replacement takes the old size off before the new one is added below, and leaves the entry
    // count alone.
    shard.bytes -= slot.size;
    bytes_.fetch_sub(slot.size, std::memory_order_relaxed);
  } else {
    entries_.fetch_add(1, std::memory_order_relaxed);
  }
  slot.reply = std::move(reply);
  slot.size = size;
  // fetch_add returns the old clock, so the 1 is added again: from 41, both clock and slot end at
  // 42. That makes this slot strictly the newest in its shard, so evictPast, called next, drops
  // others before it.
  slot.lastUse.store(shard.clock.fetch_add(1, std::memory_order_relaxed) + 1, std::memory_order_relaxed);
  shard.bytes += size;
  bytes_.fetch_add(size, std::memory_order_relaxed);
  evictPast(shard, share);
}

// Scans the whole shard for the smallest lastUse at each eviction. The caller's writer lock keeps
// hits from moving those values meanwhile. Replies used between the same two keeps have equal
// values, and the first one met in map order goes.
void ReadCache::evictPast(Shard& shard, std::size_t share) {
  while (shard.bytes > share && !shard.slots.empty()) {
    auto oldest = shard.slots.begin();
    std::uint64_t oldestUse = std::numeric_limits<std::uint64_t>::max();
    for (auto it = shard.slots.begin(); it != shard.slots.end(); ++it) {
      const std::uint64_t use = it->second.lastUse.load(std::memory_order_relaxed);
      if (use < oldestUse) {
        oldest = it;
        oldestUse = use;
      }
    }
    shard.bytes -= oldest->second.size;
    bytes_.fetch_sub(oldest->second.size, std::memory_order_relaxed);
    entries_.fetch_sub(1, std::memory_order_relaxed);
    shard.slots.erase(oldest);
    evictions_.add();
  }
}

Handler cachedReply(ReadCache& cache, CachePolicy policy, Handler handler) {
  // Looked up once per route, and before the policy is moved into the lambda, because it needs the
  // name.
  const ReadCache::RouteCounts counts = cache.countsFor(policy.name);
  return [&cache, policy = std::move(policy), counts, handler = std::move(handler)](Context& c) {
    const std::size_t handlerHeaders = c.response.headers.size();
    std::string key;
    ReadVersion version = 0;
    if (cache.enabled()) {
      key = keyOf(policy, c);
      // The version must be read before the handler reads its rows. If it is 7 here and a write
      // moves it to 8 during the handler, the reply is kept as 7 and the next request misses; read
      // afterwards, old rows could pass as version 8.
      version = policy.version();
      const bool hit = cache.use(key, version, [&](const KeptReply& kept) {
        replay(c, kept);
        applyTag(c, policy, kept.tag, handlerHeaders, counts);
      });
      if (hit) {
        counts.hits.add();
        return;
      }
      counts.misses.add();
    }
    handler(c);
    // With the cache off, the copy and the tag are still made for a request that wants a tag, and
    // skipped for the others.
    if (!keepable(c) || (!cache.enabled() && !wantsTag(c, policy))) return;
    const http::Response& made = c.response;
    // Copied before applyTag, which may empty the response for a 304: what is kept is the full
    // 200, without the ETag header, so a later request can get either answer.
    auto kept = std::make_shared<const KeptReply>(KeptReply{
        .version = version,
        .status = made.status,
        .headers = {made.headers.begin() + static_cast<std::ptrdiff_t>(handlerHeaders), made.headers.end()},
        .body = made.body,
        .tag = entityTagOf(made.body)});
    applyTag(c, policy, kept->tag, handlerHeaders, counts);
    if (cache.enabled()) cache.keep(std::move(key), std::move(kept));
  };
}

}  // namespace tally::web
