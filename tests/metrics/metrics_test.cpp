/*
 * Exercises the metric types and the registry that owns them, from single updates to the text a
 * scraper reads. Counter, Histogram and Gauge are first driven directly, by racing threads and by
 * values on bucket edges. The registry cases then show that a name with its labels leads back to
 * one object, that clashing or ill-formed registrations throw, and that render() turns the
 * recorded values into an exact text. Each case builds its own objects, so none depends on another
 * having run.
 */
#include "metrics/exposition.hpp"
#include "metrics/registry.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace tally::metrics {
namespace {

TEST(MetricsConcurrency, CountersAndHistogramsLoseNoAddFromRacingThreads) {
  Counter counter;
  Histogram histogram({1, 10});
  Gauge gauge;
  // With 24 threads, t % 3 sends exactly eight of them to each of the three observed values, which
  // is what the totals below count on.
  constexpr int kThreads = 24;  // more than the shards: some threads share one
  constexpr int kEach = 20'000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        counter.add();
        // 0.5 lands in the bucket up to 1, 5 in the one up to 10, and 50 in the last one, which
        // has no upper bound.
        histogram.observe(t % 3 == 0 ? 0.5 : t % 3 == 1 ? 5 : 50);
        gauge.add(1);
        gauge.add(-1);
      }
    });
  }
  // Reads while the others add never see the cumulative counts fall.
  for (int i = 0; i < 200; ++i) {
    const Histogram::Snapshot s = histogram.snapshot();
    for (std::size_t b = 1; b < s.cumulative.size(); ++b) ASSERT_LE(s.cumulative[b - 1], s.cumulative[b]);
  }
  // The exact totals are compared only after every thread has finished; until then a snapshot may
  // lack adds still to come.
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(counter.value(), std::uint64_t{kThreads} * kEach);
  EXPECT_EQ(gauge.value(), 0);
  const Histogram::Snapshot s = histogram.snapshot();
  EXPECT_EQ(s.count, std::uint64_t{kThreads} * kEach);
  // Buckets are cumulative: 160000 values up to 1, 320000 up to 10 and 480000 in all, so the last
  // entry equals the count.
  EXPECT_EQ(s.cumulative, (std::vector<std::uint64_t>{8 * kEach, 16 * kEach, 24 * kEach}));
  // 160000 times 55.5 is 8880000. The three values and their partial sums are exact in binary, so
  // the order in which threads add them cannot change the result.
  EXPECT_DOUBLE_EQ(s.sum, 8.0 * kEach * (0.5 + 5 + 50));
}

TEST(Histogram, AValueOnABoundCountsInThatBucket) {
  struct Case {
    double value;
    std::vector<std::uint64_t> cumulative;  // le 1, le 2, +Inf
  };
  // A bound belongs to the bucket below it: 1 gives {1, 1, 1}, while 1.0000001 gives {0, 1, 1}.
  // Infinity is counted in the last bucket only.
  for (const Case& c :
       {Case{-3, {1, 1, 1}}, Case{0, {1, 1, 1}}, Case{1, {1, 1, 1}}, Case{1.0000001, {0, 1, 1}},
        Case{2, {0, 1, 1}}, Case{2.5, {0, 0, 1}}, Case{std::numeric_limits<double>::infinity(), {0, 0, 1}}}) {
    SCOPED_TRACE(c.value);
    Histogram h({1, 2});
    h.observe(c.value);
    EXPECT_EQ(h.snapshot().cumulative, c.cumulative);
    EXPECT_EQ(h.snapshot().count, 1u);
  }
}

TEST(Histogram, BoundsMustRiseAndBeFew) {
  for (const std::vector<double>& bounds :
       {std::vector<double>{2, 1}, std::vector<double>{1, 1}, std::vector<double>(16, 0)}) {
    EXPECT_THROW(Histogram{bounds}, std::invalid_argument);
  }
  EXPECT_NO_THROW(Histogram{latencyBounds()});
  EXPECT_NO_THROW(Histogram{{}});
}

