// The cached read routes of the route table against a real file: a write
// through a route makes the reads that depend on what it wrote miss, and
// leaves the others hits; whatever the cache answers is what the same route
// answers without a cache.

#include "api/common/settings.hpp"
#include "api/ops/health.hpp"
#include "routes/route_table.hpp"
#include "support/manage_fixture.hpp"
#include "web/router.hpp"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace tally::testing {
namespace {

// One GET of the comparison in readAll. When signedIn is false the request goes out with no
// headers at all, whoever readAll was called for, so an admin pass and a member pass send the same
// request for that path.
struct Read {
  const char* path;
  bool signedIn;
};

// The write test checks each path here after each of its cases, so a path added to this list must
// also be named in the missing set of every case whose write affects it.
const std::vector<Read> kReads = {
    {"/getTasks", false},
    {"/getActivities", true},
    {"/getUsers", true},
    {"/getPeople", true},
    {"/getRewards", true},
    {"/getBalance", true},
    {"/getApprovalActivities", true},
};

// The route table on the fixture's file, with a cache or without.
struct Table {
  // Members are initialised in the order they are declared, not in the order written here, so
  // services must stay declared below the limiter, registry and other members it is built from.
  Table(store::Database& db, auth::Sessions& sessions, web::ReadCache* cache)
      : services{.db = db,
                 .sessions = sessions,
                 .limiter = limiter,
                 .passwords = passwords,
                 .devices = devices,
                 .cookies = {},
                 .health = health,
                 .metricsAccess = metricsAccess,
                 .registry = registry,
                 .historyStreams = historyStreams,
                 .newPasswords = auth::cheapestCostForTesting(),
                 .readCache = cache} {
    routes::addApiRoutes(router, services);
  }

  // Runs one request in process, with no socket: the router finds the route, the context runs its
  // chain, and the response is read back once next() returns.
  http::Response call(const std::string& method, const std::string& path, const std::string& body,
                      const std::vector<http::Header>& headers) {
    http::Request request;
    request.method = method;
    // The path is used whole as the target and no query is split off, so paths passed in should
    // carry none.
    request.target = request.path = path;
    request.headers = headers;
    request.headers.push_back({"Content-Type", "application/json"});
    request.body = body;
    request.peerAddress = request.clientAddress = "127.0.0.1";
    const web::Match match = router.find(request.method, request.path, request.query);
    EXPECT_NE(match.route, nullptr) << path;
    web::Context c(request, match.route->chain);
    c.setRoute(match.route);
    c.next();
    return c.response;
  }

  auth::LoginLimiter limiter;
  auth::PasswordVerifier passwords;
  auth::LoginDevices devices;
  api::HealthCheck health{[] {}, [](std::string_view) {}};
  api::MetricsAccess metricsAccess = api::MetricsAccess::parse("off");
  metrics::Registry registry;
  web::Turns historyStreams{1};
  routes::Services services;
  web::Router router{{}};
};

// Both tables share one database and one set of sessions, so a write through cached_ is also what
// plain_ reads; only the cache differs. Each cache has its own registry, which keeps the reads
// through plain_ out of the counts misses() takes.
class CachedReadsTest : public ManageTest {
 protected:
  void SetUp() override {
    ManageTest::SetUp();
    admin_ = sessionOf(1, "tester", "admin");
    member_ = sessionOf(2, "robin", "member");
  }

  // Takes the counter from the rendered metrics text. The searched prefix ends with the space
  // before the number, so a line ending in "} 3" gives 3; a route with no such line yet counts as
  // 0.
  std::uint64_t misses(const std::string& path) {
    const std::string text = cacheRegistry_.render();
    const std::string line = "tally_read_cache_misses_total{route=\"" + path + "\"} ";
    const std::size_t at = text.find(line);
    return at == std::string::npos ? 0 : std::stoull(text.substr(at + line.size()));
  }

  // Each read through the cache, compared with the same read without it.
  void readAll(const std::vector<http::Header>& as) {
    for (const Read& read : kReads) {
      const std::vector<http::Header> headers = read.signedIn ? as : std::vector<http::Header>{};
      const http::Response kept = cached_.call("GET", read.path, "", headers);
      const http::Response fresh = plain_.call("GET", read.path, "", headers);
      EXPECT_EQ(kept.status, fresh.status) << read.path;
      EXPECT_EQ(kept.headers, fresh.headers) << read.path;
      EXPECT_EQ(kept.body, fresh.body) << read.path;
    }
  }

