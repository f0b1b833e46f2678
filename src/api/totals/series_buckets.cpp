#include "api/totals/series_buckets.hpp"

#include "http/query.hpp"

#include <array>
#include <charconv>
#include <string>

namespace tally::api {
namespace {

using std::chrono::hours;
using std::chrono::milliseconds;

std::optional<std::chrono::seconds> namedStep(std::string_view name) {
  if (name == "hour") return hours{1};
  if (name == "day") return hours{24};
  if (name == "week") return hours{24 * 7};
  return std::nullopt;
}

std::optional<std::int64_t> askedBuckets(std::string_view text) {
  std::int64_t value = 0;
  const char* end = text.data() + text.size();
  const auto [stop, error] = std::from_chars(text.data(), end, value);
  if (text.empty() || error != std::errc() || stop != end) return std::nullopt;
  if (value < 2 || value > kMostAskedBuckets) return std::nullopt;
  return value;
}

// Buckets of `step` that [start, end) needs; 1 for an empty span.
std::int64_t bucketsFor(base::Instant start, base::Instant end, milliseconds step) {
  if (end <= start) return 1;
  const std::int64_t span = (end - start).count();
  return (span + step.count() - 1) / step.count();
}

// The start of the frame of `step` for a span that starts at `start`: the
// hour it falls in, or its day for steps of whole days, so that every
// bucket is made of whole hours or whole days of UTC, as the kept totals
// are (0006-history-buckets.sql).
base::Instant alignedStart(base::Instant start, milliseconds step) {
  if (step % hours{24} == milliseconds{0}) return std::chrono::floor<std::chrono::days>(start);
  return std::chrono::floor<hours>(start);
}

// The frame of `step` over [start, end).
SeriesFrame frameOf(base::Instant start, base::Instant end, milliseconds step) {
  const base::Instant first = alignedStart(start, step);
  return SeriesFrame{first, step, bucketsFor(first, end, step)};
}

constexpr std::array<std::int64_t, 13> kLadderHours = {
    1, 3, 6, 12, 24, 48, 24 * 7, 24 * 14, 24 * 28, 24 * 91, 24 * 182, 24 * 364, 24 * 728};

}  // namespace

std::optional<SeriesAsk> parseSeriesAsk(std::string_view query) {
  SeriesAsk ask;
  bool seenStep = false;
  bool seenMost = false;
  // Piece by piece, so that a malformed escape in a parameter not ours is
  // left alone, as parseHistoryFilter leaves it.
  while (!query.empty()) {
    const std::size_t cut = query.find('&');
    const std::string_view piece = query.substr(0, cut);
    query = cut == std::string_view::npos ? std::string_view() : query.substr(cut + 1);
    const auto name = http::parseQuery(piece.substr(0, piece.find('=')));
    if (!name || name->size() != 1) continue;
    const std::string& key = name->front().name;
    if (key != "step" && key != "most") continue;
    const auto one = http::parseQuery(piece);
    if (!one || one->size() != 1) return std::nullopt;
    const std::string& value = one->front().value;
    bool& seen = key == "step" ? seenStep : seenMost;
    if (seen) return std::nullopt;
    seen = true;
    if (key == "step") {
      ask.step = namedStep(value);
      if (!ask.step) return std::nullopt;
    } else {
      ask.most = askedBuckets(value);
      if (!ask.most) return std::nullopt;
    }
  }
  if (ask.step.has_value() == ask.most.has_value()) return std::nullopt;
  return ask;
}

std::int64_t SeriesFrame::bucketOf(base::Instant t) const noexcept {
  if (t <= start) return 0;
  const std::int64_t index = (t - start).count() / step.count();
  return index >= count ? count - 1 : index;
}

std::optional<SeriesFrame> frameSeries(const SeriesAsk& ask, base::Instant start, base::Instant end) {
  if (ask.step) {
    const SeriesFrame frame = frameOf(start, end, *ask.step);
    if (frame.count > kMostSeriesBuckets) return std::nullopt;
    return frame;
  }
  const std::int64_t most = ask.most.value_or(kMostAskedBuckets);
  milliseconds step = hours{kLadderHours.front()};
  for (const std::int64_t rung : kLadderHours) {
    step = hours{rung};
    const SeriesFrame frame = frameOf(start, end, step);
    if (frame.count <= most) return frame;
  }
  // Instants span at most 10,000 years, so doubling ends well within 64 bits.
  while (frameOf(start, end, step).count > most) step *= 2;
  return frameOf(start, end, step);
}

}  // namespace tally::api
