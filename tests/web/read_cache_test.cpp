// The read cache's step on a handler of its own: what it keeps, when a kept
// reply is given again, the bound, whose replies never cross, and the entity
// tags.

#include "web/read_cache.hpp"

#include "web/files/fixed_document.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace tally::web {
namespace {

using Headers = std::vector<std::pair<std::string, std::string>>;

// A read handler that counts its runs and answers what it is told to.
struct FakeRead {
  int runs = 0;
  int status = 200;
  std::string body = R"({"tasks":[]})";
  Headers headers{{"Content-Type", "application/json; charset=utf-8"}};
  bool throws = false;  // as an attempt in place that gives up

  void operator()(Context& c) {
    // Counted before the throw, so an attempt that gives up is a run as well.
    ++runs;
    if (throws) throw 7;
    for (const auto& header : headers) c.response.headers.push_back(header);
    c.status(status);
    c.write(std::string_view(body));
  }
};

// Says who is asking, for one request. serve() keeps it on the context before the step runs,
// because the policy's caller function dereferences it without a check.
struct Caller {
  std::string who;
};

class ReadCacheTest : public ::testing::Test {
 protected:
  explicit ReadCacheTest(std::size_t bytes = ReadCache::kDefaultBytes) : cache_(bytes, registry_) {}

  // The step over `read`, with the version of version_ and the caller part of
  // what the request's Caller says.
  Handler step(FakeRead& read, bool tagAlways = false, std::string name = "/getTasks") {
    // The handler refers to `read` and to the fixture, and copies neither. A test can therefore
    // change the body or the version between two calls, but the FakeRead has to outlive the
    // handler.
    return cachedReply(cache_,
                       CachePolicy{.name = std::move(name),
                                   .version = [this] { return version_; },
                                   .caller = [](const Context& c) { return c.kept<Caller>()->who; },
                                   .tagAlways = tagAlways},
                       [&read](Context& c) { read(c); });
  }

  http::Response serve(const Handler& handler, const Headers& headers = {}, std::string who = "1:user",
                       std::string_view query = "") {
    http::Request request;
    request.method = "GET";
    request.path = request.target = "/getTasks";
    request.query = query;
    for (const auto& [name, value] : headers) request.headers.push_back({name, value});
    // The outer handler stands in for whatever identifies the caller, then calls the step directly
    // on the same context.
    const HandlerChain chain{[&handler, &who](Context& c) {
      c.keep(Caller{who});
      handler(c);
    }};
    Context context(request, chain);
    context.next();
    return context.response;
  }

  // Reads a counter from the registry's rendered text, for the route "/getTasks" only. A line that
  // is not there counts as 0; stoull stops at the end of the number, so the text behind it does no
  // harm.
  std::uint64_t counted(const char* name) {
    const std::string text = registry_.render();
    const std::string line = std::string(name) + "{route=\"/getTasks\"} ";
    const std::size_t at = text.find(line);
    return at == std::string::npos ? 0 : std::stoull(text.substr(at + line.size()));
  }

