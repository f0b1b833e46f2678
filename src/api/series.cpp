#include "api/series.hpp"

#include "api/bucket_reads.hpp"
#include "api/filter_conditions.hpp"
#include "api/history_filter.hpp"
#include "api/series_buckets.hpp"
#include "api/sum.hpp"
#include "auth/session_step.hpp"
#include "store/query.hpp"
#include "web/empty_reply.hpp"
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
void appendSpan(std::string& sql, std::vector<store::Argument>& arguments, const HistoryFilter& filter) {
  std::vector<Condition> conditions = timeConditions(filter, "time");
  for (Condition& user : userConditions(filter, "uid")) conditions.push_back(std::move(user));
  if (!filter.from) conditions.push_back({"time >= ?", store::Argument("0")});
  if (!filter.to) conditions.push_back({"time < ?", store::Argument(":")});
  appendConditions(sql, arguments, " WHERE ", conditions);
}

enum class Edge { earliest, latest };

// The earliest or latest instant among every dated row of the span, read
// row by row: for a file whose edge by text is no time.
std::optional<Instant> scanEdge(store::Database& db, const HistoryFilter& filter, Edge edge) {
  std::string sql = "SELECT time FROM history";
  std::vector<store::Argument> arguments;
  appendSpan(sql, arguments, filter);
  store::Rows rows = store::Query(db, sql, arguments);
  std::optional<Instant> found;
  std::string text;
  while (rows.Next()) {
    rows.Scan(text);
    const std::optional<Instant> t = parseInstant(text);
    if (t && (!found || (edge == Edge::earliest ? *t < *found : *t > *found))) found = t;
  }
  if (const store::Error* failed = rows.Err()) throw *failed;
  return found;
}

// The instant of the span's earliest or latest time; nothing when it has no
// dated row. The text's edge, from the time index, is the instant's edge for
// the times the service writes; other texts are read row by row.
std::optional<Instant> edgeOf(store::Database& db, const HistoryFilter& filter, Edge edge) {
  std::string sql =
      std::string("SELECT COALESCE(") + (edge == Edge::earliest ? "MIN" : "MAX") + "(time), '') FROM history";
  std::vector<store::Argument> arguments;
  appendSpan(sql, arguments, filter);
  store::Rows rows = store::Query(db, sql, arguments);
  std::string text;
  if (rows.Next()) rows.Scan(text);
  if (const store::Error* failed = rows.Err()) throw *failed;
  rows.Close();
  if (text.empty()) return std::nullopt;
  if (const std::optional<Instant> t = parseInstant(text)) return t;
  return scanEdge(db, filter, edge);
}

// Where the span starts and ends (see getSeries).
std::pair<Instant, Instant> spanOf(store::Database& db, const HistoryFilter& filter, Instant now) {
  std::optional<Instant> start =
      filter.from ? parseInstant(*filter.from) : edgeOf(db, filter, Edge::earliest);
  std::optional<Instant> end = filter.to ? parseInstant(*filter.to) : std::nullopt;
  if (!end) {
    end = now;
    if (const std::optional<Instant> latest = edgeOf(db, filter, Edge::latest); latest && *latest >= now) {
      end = *latest + milliseconds{1};
    }
  }
  if (!start) start = std::min(*end, now);
  return {*start, *end};
}

using Sums = std::map<std::pair<std::int64_t, std::int64_t>, ExactSum>;  // (uid, bucket) -> points

// Adds the span's rows into `sums`; false after recording a row that cannot be read.
bool addRows(web::Context& c, store::Database& db, const HistoryFilter& filter, const SeriesFrame& frame,
             Sums& sums) {
  std::string sql = "SELECT time, uid, pointsGained FROM history";
  std::vector<store::Argument> arguments;
  appendSpan(sql, arguments, filter);
  store::Rows rows = store::Query(db, sql, arguments);
  std::string time;
  std::int64_t uid = 0;
  std::int64_t points = 0;
  while (rows.Next()) {
    try {
      rows.Scan(time, uid, points);
    } catch (const store::Error& e) {
      rows.Close();
      c.recordError({e.what(), {}, true});
      return false;
    }
    const std::optional<Instant> at = parseInstant(time);
    if (!at) continue;
    sums[{uid, frame.bucketOf(*at)}].add(points, 1);
  }
  if (const store::Error* failed = rows.Err()) throw *failed;
  return true;
}

// The instant of a piece's row time or bucket key ("YYYY-MM-DD" or
// "YYYY-MM-DDTHH"): a bucket stands at its start, which lies in the same
// frame bucket as each of its rows, as frames are whole hours or days.
std::optional<Instant> instantOfKey(PieceSource source, const std::string& key) {
  if (source == PieceSource::hours) return parseInstant(key + ":00");
  return parseInstant(key);
}

// Adds the span's rows into `sums` from the kept hour or day totals and the
// rows of the hours at the span's ends; for a filter bucketsServe accepts,
// whose rows are all plain and so always readable. A bucket key of an
// impossible date (in the key's form, but no day of the calendar) is left
// out as the rows in it would be.
void addPieces(store::Database& db, const HistoryFilter& filter, const SeriesFrame& frame, Sums& sums) {
  const bool wholeDays = frame.step % std::chrono::hours{24} == milliseconds{0};
  for (const PeriodPiece& piece : periodPieces(filter.from, filter.to, wholeDays)) {
    std::string sql;
    std::vector<store::Argument> arguments;
    appendPieceSelect(sql, arguments, piece, filter);
    // A bucket table's rows come in key order, one per person: each key is
    // read once, not once per person.
    std::string lastKey;
    std::optional<Instant> at;
    walkPieceRows(db, sql, arguments, [&](const std::string& key, std::int64_t uid, std::int64_t points) {
      if (key != lastKey) {
        lastKey = key;
        at = instantOfKey(piece.source, key);
      }
      if (at) sums[{uid, frame.bucketOf(*at)}].add(points, 1);
    });
  }
}

seriesReply replyOf(const SeriesFrame& frame, const Sums& sums) {
  seriesReply reply;
  reply.Start = isoText(frame.start);
  reply.Step = std::chrono::duration_cast<std::chrono::seconds>(frame.step).count();
  reply.Buckets = frame.count;
  for (const auto& [key, sum] : sums) {
    if (reply.Series.empty() || reply.Series.back().UID != key.first)
      reply.Series.push_back({key.first, {}, {}});
    reply.Series.back().At.push_back(key.second);
    reply.Series.back().Points.push_back(sum.saturated());
  }
  return reply;
}

}  // namespace

void getSeries(web::Context& c, store::Database& db, Instant now) {
  if (!auth::requireUser(c)) return;
  const std::optional<HistoryFilter> filter = parseHistoryFilter(c.request.query);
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
