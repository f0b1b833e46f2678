#pragma once

#include "base/iso_time.hpp"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

namespace tally::api {

// How a chart's series is cut: either a named step asked for, or the most
// buckets the chart has room for, from which the step is chosen.
struct SeriesAsk {
  std::optional<std::chrono::seconds> step;  // "hour", "day" or "week"
  std::optional<std::int64_t> most;          // 2..kMostSeriesBuckets
};

// The most buckets one series may hold, whichever way it is asked for.
inline constexpr std::int64_t kMostSeriesBuckets = 10000;
// The most buckets "most" may ask for: a chart has no more pixels than that.
inline constexpr std::int64_t kMostAskedBuckets = 1000;

// Reads "step" and "most" from a raw query string, the other parameters
// ignored as parseHistoryFilter ignores them. Nothing when neither or both
// come, either occurs twice or has a malformed escape, "step" is not one of
// its names or "most" is not a whole number within 2..kMostAskedBuckets.
std::optional<SeriesAsk> parseSeriesAsk(std::string_view query);

// The span a series covers, from its first instant to its end (exclusive),
// cut into `count` buckets of `step` each; bucket i starts at
// start + i * step.
struct SeriesFrame {
  base::Instant start;
  std::chrono::milliseconds step{0};
  std::int64_t count = 1;

  // The bucket of `t`: one before the start counts in the first bucket and
  // one at or past the end in the last, so that no row is lost to an
  // instant whose text sorted out of its place.
  std::int64_t bucketOf(base::Instant t) const noexcept;
};

// The frame over [start, end) for `ask`: the asked step, or else the finest
// of a fixed ladder (an hour, 3 and 6 and 12 hours, a day, 2 days, a week, 2
// and 4 weeks, 13, 26, 52 and 104 weeks, then doubling) that needs no more than
// `most` buckets. The frame starts at the start of the UTC hour that holds
// `start`, or of its UTC day for a step of whole days, so that every bucket
// is whole hours or whole days. At least one bucket, even when end <= start.
// Nothing when an asked step would need more than kMostSeriesBuckets buckets.
std::optional<SeriesFrame> frameSeries(const SeriesAsk& ask, base::Instant start, base::Instant end);

}  // namespace tally::api
