// The whole history made batch by batch: the pieces joined are byte for
// byte the reply built whole, for every batch size; a row that cannot be
// read answers 404 in the first batch, as the list read at once does, and
// cuts the reply after it;
// rows added during the walk never come twice.

#include "api/history/history_stream.hpp"
#include "api/history/history.hpp"

#include "support/api_call.hpp"
#include "support/table_fixture.hpp"
#include "support/test_support.hpp"

#include "json/render.hpp"
#include "web/middleware/recovery.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tally::api {
namespace {

using testing::Answer;
using testing::callApi;
using testing::runSql;

const std::string kHistory = testing::versionZeroTables();

// Rows that the writer must escape or bound with care: quotes, backslashes,
// control characters, HTML's characters, U+2028, ill-formed UTF-8, the
// integer limits.
constexpr const char* kOddRows =
    "INSERT INTO history VALUES (1, 2, '2026-12-20T10:00:00.000Z', 5),"
    " (-9223372036854775808, 9223372036854775807, 'quote \" and \\ back', -9223372036854775808),"
    " (3, 0, char(1, 9, 10, 13, 31), 1000000),"
    " (4, 4, '<script>&amp;</script>', -1000000),"
    " (5, 5, 'Zoë ✓ 😀 ' || char(8232) || char(8233), 0),"
    " (6, 6, CAST(X'FF61C3' AS TEXT), 7),"
    " (7, 7, '', 9223372036854775807);";

// The whole reply: the first piece (the handler's body) and every piece
// of its stream, and whether the stream ran to its end.
struct Drained {
  Answer answer;
  std::string body;
  std::string failure;  // what the stream threw, if it did
};

Drained drainAnswer(store::Database& db, const testing::ApiHandler& handler) {
  Drained d;
  d.answer = callApi(handler, db, "GET");
  d.body = d.answer.body;
  if (!d.answer.response.stream) return d;
  std::string piece;
  try {
    while (d.answer.response.stream->next(piece)) d.body += piece;
  } catch (const std::exception& e) {
    d.failure = e.what();
  }
  return d;
}

Drained drain(store::Database& db, std::size_t batchRows) {
  return drainAnswer(
      db, [batchRows](web::Context& c, store::Database& s) { answerWholeHistory(c, s, batchRows); });
}

// What the reply was when it was built whole: every row read, then rendered.
std::string builtWhole(store::Database& db) {
  ledger::CompletionList all;
  store::Rows rows = db.query("SELECT * FROM history");
  while (rows.next()) {
    ledger::Completion row;
    rows.scan(row.uid, row.tid, row.time, row.pointsGained);
    all.history.push_back(row);
  }
  return json::renderJson(all);
}

class HistoryStreamTest : public testing::TableTest {};

TEST_F(HistoryStreamTest, ThePiecesJoinedAreTheReplyBuiltWhole) {
  runSql(file(), std::string(kHistory) + kOddRows + kOddRows);  // 14 rows
  const std::string expected = builtWhole(db_);
  for (const std::size_t batch : {1u, 2u, 3u, 7u, 13u, 14u, 15u, 1000u}) {
    SCOPED_TRACE(batch);
    const Drained d = drain(db_, batch);
    EXPECT_EQ(d.answer.status, 200);
    EXPECT_EQ(d.answer.contentType, "application/json; charset=utf-8");
    EXPECT_EQ(d.failure, "");
    EXPECT_EQ(d.body, expected);
    // A history that fits in the first batch is answered whole, with no stream.
    EXPECT_EQ(d.answer.response.stream != nullptr, batch <= 14u);
  }
  // And what the route answers is that too.
  EXPECT_EQ(callApi(getHistory, db_, "GET").body, expected);
}

// A filtered list made in batches is byte for byte the list built whole
// of the rows the filter keeps, in the table's order, for every batch size;
// and on a view, which has no rowid to walk by, it is built whole.
TEST_F(HistoryStreamTest, AFilteredListInPiecesIsTheListBuiltWhole) {
  std::string sql = std::string(kHistory) + kOddRows;
  for (int i = 0; i < 12; ++i) {
    sql += "INSERT INTO history VALUES (" + std::to_string(1 + i % 3) + ", 2, '2026-12-" +
           std::to_string(10 + i) + "T10:00:00.000Z', " + std::to_string(i) + ");";
  }
  runSql(file(), sql + kOddRows);
  struct Case {
    const char* query;
    const char* where;  // the same rows, for the reply built whole
  };
  const Case cases[] = {
      {"uid=1", "uid = 1"},
      {"uid=2&from=2026-12-13", "uid = 2 AND time >= '2026-12-13T00:00:00.000Z'"},
      {"from=2026-12-12&to=2026-12-20",
       "time >= '2026-12-12T00:00:00.000Z' AND time < '2026-12-20T00:00:00.000Z'"},
      {"uid=42", "uid = 42"},
  };
  for (const Case& c : cases) {
    ledger::CompletionList all;
    store::Rows rows = db_.query(std::string("SELECT * FROM history WHERE ") + c.where + " ORDER BY rowid");
    while (rows.next()) {
      ledger::Completion row;
      rows.scan(row.uid, row.tid, row.time, row.pointsGained);
      all.history.push_back(row);
    }
    rows.close();
    const std::string expected = json::renderJson(all);
    const auto filter = ledger::parseHistoryFilter(c.query);
    ASSERT_TRUE(filter) << c.query;
    // Found by rowid, or (more rows than the walk keeps rowids of) by a scan.
    for (const std::size_t batch : {1u, 2u, 3u, 5u, 1000u}) {
      for (const std::size_t mostRowids : {std::size_t{1}, std::size_t{3}, kMostChosenRowids}) {
        SCOPED_TRACE(std::string(c.query) + ", batches of " + std::to_string(batch) + ", rowids kept " +
                     std::to_string(mostRowids));
        const Drained d = drainAnswer(db_, [&](web::Context& ctx, store::Database& db) {
          answerChosenHistory(ctx, db, *filter, batch, mostRowids);
        });
        EXPECT_EQ(d.answer.status, 200);
        EXPECT_EQ(d.failure, "");
        EXPECT_EQ(d.body, expected);
        EXPECT_EQ(
            d.answer.response.stream != nullptr,
            batch < all.history.size() || (batch == all.history.size() && all.history.size() > mostRowids));
      }
    }
    EXPECT_EQ(callApi(getHistory, db_, "GET", "", {}, std::string("/getHistory?") + c.query).body, expected);
  }
  runSql(file(), "ALTER TABLE history RENAME TO h; CREATE VIEW history AS SELECT * FROM h;");
  const Drained d = drainAnswer(db_, [](web::Context& ctx, store::Database& db) {
    answerChosenHistory(ctx, db, *ledger::parseHistoryFilter("uid=1"), 1);
  });
  EXPECT_EQ(d.answer.status, 200);
  EXPECT_EQ(d.answer.response.stream, nullptr);
  EXPECT_NE(d.body.find("\"uid\": 1"), std::string::npos);
  EXPECT_EQ(d.body.find("\"uid\": 2"), std::string::npos);
}

TEST_F(HistoryStreamTest, AnEmptyOrExactlyFullBatchEndsRight) {
  runSql(file(), kHistory);
  for (const int rows : {0, 1, 2, 3, 4}) {
    SCOPED_TRACE(rows);
    if (rows > 0) runSql(file(), "INSERT INTO history VALUES (1, 1, 't', 1);");
    const std::string expected = builtWhole(db_);
    EXPECT_EQ(drain(db_, 2).body, expected);
    EXPECT_EQ(drain(db_, 1).body, expected);
  }
}

// The first batch answers an unreadable row as the reply built whole did
// (404 and the bare list before it); after the first batch the 200 is on
// its way, so the stream throws and the reply is cut, naming the row.
TEST_F(HistoryStreamTest, AnUnreadableRowAnswers404InTheFirstBatchAndCutsAfterIt) {
  runSql(
      file(),
      std::string(kHistory) +
          "INSERT INTO history VALUES (1,1,'a',1), (2,2,'b',2), (3,3,'c',3), ('me',4,'d',4), (5,5,'e',5);");
  struct Case {
    std::size_t batch;
    int status;
    bool cut;
  };
  const std::string before =
      json::renderJson(std::vector<ledger::Completion>{{1, 1, "a", 1}, {2, 2, "b", 2}, {3, 3, "c", 3}});
  for (const Case& c : {Case{4, 404, false}, Case{10, 404, false}, Case{3, 200, true}, Case{2, 200, true},
                        Case{1, 200, true}}) {
    SCOPED_TRACE(c.batch);
    const Drained d = drain(db_, c.batch);
    EXPECT_EQ(d.answer.status, c.status);
    if (!c.cut) {
      EXPECT_EQ(d.body, before);
      EXPECT_EQ(d.failure, "");
      ASSERT_EQ(d.answer.errors.size(), 1u);
      continue;
    }
    EXPECT_NE(d.failure.find("row 4 of the history cannot be read"), std::string::npos) << d.failure;
    // Every row before it went out, and no closing bracket.
    EXPECT_NE(d.body.find("\"time\": \"c\""), std::string::npos);
    EXPECT_EQ(d.body.find("\"time\": \"e\""), std::string::npos);
    EXPECT_FALSE(d.body.ends_with("]\n}"));
  }
}

// Tables the batches cannot walk by rowid are answered whole: a
// key column of its own (five columns: 404 with null) and a view.
TEST_F(HistoryStreamTest, TablesWithoutAPlainRowidAreAnsweredWhole) {
  struct Case {
    const char* name;
    const char* sql;
    int status;
    const char* body;
  };
  const Case cases[] = {
      {"a key column",
       "CREATE TABLE history (id INTEGER PRIMARY KEY, uid INTEGER, taskid INTEGER, time TEXT, "
       "pointsGained INTEGER); INSERT INTO history (uid, taskid, time, pointsGained) VALUES (1,1,'t',1);",
       404, "null"},
      {"a view",
       "CREATE TABLE h (uid INTEGER, taskid INTEGER, time TEXT, pointsGained INTEGER);"
       "INSERT INTO h VALUES (1,1,'t',1), (2,2,'u',2); CREATE VIEW history AS SELECT * FROM h;",
       200, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto path = dir_ / (std::string(c.name) + ".db");
    runSql(path, c.sql);
    store::Database db(store::Options{path.string(), store::kBusyTimeoutMs, 4});
    const Drained d = drain(db, 1);
    EXPECT_EQ(d.answer.status, c.status);
    EXPECT_EQ(d.answer.response.stream, nullptr);
    EXPECT_EQ(d.body, c.body != nullptr ? std::string(c.body) : builtWhole(db));
  }
}

// What a reader gets while rows arrive: the rows there when it began, each
// once, then those added beyond the batch being read (a row added behind it
// is not listed; as batches are read ahead of the taker, which of the new
// rows come depends on the walk's thread); never one twice, and the text
// stays whole.
TEST_F(HistoryStreamTest, RowsAddedDuringTheWalkComeOnceOrNot) {
  runSql(file(), std::string(kHistory) + "INSERT INTO history VALUES (1,1,'a',1), (2,2,'b',2), (3,3,'c',3);");
  const Answer first =
      callApi([](web::Context& c, store::Database& s) { answerWholeHistory(c, s, 2); }, db_, "GET");
  ASSERT_NE(first.response.stream, nullptr);
  std::string body = first.body;
  std::string piece;
  for (int added = 0;; ++added) {
    if (added < 4)
      runSql(file(), "INSERT INTO history VALUES (9, 9, 'new " + std::to_string(added) + "', 9);");
    if (!first.response.stream->next(piece)) break;
    body += piece;
  }
  for (const char* time : {"a", "b", "c", "new 0", "new 1", "new 2", "new 3"}) {
    const std::string member = std::string("\"time\": \"") + time + "\"";
    const auto at = body.find(member);
    if (std::string_view(time).size() == 1) {
      EXPECT_NE(at, std::string::npos) << time;
    }
    if (at != std::string::npos) {
      EXPECT_EQ(body.find(member, at + 1), std::string::npos) << time << " came twice";
    }
  }
  const std::string end = "\n    ]\n}";
  ASSERT_TRUE(body.ends_with(end));
  EXPECT_TRUE(builtWhole(db_).starts_with(body.substr(0, body.size() - end.size())))
      << "the rows walked are the table's first";
}

// A query that fails mid-walk (the table gone) throws, for the server to
// cut the reply; the first piece stands. The batches read ahead before the
// table went may come first, but the walk does not end as if complete.
TEST_F(HistoryStreamTest, AQueryThatFailsMidWalkThrows) {
  std::string sql = std::string(kHistory);
  for (int i = 1; i <= 8; ++i) sql += "INSERT INTO history VALUES (" + std::to_string(i) + ", 1, 't', 1);";
  runSql(file(), sql);
  const Answer first =
      callApi([](web::Context& c, store::Database& s) { answerWholeHistory(c, s, 1); }, db_, "GET");
  ASSERT_NE(first.response.stream, nullptr);
  runSql(file(), "DROP TABLE history;");
  std::string piece;
  bool threw = false;
  try {
    while (first.response.stream->next(piece)) {
    }
  } catch (const store::Error&) {
    threw = true;
  }
  EXPECT_TRUE(threw) << "the walk ended as if the table were whole";
}

TEST(AsksWholeHistory, OnlyWithoutFilterAndPage) {
  struct Case {
    const char* query;
    bool whole;
  };
  for (const Case& c :
       {Case{"", true}, Case{"other=1", true}, Case{"uid=1", false}, Case{"from=2026-12-01", false},
        Case{"limit=50", false}, Case{"uid=x", false}, Case{"uid=1&uid=2", false}, Case{"limit=0", false}}) {
    EXPECT_EQ(asksWholeHistory(c.query), c.whole) << c.query;
  }
}

}  // namespace
}  // namespace tally::api