TEST(Registry, GivesTheSameSeriesForTheSameNameAndLabelsAndRefusesConflicts) {
  Registry r;
  Counter& a = r.counter("x_total", "x", {{"route", "/a"}});
  // Addresses are compared, since two separate counters that both stand at 0 would look alike by
  // value.
  EXPECT_EQ(&a, &r.counter("x_total", "x", {{"route", "/a"}}));
  EXPECT_NE(&a, &r.counter("x_total", "x", {{"route", "/b"}}));
  EXPECT_THROW(r.gauge("x_total", "x"), std::logic_error);
  r.histogram("h", "h", {1, 2});
  // Asking again for a histogram with other bounds is a conflict, as one family cannot hold two
  // bucket layouts.
  EXPECT_THROW(r.histogram("h", "h", {1, 3}), std::logic_error);
  r.gauge("g", "g", {{"k", "1"}});
  EXPECT_THROW(r.gaugeFunction("g", "g", [] { return 1.0; }, {{"k", "1"}}), std::logic_error);
  for (const char* bad : {"", "1x", "a-b", "a b", "é"}) {
    SCOPED_TRACE(bad);
    EXPECT_THROW(r.counter(bad, "bad"), std::invalid_argument);
    // The family name is valid here, so the throw can only come from the label name.
    EXPECT_THROW(r.counter("ok_total", "ok", {{bad, "v"}}), std::invalid_argument);
  }
  for (const char* reserved : {"__name", "le"}) {
    EXPECT_THROW(r.counter("ok_total", "ok", {{reserved, "v"}}), std::invalid_argument);
  }
  EXPECT_THROW(r.histogram("bad_bounds", "b", {3, 2}), std::invalid_argument);
  // The bounds must be checked before the family is entered, or a failed call would leave a name
  // in every later rendering.
  EXPECT_EQ(r.render().find("bad_bounds"), std::string::npos) << "a refused histogram left its family behind";
}

TEST(Registry, RendersTheTextFormat) {
  Registry r;
  // Help text and label values escape differently: both escape the backslash and the line feed,
  // but a quotation mark is escaped only in the label value, where it would end the string.
  r.counter("t_requests_total", "Requests, by \"route\".\nSecond line \\ end", {{"route", "/a\"b\\c\nd"}})
      .add(3);
  r.gauge("t_open", "Open.").set(-2);
  Histogram& h = r.histogram("t_seconds", "Seconds.", {0.5, 1}, {{"route", "/x"}});
  // 0.25, 0.75 and 4 fill the buckets as 1, 2, 3 and add up to 5, all of it exact in binary.
  h.observe(0.25);
  h.observe(0.75);
  h.observe(4);
  r.gaugeFunction("t_read", "Read.", [] { return 1.5; });
  // A function that throws costs only its own sample: the family keeps its HELP and TYPE lines,
  // and render() still returns the rest.
  r.gaugeFunction("t_broken", "Broken.", []() -> double { throw std::runtime_error("gone"); });
  // The whole text is compared, so the order counts too: families come in the order they were
  // registered, not by name.
  EXPECT_EQ(r.render(),
            "# HELP t_requests_total Requests, by \"route\".\\nSecond line \\\\ end\n"
            "# TYPE t_requests_total counter\n"
            "t_requests_total{route=\"/a\\\"b\\\\c\\nd\"} 3\n"
            "# HELP t_open Open.\n"
            "# TYPE t_open gauge\n"
            "t_open -2\n"
            "# HELP t_seconds Seconds.\n"
            "# TYPE t_seconds histogram\n"
            "t_seconds_bucket{route=\"/x\",le=\"0.5\"} 1\n"
            "t_seconds_bucket{route=\"/x\",le=\"1\"} 2\n"
            "t_seconds_bucket{route=\"/x\",le=\"+Inf\"} 3\n"
            "t_seconds_sum{route=\"/x\"} 5\n"
            "t_seconds_count{route=\"/x\"} 3\n"
            "# HELP t_read Read.\n"
            "# TYPE t_read gauge\n"
            "t_read 1.5\n"
            "# HELP t_broken Broken.\n"
            "# TYPE t_broken gauge\n");
}

TEST(Exposition, ValuesReadBackAsTheSameNumber) {
  struct Case {
    double value;
    const char* text;
  };
  // The shortest digits that still identify the number are expected: 0.1 stays "0.1", and
  // 123456789012 is written out without an exponent.
  for (const Case& c :
       {Case{0, "0"}, Case{1, "1"}, Case{0.1, "0.1"}, Case{1e-7, "1e-07"}, Case{123456789012, "123456789012"},
        Case{std::numeric_limits<double>::infinity(), "+Inf"},
        Case{-std::numeric_limits<double>::infinity(), "-Inf"},
        Case{std::numeric_limits<double>::quiet_NaN(), "NaN"}}) {
    EXPECT_EQ(formatValue(c.value), c.text);
  }
}

}  // namespace
}  // namespace tally::metrics
