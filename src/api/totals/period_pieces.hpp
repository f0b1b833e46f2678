#pragma once

#include <optional>
#include <string>
#include <vector>

namespace tally::api {

// Where a piece of a period is read from: the history's rows, or the
// totals kept per hour or per day (database/migrations/0006-history-buckets.sql).
enum class PieceSource { rows, hours, days };

// One end of a piece, compared as text with the row's time or the bucket's key.
struct PieceBound {
  std::string text;
  bool inclusive = false;
};

// A range of one source: the rows whose time, or the buckets whose key, lies
// between the bounds (an absent bound is open).
struct PeriodPiece {
  PieceSource source = PieceSource::rows;
  std::optional<PieceBound> lower;
  std::optional<PieceBound> upper;
};

// The period [from, to) of the history, as compared with the rows' time
// text, cut into pieces that between them hold every row whose time is in
// the bucket key's form (YYYY-MM-DDTHH:MM:SS.mmmZ) and in the period exactly
// once: the rows of the hours where the period starts and ends, the hours
// beside them and, when `useDays`, the whole days between; without it whole
// hours all the way. `from` and `to` are in the form canonicalTime gives (an
// absent one leaves that side open). No pieces when the period is empty.
// Rows in other forms are the caller's to find (history_aside).
std::vector<PeriodPiece> periodPieces(const std::optional<std::string>& from,
                                      const std::optional<std::string>& to, bool useDays);

}  // namespace tally::api