  std::vector<http::Header> admin_;
  std::vector<http::Header> member_;
  metrics::Registry cacheRegistry_;
  // Must stay between cacheRegistry_, which it is built on, and cached_, which is given its
  // address.
  web::ReadCache cache_{web::ReadCache::kDefaultBytes, cacheRegistry_};
  Table cached_{db_, sessions_, &cache_};
  // Off: every reply made afresh, with the same entity tags.
  metrics::Registry offRegistry_;
  web::ReadCache off_{0, offRegistry_};
  Table plain_{db_, sessions_, &off_};
};

TEST_F(CachedReadsTest, AWriteMakesMissExactlyTheReadsOfWhatItWrote) {
  struct Case {
    const char* what;
    const char* path;
    const char* body;
    std::set<std::string> missing;
  };
  const std::vector<Case> cases = {
      {"a completion",
       "/completeTask",
       R"({"uid":2,"tid":1,"time":"2026-12-02T08:00:00.000Z","pointsGained":5})",
       {"/getBalance"}},
      {"a task added", "/addTask", R"({"name":"Laundry","points":2})", {"/getTasks", "/getActivities"}},
      {"an activity retired", "/retireTask", R"({"tid":2,"retired":1})", {"/getActivities"}},
      {"a reward added", "/addReward", R"({"name":"Film","cost":20})", {"/getRewards"}},
      {"an approval marked",
       "/setActivityApproval",
       R"({"tid":1,"needsApproval":1})",
       {"/getApprovalActivities"}},
      {"a person renamed", "/renamePerson", R"({"uid":2,"name":"Rob"})", {"/getUsers", "/getPeople"}},
  };
  // The cases run in order on one file, so each write meets what the earlier ones left behind.
  for (const Case& c : cases) {
    // Fills the cache first; otherwise a route's first read would count as a miss whatever was
    // written.
    readAll(admin_);
    readAll(member_);
    std::map<std::string, std::uint64_t> before;
    for (const Read& read : kReads) before[read.path] = misses(read.path);
    EXPECT_EQ(cached_.call("POST", c.path, c.body, admin_).status, 200) << c.what;
    readAll(admin_);
    for (const Read& read : kReads) {
      const bool missed = misses(read.path) > before[read.path];
      // Fails both ways: on a listed read that still hits and on an unlisted one that misses.
      // Retiring an activity, for instance, must raise the count of /getActivities but leave that
      // of /getTasks alone.
      EXPECT_EQ(missed, c.missing.contains(read.path)) << c.what << ": " << read.path;
    }
  }
}

TEST_F(CachedReadsTest, RepliesOfOnePersonOrRoleAreNeverAnotherOnes) {
  // Signed in or not, member or admin, one person or another: each their own.
  readAll(admin_);
  // Each pass runs with the replies of the earlier ones already cached. The third person is an
  // admin like the first, so a reply kept by role alone would show wherever their answers differ,
  // and the last two passes return to callers seen before.
  readAll(member_);
  readAll({});
  readAll(sessionOf(3, "sam", "admin"));
  readAll(admin_);
  readAll({});
}

TEST_F(CachedReadsTest, AnotherConnectionsWriteIsSeenAtTheNextBatch) {
  readAll(admin_);
  {
    store::Connection other(file().string(), store::kBusyTimeoutMs);
    // Plain SQL on a separate connection, so no route of the table takes part in this write.
    other.exec("INSERT INTO activities (name, points) VALUES ('Windows', 4);");
  }
  // The server's pass over its ready connections, after the pause of its looks.
  std::this_thread::sleep_for(2 * store::TableChanges::kLookEvery);
  db_.pool().changes().lookAtBatch();
  // Looks for the new name itself, since two equally stale replies would still agree with each
  // other in readAll.
  EXPECT_NE(cached_.call("GET", "/getTasks", "", {}).body.find("Windows"), std::string::npos);
  readAll(admin_);
}

}  // namespace
}  // namespace tally::testing
