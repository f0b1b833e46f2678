#pragma once

#include "base/iso_time.hpp"
#include "record/record.hpp"
#include "store/database.hpp"
#include "web/context.hpp"

#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

namespace tally::api {

// One uid's points per bucket: at[i] is a bucket's number (0 for the first),
// points[i] the sum of that uid's points in it. Only buckets that hold a row
// of the uid are listed, in order.
struct SeriesLine {
  std::int64_t uid = 0;
  std::vector<std::int64_t> at;
  std::vector<std::int64_t> points;

  static constexpr auto fields() {
    return std::tuple{record::field("uid", &SeriesLine::uid), record::field("at", &SeriesLine::at),
                      record::field("points", &SeriesLine::points)};
  }
};

// The whole series: `buckets` buckets of `step` seconds each from `start`
// (an ISO time in UTC with milliseconds), and a line for each uid with a
// dated row in the span, by uid (null when there is none, as the writer
// shows every empty list).
struct SeriesReply {
  std::string start;
  std::int64_t step = 0;
  std::int64_t buckets = 0;
  std::vector<SeriesLine> series;

  static constexpr auto fields() {
    return std::tuple{record::field("start", &SeriesReply::start), record::field("step", &SeriesReply::step),
                      record::field("buckets", &SeriesReply::buckets),
                      record::field("series", &SeriesReply::series)};
  }
};

// GET /getSeries?(step=hour|day|week | most=N)[&uid=&from=&to=]: the points
// of the rows that the filter (parseHistoryFilter) keeps, summed per uid and
// per bucket of time, for a chart that should not read every row. The span
// runs from "from" (else the earliest dated row) to "to" (else `now`, or
// past the latest row when that is later); "step" cuts it into buckets of
// that length, "most" into the fewest of a fixed ladder of steps that gives
// at most N buckets (see frameSeries). Rows whose time is not an ISO time
// (parseInstant) are not in any bucket; every other row is, so the sums add
// up to the leaderboard's totals of the same filter. Sums are exact and
// shown saturated beyond 64 bits, as the leaderboard's. The first bucket
// starts at the whole hour or day (frameSeries) that holds the span's start.
// Reads the kept hour and day totals and the rows of the span's two end
// hours where they serve (bucketsServe), else the rows of the span only,
// from history_by_time where the file has it.
// 401 with no body without a live session; 400 with no body for a
// malformed query (see parseSeriesAsk) or a step that would need more than
// kMostSeriesBuckets buckets; 404 with no body when a row's uid or points
// cannot be read (the leaderboard's 404); 200 with a SeriesReply. Throws
// store::Error (recovery answers 500) when a query cannot run.
void getSeries(web::Context& c, store::Database& db, base::Instant now);
void getSeries(web::Context& c, store::Database& db);

}  // namespace tally::api