  // Declared before the cache, which takes it in its constructor and is destroyed first.
  metrics::Registry registry_;
  ReadCache cache_;
  ReadVersion version_ = 1;
};

TEST_F(ReadCacheTest, ARepeatedReadIsAnsweredWithTheSameReplyUntilItsVersionMoves) {
  FakeRead read;
  const Handler handler = step(read);
  const http::Response first = serve(handler);
  const http::Response second = serve(handler);
  EXPECT_EQ(read.runs, 1);
  EXPECT_EQ(second.status, first.status);
  EXPECT_EQ(second.headers, first.headers);
  EXPECT_EQ(second.body, first.body);
  EXPECT_EQ(first.header("ETag"), "") << "no tag unasked on a core route";

  // The body changes together with the version, so an old reply given again would be noticed.
  read.body = R"({"tasks":[{"id":1}]})";
  ++version_;
  EXPECT_EQ(serve(handler).body, read.body);
  EXPECT_EQ(read.runs, 2);
  EXPECT_EQ(serve(handler).body, read.body);
  EXPECT_EQ(read.runs, 2);
  // Four reads in all: miss, hit, then miss and hit again after the version moved.
  EXPECT_EQ(counted("tally_read_cache_hits_total"), 2u);
  EXPECT_EQ(counted("tally_read_cache_misses_total"), 2u);
  // The reply for the new version took the place of the old one; it was not kept beside it.
  EXPECT_EQ(cache_.entries(), 1u);
}

TEST_F(ReadCacheTest, OnlyAWhole200WithoutACookieIsKept) {
  struct Case {
    const char* what;
    int status;
    Headers headers;
    bool throws;
  };
  const std::vector<Case> cases = {
      {"a 500", 500, {}, false},
      {"a 401", 401, {}, false},
      {"a 304", 304, {}, false},
      {"a reply that sets a cookie", 200, {{"Set-Cookie", "session=x"}}, false},
      {"an attempt that gave up", 200, {}, true},
  };
  for (const Case& c : cases) {
    FakeRead read;
    read.status = c.status;
    read.headers = c.headers;
    read.throws = c.throws;
    // Each case gets a name of its own, which keeps the cases apart in the shared cache.
    const Handler handler = step(read, false, c.what);
    // Served twice: had the first reply been kept, the second call would not run the handler and
    // the count would stay at 1.
    for (int i = 0; i < 2; ++i) {
      try {
        serve(handler);
      } catch (int) {
      }
    }
    EXPECT_EQ(read.runs, 2) << c.what;
  }
  EXPECT_EQ(cache_.entries(), 0u);
}

TEST_F(ReadCacheTest, RepliesNeverCrossCallersOrQueries) {
  FakeRead read;
  const Handler handler = step(read);
  // The version stays at 1 throughout and the body changes before each first read, so a reply
  // crossing over would bring an earlier text. "1:user" and "1:admin" differ only in the part
  // after the colon and still must not share.
  read.body = "for 1";
  EXPECT_EQ(serve(handler, {}, "1:user").body, "for 1");
  read.body = "for 2";
  EXPECT_EQ(serve(handler, {}, "2:user").body, "for 2");
  read.body = "for 1 as admin";
  EXPECT_EQ(serve(handler, {}, "1:admin").body, "for 1 as admin");
  read.body = "no one";
  EXPECT_EQ(serve(handler, {}, "-").body, "no one");
  read.body = "a query";
  EXPECT_EQ(serve(handler, {}, "-", "limit=5").body, "a query");
  EXPECT_EQ(read.runs, 5);
  // The handler would now answer "a query" to everyone, so these older texts can come only from
  // the cache.
  EXPECT_EQ(serve(handler, {}, "1:user").body, "for 1");
  EXPECT_EQ(serve(handler, {}, "2:user").body, "for 2");
  EXPECT_EQ(serve(handler, {}, "1:admin").body, "for 1 as admin");
  EXPECT_EQ(serve(handler, {}, "-").body, "no one");
  EXPECT_EQ(serve(handler, {}, "-", "limit=5").body, "a query");
  EXPECT_EQ(read.runs, 5);
}

TEST_F(ReadCacheTest, EntityTagsAndNotModified) {
  FakeRead read;
  const std::string tag = entityTagOf(read.body);
  struct Case {
    const char* what;
    bool tagAlways;
    Headers headers;
    int status;
    bool tagged;
  };
  // An untagged route shows its ETag only when the request carries If-None-Match, even if the tag
  // does not match. A match may stand anywhere in the list and may carry the weak prefix W/; "*"
  // matches any tag.
  const std::vector<Case> cases = {
      {"core route, not asked", false, {}, 200, false},
      {"core route, another tag", false, {{"If-None-Match", "\"other\""}}, 200, true},
      {"core route, its tag", false, {{"If-None-Match", tag}}, 304, true},
      {"core route, weakly its tag", false, {{"If-None-Match", "\"x\", W/" + tag}}, 304, true},
      {"core route, any", false, {{"If-None-Match", "*"}}, 304, true},
      {"tagged route, not asked", true, {}, 200, true},
      {"tagged route, its tag", true, {{"If-None-Match", tag}}, 304, true},
  };
  for (const Case& c : cases) {
    // Fresh, kept, and with the cache off: one answer.
    ReadCache off(0, registry_);
    const Handler kept = step(read, c.tagAlways, c.what);
    const Handler fresh = cachedReply(
        off,
        CachePolicy{
            .name = c.what, .version = [] { return ReadVersion{1}; }, .caller = {}, .tagAlways = c.tagAlways},
        [&read](Context& cx) { read(cx); });
    // Fills the cache with a request that has no If-None-Match. The conditional request that
    // follows must be answered from that kept reply.
    serve(kept);
    for (const Handler* handler : {&kept, &fresh}) {
      const int runs = read.runs;
      const http::Response answer = serve(*handler, c.headers);
      // The kept handler must not run again, while the one over the cache of zero bytes runs each
      // time.
      EXPECT_EQ(read.runs, runs + (handler == &fresh ? 1 : 0)) << c.what;
      EXPECT_EQ(answer.status, c.status) << c.what;
      EXPECT_EQ(answer.header("ETag"), c.tagged ? tag : "") << c.what;
      // A 304 loses its body and Content-Type but still carries the ETag checked above.
      if (c.status == 304) {
        EXPECT_EQ(answer.body, "") << c.what;
        EXPECT_EQ(answer.header("Content-Type"), "") << c.what;
      } else {
        EXPECT_EQ(answer.body, read.body) << c.what;
        EXPECT_EQ(answer.header("Content-Type"), "application/json; charset=utf-8") << c.what;
      }
    }
  }
}

TEST_F(ReadCacheTest, AsksTheVersionBeforeTheHandlerRuns) {
  // A write that lands while the handler reads moves the version after it
  // was taken: the reply is kept under the older one and the next read misses.
  FakeRead read;
  const Handler handler = cachedReply(
      cache_, CachePolicy{.name = "/getTasks", .version = [this] { return version_; }, .caller = {}},
      [&](Context& c) {
        read(c);
        ++version_;
      });
  // The first call takes version 1 and leaves it at 2. The second asks for version 2, does not
  // find the reply kept under 1 and runs the handler again.
  serve(handler);
  serve(handler);
  EXPECT_EQ(read.runs, 2);
}

class SmallReadCacheTest : public ReadCacheTest {
 protected:
  // A share of 8 KiB per shard: replies of 512 bytes at most are kept.
  SmallReadCacheTest() : ReadCacheTest(ReadCache::kShards * 8192) {}
};

TEST_F(SmallReadCacheTest, StaysWithinItsBytesDroppingTheLeastRecentlyUsed) {
  FakeRead read;
  read.body = std::string(40, 'x');
  const Handler handler = step(read);
  // The same query throughout is one shard's; others come and go.
  std::vector<std::string> queries;
  // With "hot" that makes 2001 different queries, so fewer than 2001 entries at the end proves
  // that some were dropped.
  for (int i = 0; i < 2000; ++i) queries.push_back("page=" + std::to_string(i));
  serve(handler, {}, "-", "hot");
  for (const std::string& query : queries) {
    serve(handler, {}, "-", query);
    // Reading "hot" after each new query keeps it the most recently used of its shard, so others
    // are dropped before it.
    serve(handler, {}, "-", "hot");
  }
  const int runs = read.runs;
  serve(handler, {}, "-", "hot");
  EXPECT_EQ(read.runs, runs) << "the reply used all along was dropped";
  EXPECT_LE(cache_.bytes(), ReadCache::kShards * 8192);
  EXPECT_LT(cache_.entries(), 2001u);
  EXPECT_GT(cache_.entries(), 0u);
  // Both checks are needed: the first shows that the counter is rendered at all, the second that
  // it is not zero. The second alone would also pass if the line were missing.
  EXPECT_NE(registry_.render().find("tally_read_cache_evictions_total "), std::string::npos);
  EXPECT_EQ(registry_.render().find("tally_read_cache_evictions_total 0\n"), std::string::npos);

  // 600 bytes are over the limit of 8192 / 16 = 512, so both reads have to run the handler.
  read.body = std::string(600, 'y');
  const int before = read.runs;
  serve(handler, {}, "-", "large");
  serve(handler, {}, "-", "large");
  EXPECT_EQ(read.runs, before + 2) << "a reply past a sixteenth of its share was kept";
}

TEST(ReadCacheRace, ManyThreadsReadingAndKeepingSeeOnlyTheirOwnReplies) {
  metrics::Registry registry;
  ReadCache cache(ReadCache::kShards * 4096, registry);
  std::atomic<ReadVersion> version{1};
  const Handler handler =
      cachedReply(cache,
                  CachePolicy{.name = "/getTasks",
                              .version = [&version] { return version.load(); },
                              .caller = [](const Context& c) { return std::string(c.request.query); },
                              .tagAlways = false},
                  [](Context& c) {
                    c.status(200);
                    c.write(std::string_view("reply of " + std::string(c.request.query)));
                  });
  std::vector<std::thread> threads;
  std::atomic<int> wrong{0};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 2000; ++i) {
        // The threads walk through the same 97 queries, 7 apart, so they meet on the same keys:
        // thread 0 at step 7 and thread 1 at step 0 both ask for "who=7".
        const std::string query = "who=" + std::to_string((t * 7 + i) % 97);
        // Each thread moves the version 20 times in its 2000 steps, so kept replies go stale while
        // other threads are reading them.
        if (i % 100 == 0) version.fetch_add(1);
        http::Request request;
        request.method = "GET";
        request.path = request.target = "/getTasks";
        request.query = query;
        const HandlerChain chain{handler};
        Context context(request, chain);
        context.next();
        if (context.response.body != "reply of " + query) wrong.fetch_add(1);
      }
    });
  }
  // All threads are joined before the totals are read, so no reply is still being kept while the
  // byte bound is checked.
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_LE(cache.bytes(), ReadCache::kShards * 4096);
}

}  // namespace
}  // namespace tally::web
