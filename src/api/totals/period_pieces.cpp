/*
 * Cuts a period into single rows at its ends, hour buckets beside them and day buckets between.
 * Bounds are prefixes of the time text, whose order is that of time; a prefix sorts before every
 * longer text it begins.
 */
#include "api/totals/period_pieces.hpp"

namespace tally::api {
namespace {

constexpr std::size_t kDayLength = 10;   // YYYY-MM-DD
constexpr std::size_t kHourLength = 13;  // YYYY-MM-DDTHH

// The first text after every text that starts with `prefix`: its last
// character raised by one. The prefixes here are digits, so none is the
// highest character.
std::string pastPrefix(std::string prefix) {
  // 2027-01-03T09 becomes 2027-01-03T0: because the colon follows 9 in ASCII; that still sorts
  // before 2027-01-03T10.
  ++prefix.back();
  return prefix;
}

PieceBound at(std::string text) { return {std::move(text), true}; }
PieceBound after(std::string text) { return {std::move(text), false}; }
PieceBound before(std::string text) { return {std::move(text), false}; }

}  // namespace

std::vector<PeriodPiece> periodPieces(const std::optional<std::string>& from,
                                      const std::optional<std::string>& to, bool useDays) {
  std::vector<PeriodPiece> pieces;
  if (from && to && *from >= *to) return pieces;
  const auto hourOf = [](const std::string& t) { return t.substr(0, kHourLength); };
  const auto dayOf = [](const std::string& t) { return t.substr(0, kDayLength); };
  // From 10:15 to 10:45, the two end pieces below would overlap and count those rows twice.
  if (from && to && hourOf(*from) == hourOf(*to)) {
    pieces.push_back({PieceSource::rows, at(*from), before(*to)});
    return pieces;
  }
  if (from) pieces.push_back({PieceSource::rows, at(*from), before(pastPrefix(hourOf(*from)))});
  if (to) pieces.push_back({PieceSource::rows, at(hourOf(*to)), before(*to)});
  const std::optional<PieceBound> pastFromHour = from ? std::optional(after(hourOf(*from))) : std::nullopt;
  const std::optional<PieceBound> beforeToHour = to ? std::optional(before(hourOf(*to))) : std::nullopt;
  if (!useDays || (from && to && dayOf(*from) == dayOf(*to))) {
    pieces.push_back({PieceSource::hours, pastFromHour, beforeToHour});
    return pieces;
  }
  // From 2027-01-03T22:30 to 2027-01-06T01:15 this gives hour 23 of the 3rd, hour 00 of the 6th
  // and, below, the days 4 and 5.
  if (from) pieces.push_back({PieceSource::hours, pastFromHour, before(pastPrefix(dayOf(*from)))});
  if (to) pieces.push_back({PieceSource::hours, at(dayOf(*to)), beforeToHour});
  pieces.push_back({PieceSource::days, from ? std::optional(after(dayOf(*from))) : std::nullopt,
                    to ? std::optional(before(dayOf(*to))) : std::nullopt});
  return pieces;
}

}  // namespace tally::api
