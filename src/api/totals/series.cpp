#include "api/totals/series.hpp"

#include "api/common/refusals.hpp"
#include "api/totals/bucket_reads.hpp"
#include "api/totals/series_buckets.hpp"
#include "api/totals/sql.hpp"
#include "api/totals/sum.hpp"
#include "auth/session_step.hpp"
#include "ledger/filter_conditions.hpp"
#include "ledger/history_filter.hpp"
#include "store/query.hpp"
#include "web/json_exchange.hpp"

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tally::api {
namespace {

using std::chrono::milliseconds;

// Appends the WHERE clause of the span's rows: the filter's conditions, and
// for a side the filter leaves open a time text that starts with a digit, as
// every ISO time does (numbers sort before any text in SQLite, blobs after
// it), so that MIN and MAX find a dated row where there is one. A side the
// filter bounds is bounded by it alone: given two lower bounds on time, the
// index range would take just one of them.
void appendSpan(std::string& sql, std::vector<store::Argument>& arguments,
                const ledger::HistoryFilter& filter) {
  std::vector<ledger::Condition> conditions = ledger::timeConditions(filter, "time");
  for (ledger::Condition& user : ledger::userConditions(filter, "uid")) conditions.push_back(std::move(user));
  if (!filter.from) conditions.push_back({std::string(totals_sql::kTimeFromDigits), store::Argument("0")});
  if (!filter.to) conditions.push_back({std::string(totals_sql::kTimeBelowColon), store::Argument(":")});
  ledger::appendConditions(sql, arguments, " WHERE ", conditions);
}

enum class Edge { earliest, latest };

// The earliest or latest instant among every dated row of the span, read
// row by row: for a file whose edge by text is no time.
std::optional<base::Instant> scanEdge(store::Database& db, const ledger::HistoryFilter& filter, Edge edge) {
  std::string sql(totals_sql::kSpanTimes);
  std::vector<store::Argument> arguments;
  appendSpan(sql, arguments, filter);
  store::Rows rows = store::query(db, sql, arguments);
  std::optional<base::Instant> found;
  std::string text;
  while (rows.next()) {
    rows.scan(text);
    const std::optional<base::Instant> t = base::parseInstant(text);
    if (t && (!found || (edge == Edge::earliest ? *t < *found : *t > *found))) found = t;
  }
  if (const store::Error* failed = rows.error()) throw *failed;
  return found;
}

// The instant of the span's earliest or latest time; nothing when it has no
// dated row. The text's edge, from the time index, is the instant's edge for
// the times the service writes; other texts are read row by row.
std::optional<base::Instant> edgeOf(store::Database& db, const ledger::HistoryFilter& filter, Edge edge) {
  std::string sql(edge == Edge::earliest ? totals_sql::kSpanEarliest : totals_sql::kSpanLatest);
  std::vector<store::Argument> arguments;
  appendSpan(sql, arguments, filter);
  store::Rows rows = store::query(db, sql, arguments);
  std::string text;
  if (rows.next()) rows.scan(text);
  if (const store::Error* failed = rows.error()) throw *failed;
  rows.close();
  if (text.empty()) return std::nullopt;
  if (const std::optional<base::Instant> t = base::parseInstant(text)) return t;
  return scanEdge(db, filter, edge);
}

// Where the span starts and ends (see getSeries).
std::pair<base::Instant, base::Instant> spanOf(store::Database& db, const ledger::HistoryFilter& filter,
                                               base::Instant now) {
  std::optional<base::Instant> start =
      filter.from ? base::parseInstant(*filter.from) : edgeOf(db, filter, Edge::earliest);
  std::optional<base::Instant> end = filter.to ? base::parseInstant(*filter.to) : std::nullopt;
  if (!end) {
    end = now;
    if (const std::optional<base::Instant> latest = edgeOf(db, filter, Edge::latest);
        latest && *latest >= now) {
      end = *latest + milliseconds{1};
    }
  }
  if (!start) start = std::min(*end, now);
  return {*start, *end};
}

using Sums = std::map<std::pair<std::int64_t, std::int64_t>, ExactSum>;  // (uid, bucket) -> points

// Adds the span's rows into `sums`; false after recording a row that cannot be read.
bool addRows(web::Context& c, store::Database& db, const ledger::HistoryFilter& filter,
             const SeriesFrame& frame, Sums& sums) {
  std::string sql(totals_sql::kSpanRows);
  std::vector<store::Argument> arguments;
  appendSpan(sql, arguments, filter);
  store::Rows rows = store::query(db, sql, arguments);
  std::string time;
  std::int64_t uid = 0;
  std::int64_t points = 0;
  while (rows.next()) {
    try {
      rows.scan(time, uid, points);
    } catch (const store::Error& e) {
      rows.close();
      c.recordError({e.what(), {}, true});
      return false;
    }
    const std::optional<base::Instant> at = base::parseInstant(time);
    if (!at) continue;
    sums[{uid, frame.bucketOf(*at)}].add(points, 1);
  }
  if (const store::Error* failed = rows.error()) throw *failed;
  return true;
}

// The instant of a piece's row time or bucket key ("YYYY-MM-DD" or
// "YYYY-MM-DDTHH"): a bucket stands at its start, which lies in the same
// frame bucket as each of its rows, as frames are whole hours or days.
std::optional<base::Instant> instantOfKey(PieceSource source, const std::string& key) {
  if (source == PieceSource::hours) return base::parseInstant(key + ":00");
  return base::parseInstant(key);
}

// Adds the span's rows into `sums` from the kept hour or day totals and the
// rows of the hours at the span's ends; for a filter bucketsServe accepts,
// whose rows are all plain and so always readable. A bucket key of an
// impossible date (in the key's form, but no day of the calendar) is left
// out as the rows in it would be.
void addPieces(store::Database& db, const ledger::HistoryFilter& filter, const SeriesFrame& frame,
               Sums& sums) {
  const bool wholeDays = frame.step % std::chrono::hours{24} == milliseconds{0};
  for (const PeriodPiece& piece : periodPieces(filter.from, filter.to, wholeDays)) {
    std::string sql;
    std::vector<store::Argument> arguments;
    appendPieceSelect(sql, arguments, piece, filter);
    // A bucket table's rows come in key order, one per person: each key is
    // read once, not once per person.
    std::string lastKey;
    std::optional<base::Instant> at;
    walkPieceRows(db, sql, arguments, [&](const std::string& key, std::int64_t uid, std::int64_t points) {
      if (key != lastKey) {
        lastKey = key;
        at = instantOfKey(piece.source, key);
      }
      if (at) sums[{uid, frame.bucketOf(*at)}].add(points, 1);
    });
  }
}

SeriesReply replyOf(const SeriesFrame& frame, const Sums& sums) {
  SeriesReply reply;
  reply.start = base::isoText(frame.start);
  reply.step = std::chrono::duration_cast<std::chrono::seconds>(frame.step).count();
  reply.buckets = frame.count;
  for (const auto& [key, sum] : sums) {
    if (reply.series.empty() || reply.series.back().uid != key.first)
      reply.series.push_back({key.first, {}, {}});
    reply.series.back().at.push_back(key.second);
    reply.series.back().points.push_back(sum.saturated());
  }
  return reply;
}

}  // namespace

void getSeries(web::Context& c, store::Database& db, base::Instant now) {
  if (!auth::requireUser(c)) return;
  const std::optional<ledger::HistoryFilter> filter = ledger::parseHistoryFilter(c.request.query);
  const std::optional<SeriesAsk> ask = parseSeriesAsk(c.request.query);
  if (!filter || !ask) {
    web::answerWithoutBody(c, 400);
    return;
  }
  const auto [start, end] = spanOf(db, *filter, now);
  const std::optional<SeriesFrame> frame = frameSeries(*ask, start, end);
  if (!frame) {
    web::answerWithoutBody(c, 400);
    return;
  }
  Sums sums;
  if (bucketsServe(db, *filter)) {
    addPieces(db, *filter, *frame, sums);
  } else if (!addRows(c, db, *filter, *frame, sums)) {
    web::answerWithoutBody(c, 404);
    return;
  }
  web::Reply(c, 200, replyOf(*frame, sums));
}

void getSeries(web::Context& c, store::Database& db) {
  getSeries(c, db, std::chrono::time_point_cast<milliseconds>(std::chrono::system_clock::now()));
}

}  // namespace tally::api
