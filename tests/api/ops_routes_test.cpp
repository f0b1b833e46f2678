// The health check's outcomes and log lines, and who may read the metrics.

#include "api/ops/health.hpp"
#include "api/ops/metrics_route.hpp"

#include "support/api_call.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace tally::api {
namespace {

// A scripted probe stands in for the database read: it throws where the script says false, and the
// second callback collects what would go to the log. Success is the silent starting state, so a
// first failure is logged but a first success is not. In "fails and comes back", six checks give
// two lines: one at the second check and one at the fifth.
TEST(HealthCheck, TellsTheLogOnlyWhenTheOutcomeChanges) {
  struct Case {
    const char* name;
    std::vector<bool> probes;  // each check: works?
    std::vector<std::string> lines;
  };
  const std::string failed = "health: database read failed: disk on fire\n";
  const std::string again = "health: database read works again\n";
  for (const Case& c : {
           Case{"working from the start", {true, true, true}, {}},
           Case{"failing from the start", {false, false}, {failed}},
           Case{"fails and comes back", {true, false, false, false, true, true}, {failed, again}},
           Case{"flaps", {false, true, false, true}, {failed, again, failed, again}},
       }) {
    SCOPED_TRACE(c.name);
    std::size_t next = 0;
    std::vector<std::string> lines;
    HealthCheck check(
        [&] {
          // Each call uses up one entry, so check() has to probe exactly once per call. With at(),
          // a surplus probe throws instead of reading past the end of the vector.
          if (!c.probes.at(next++)) throw std::runtime_error("disk on fire");
        },
        [&](std::string_view line) { lines.emplace_back(line); });
    // The return value follows the present probe even when nothing is logged, so repeated failures
    // still answer false.
    for (const bool works : c.probes) EXPECT_EQ(check.check(), works);
    EXPECT_EQ(lines, c.lines);
  }
}

TEST(HealthCheck, AnswersWithAStatusAndKeepsTheReasonForTheLog) {
  for (const bool works : {true, false}) {
    HealthCheck check(
        [&] {
          // The message holds the word "activities" so that the search of the body below has
          // something to find if the reason leaks.
          if (!works) throw std::runtime_error("no such table: activities");
        },
        [](std::string_view) {});
    // callApi needs a database to pass on; the handler ignores it and answers from the check
    // alone.
    store::Database unused;
    const testing::Answer a =
        testing::callApi([&](web::Context& c, store::Database&) { getHealth(c, check); }, unused, "GET");
    EXPECT_EQ(a.status, works ? 200 : 503);
    EXPECT_EQ(a.contentType, "application/json; charset=utf-8");
    EXPECT_NE(a.body.find(works ? R"("status": "ok")" : R"("status": "failing")"), std::string::npos)
        << a.body;
    EXPECT_EQ(a.body.find("activities"), std::string::npos) << "the reason reaches the caller";
  }
}

TEST(MetricsAccess, ParsesOffLoopbackAndRangesAndRefusesTheRest) {
  struct Case {
    const char* setting;
    // This list also gives the expected enabled(): an empty one means that the setting turns the
    // route off.
    std::vector<const char*> allowed;
    std::vector<const char*> refused;
  };
  for (const Case& c : {
           Case{"", {}, {"127.0.0.1", "::1"}},
           Case{"off", {}, {"127.0.0.1"}},
           Case{" No ", {}, {"127.0.0.1"}},
           Case{"loopback",
                {"127.0.0.1", "127.9.9.9", "::1", "::ffff:127.0.0.1"},
                {"10.0.0.1", "::2", "", "x"}},
           Case{"LOOPBACK, 10.0.0.0/8", {"127.0.0.1", "10.200.0.1"}, {"11.0.0.1", "192.168.0.1"}},
           Case{"192.168.1.7, 2001:db8::/32", {"192.168.1.7", "2001:db8:1::5"}, {"192.168.1.8", "127.0.0.1"}},
       }) {
    SCOPED_TRACE(c.setting);
    const MetricsAccess access = MetricsAccess::parse(c.setting);
    EXPECT_EQ(access.enabled(), !c.allowed.empty());
    for (const char* a : c.allowed) EXPECT_TRUE(access.allows(a)) << a;
    for (const char* r : c.refused) EXPECT_FALSE(access.allows(r)) << r;
  }
  // A comma must be followed by another entry, an IPv4 prefix ends at 32 bits, host names are not
  // looked up, and a space does not separate entries.
  for (const char* bad : {"on", "loopback,", ",", "10.0.0.0/33", "localhost", "10.0.0.1 10.0.0.2"}) {
    EXPECT_THROW(MetricsAccess::parse(bad), std::invalid_argument) << bad;
  }
}

TEST(MetricsAccess, OffLooksLikeNoRouteAndAStrangerGetsAnEmpty403) {
  metrics::Registry registry;
  registry.counter("t_total", "t").add(2);
  store::Database unused;
  struct Case {
    const char* setting;
    int status;
  };
  for (const Case& c : {Case{"off", 404}, Case{"10.0.0.0/8", 403}, Case{"loopback", 200}}) {
    SCOPED_TRACE(c.setting);
    const MetricsAccess access = MetricsAccess::parse(c.setting);
    const testing::Answer a = testing::callApi(
        [&](web::Context& ctx, store::Database&) {
          // The address has to be set before getMetrics runs, because access is decided from it.
          ctx.request.clientAddress = "127.0.0.1";
          getMetrics(ctx, access, registry);
        },
        unused, "GET");
    EXPECT_EQ(a.status, c.status);
    if (c.status == 404) {
      EXPECT_EQ(a.body, "404 page not found");
    }
    if (c.status == 403) {
      EXPECT_EQ(a.body, "");
    }
    if (c.status == 200) {
      EXPECT_EQ(a.contentType, "text/plain; version=0.0.4; charset=utf-8");
      // The newlines on both sides pin a whole sample line, so neither a comment line naming the
      // metric nor a value such as 20 can match.
      EXPECT_NE(a.body.find("\nt_total 2\n"), std::string::npos) << a.body;
    }
  }
}

}  // namespace
}  // namespace tally::api
