// GET /getHistory in pages: limit, the cursor, and rows arriving meanwhile.

#include "api/history/history_page.hpp"
#include "api/history/history.hpp"
#include "ledger/history_filter.hpp"
#include "store/connection.hpp"
#include "store/schema.hpp"
#include "support/api_call.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace tally::api {
namespace {

using testing::Answer;
using testing::callApi;
using testing::runSql;
using testing::TempDir;

// The cursor is a rowid, a dot and the time's bytes in hex, so 12.41 means rowid 12 and time "A",
// and "-3." means rowid -3 and an empty time.
TEST(ParseHistoryPage, ReadsLimitAndACursorAndRefusesAnythingElse) {
  struct Case {
    const char* query;
    bool ok;
    std::int64_t limit;  // 0: no page (the whole history)
    const char* beforeTime;
  };
  // Names are percent-decoded before they are compared, so li%6Dit is limit. A limit runs from 1
  // to 500 and may come once; a cursor needs a limit beside it. Its hex must come in whole pairs
  // of lower-case digits: 4, 4G and 4A are all refused.
  const Case cases[] = {
      {"", true, 0, nullptr},
      {"uid=1&from=2026-12-01", true, 0, nullptr},
      {"limit=50", true, 50, nullptr},
      {"limit=1", true, 1, nullptr},
      {"limit=500", true, 500, nullptr},
      {"li%6Dit=7", true, 7, nullptr},
      {"limit=2&before=12.41", true, 2, "A"},
      {"before=-3.&limit=2", true, 2, ""},
      {"limit=0", false, 0, nullptr},
      {"limit=501", false, 0, nullptr},
      {"limit=-1", false, 0, nullptr},
      {"limit=", false, 0, nullptr},
      {"limit=5x", false, 0, nullptr},
      {"limit=1&limit=1", false, 0, nullptr},
      {"before=12.41", false, 0, nullptr},
      {"limit=2&before=", false, 0, nullptr},
      {"limit=2&before=12", false, 0, nullptr},
      {"limit=2&before=x.41", false, 0, nullptr},
      {"limit=2&before=12.4", false, 0, nullptr},
      {"limit=2&before=12.4G", false, 0, nullptr},
      {"limit=2&before=12.4A", false, 0, nullptr},
      {"limit=2&before=1.41&before=1.41", false, 0, nullptr},
      {"limit=%zz", false, 0, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    const ledger::ParsedHistoryPage parsed = ledger::parseHistoryPage(c.query);
    EXPECT_EQ(parsed.ok, c.ok);
    // A refused query has no page worth looking at, so its limit and cursor go unchecked.
    if (!c.ok) continue;
    // 0 can stand for "no page" because a limit of 0 is itself refused.
    EXPECT_EQ(parsed.page ? parsed.page->limit : 0, c.limit);
    EXPECT_EQ(parsed.page && parsed.page->before.has_value(), c.beforeTime != nullptr);
    // Tests the page and cursor again because a failed EXPECT does not stop the test, and reading
    // an empty optional would be undefined.
    if (c.beforeTime && parsed.page && parsed.page->before) {
      EXPECT_EQ(parsed.page->before->time, c.beforeTime);
    }
  }
}

TEST(ParseHistoryPage, ACursorGivesBackEveryTimeAndRowidItWasMadeOf) {
  // The edges of both parts: an empty time, characters with a meaning in queries, bytes that are
  // not UTF-8, and the smallest and largest rowid. The length 4 keeps the leading zero byte, at
  // which a plain literal would end. The smallest integer is written as a subtraction because its
  // digits alone do not fit the type before the minus applies.
  const ledger::HistoryCursor cursors[] = {{"2026-12-21T09:04:00.000Z", 1},
                                           {"", 0},
                                           {"a.b&c=d%", -9223372036854775807 - 1},
                                           {std::string("\0\xff\x80 ", 4), 9223372036854775807}};
  for (const ledger::HistoryCursor& cursor : cursors) {
    const std::string text = ledger::historyCursorText(cursor);
    const auto back = ledger::parseHistoryCursor(text);
    ASSERT_TRUE(back.has_value()) << text;
    EXPECT_EQ(back->time, cursor.time);
    EXPECT_EQ(back->rowid, cursor.rowid);
    // walk() puts cursors into its queries unescaped, which works because they keep to these
    // characters.
    EXPECT_EQ(text.find_first_not_of("0123456789abcdef.-"), std::string::npos) << "safe in a query: " << text;
  }
}

// The pages on a file of version 0 (a sort of the rows) and of the newest
// schema (the indexes).
class HistoryPages : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    if (GetParam()) {
      store::Connection connection(file().string(), store::kBusyTimeoutMs);
      store::createNewestSchema(connection);
    } else {
      runSql(file(), std::string(store::baseSchema()));
    }
  }

  // Must name the same file as db_ below, since rows are inserted through this path and read
  // through that handle.
  std::filesystem::path file() const { return dir_ / "data.db"; }

  Answer get(const std::string& query) {
    return callApi(getHistory, db_, "GET", "", {}, "/getHistory?" + query);
  }

  // Each row of a reply as "uid/tid/time/points", in its order.
  static std::vector<std::string> rows(const Answer& a) {
    std::vector<std::string> out;
    // Takes what stands between the key and the next comma or line end: "uid": 1, gives 1. A time
    // holding a comma would be cut short, so the tests that use this insert none.
    const auto field = [&](const char* key, std::size_t from) {
      const std::size_t start = a.body.find(key, from) + std::string(key).size();
      return a.body.substr(start, a.body.find_first_of(",\n", start) - start);
    };
    // The step past each match keeps the next search from finding the same uid again.
    for (std::size_t at = 0; (at = a.body.find("\"uid\": ", at)) != std::string::npos; ++at) {
      // The time still has its quotes here; they are taken off when the row is put together.
      std::string time = field("\"time\": ", at);
      out.push_back(field("\"uid\": ", at) + "/" + field("\"tid\": ", at) + "/" +
                    time.substr(1, time.size() - 2) + "/" + field("\"pointsGained\": ", at));
    }
    return out;
  }

  // Walks every page of `query` with `limit` rows, calling `between` after
  // each; gives the rows in the order listed.
  template <class Between>
  std::vector<std::string> walk(const std::string& query, int limit, Between between) {
    std::vector<std::string> seen;
    std::string cursor;
    // The bound ends the walk even if the cursors never run out, so that such a failure shows as
    // wrong rows and not as a test that hangs.
    for (int pages = 0; pages < 1000; ++pages) {
      const Answer a =
          get(query + "&limit=" + std::to_string(limit) + (cursor.empty() ? "" : "&before=" + cursor));
      EXPECT_EQ(a.status, 200);
      if (a.status != 200) break;
      const std::vector<std::string> page = rows(a);
      EXPECT_LE(page.size(), static_cast<std::size_t>(limit));
      seen.insert(seen.end(), page.begin(), page.end());
      cursor = std::string(a.response.header(kHistoryCursorHeader));
      if (cursor.empty()) break;
      EXPECT_EQ(page.size(), static_cast<std::size_t>(limit)) << "a page that is not the last is full";
      between();
    }
    return seen;
  }

  // Declared before db_, whose initialiser uses it, and so destroyed after it: the directory
  // outlasts the handle on the file inside.
  TempDir dir_;
  store::Database db_{store::Options{(dir_ / "data.db").string(), 5000, 4}};
};

INSTANTIATE_TEST_SUITE_P(Schemas, HistoryPages, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Newest" : "Version0"; });

// The three rows of December 3 were inserted with points 2, 3 and 5 and must come back as 5, 3, 2.
// "(none)" is compared as text, and its bracket sorts below any digit, so it is listed last.
TEST_P(HistoryPages, PagesListEveryRowOnceNewestFirstWithTiesLaterRecordedFirst) {
  runSql(file(),
         "INSERT INTO history VALUES (1, 1, '2026-12-01T00:00:00.000Z', 1), (2, 1, "
         "'2026-12-03T00:00:00.000Z', 2),"
         " (1, 2, '2026-12-03T00:00:00.000Z', 3), (1, 3, '2026-12-02T00:00:00.000Z', 4),"
         " (2, 2, '2026-12-03T00:00:00.000Z', 5), (1, 1, '2026-12-04T00:00:00.000Z', 6),"
         " (1, 4, '(none)', 7);");
  const std::vector<std::string> newestFirst{"1/1/2026-12-04T00:00:00.000Z/6",
                                             "2/2/2026-12-03T00:00:00.000Z/5",
                                             "1/2/2026-12-03T00:00:00.000Z/3",
                                             "2/1/2026-12-03T00:00:00.000Z/2",
                                             "1/3/2026-12-02T00:00:00.000Z/4",
                                             "1/1/2026-12-01T00:00:00.000Z/1",
                                             "1/4/(none)/7"};
  // Limits of 1 and 2 put page ends among the tied rows, where a cursor of time alone would skip
  // or repeat some. 7 makes the last page exactly full, and 50 holds everything at once.
  for (int limit : {1, 2, 3, 7, 50}) {
    SCOPED_TRACE("limit " + std::to_string(limit));
    EXPECT_EQ(walk("", limit, [] {}), newestFirst);
  }
  EXPECT_EQ(walk("uid=1&from=2026-12-03", 1, [] {}),
            (std::vector<std::string>{"1/1/2026-12-04T00:00:00.000Z/6", "1/2/2026-12-03T00:00:00.000Z/3"}))
      << "with the filter's rows only";
  // The end date is exclusive: the row at midnight on December 2 is left out.
  EXPECT_EQ(walk("to=2026-12-02", 1, [] {}),
            (std::vector<std::string>{"1/1/2026-12-01T00:00:00.000Z/1", "1/4/(none)/7"}));
  const Answer last = get("limit=7");
  EXPECT_EQ(last.response.header(kHistoryCursorHeader), "") << "no cursor when nothing follows";
  // A filter that keeps nothing gives null, not an empty list.
  EXPECT_EQ(get("limit=5&from=2030-01-01").body, "{\n    \"history\": null\n}");
}

// Completions arriving between the pages, as the page's "Done" and undo
// make them (now, and at the very time of the row they reverse), and as an
// admin's backdated entry makes them: no row that was there when the walk
// began is skipped or listed twice.
TEST_P(HistoryPages, RowsArrivingBetweenPagesNeitherSkipNorRepeatAny) {
  std::string insert = "INSERT INTO history VALUES ";
  // Four rows share each day, from December 10 for rows 0 to 3 up to December 19 for rows 36 to
  // 39. Pages of three therefore keep ending inside a group of equal times.
  for (int i = 0; i < 40; ++i) {
    insert += (i ? ", " : "") + std::string("(") + std::to_string(i % 3) + ", " + std::to_string(i) +
              ", '2026-12-" + std::to_string(10 + i / 4) + "T00:00:00.000Z', " + std::to_string(i) + ")";
  }
  runSql(file(), insert + ";");
  // A limit above the 40 rows lists them all in one page, before anything is added.
  const std::vector<std::string> before = walk("", 100, [] {});
  ASSERT_EQ(before.size(), 40u);
  int added = 0;
  // The first page holds tasks 39, 38 and 37. After it, added is 1 and the reversal copies task 40
  // - 3 = 37, the very row the cursor stands on. The copy has the same time and a later rowid, so
  // it belongs ahead of the cursor and must not appear. The row of December 30 belongs ahead too,
  // while the backdated one sorts behind all 40 and may still be listed.
  const std::vector<std::string> during = walk("", 3, [&] {
    ++added;
    runSql(file(), "INSERT INTO history VALUES (9, " + std::to_string(100 + added) +
                       ", '2026-12-30T00:00:00.000Z', 1);"
                       "INSERT INTO history SELECT uid, taskid, time, -pointsGained FROM history"
                       "  WHERE taskid = " +
                       std::to_string(40 - 3 * added) +
                       ";"
                       "INSERT INTO history VALUES (9, " +
                       std::to_string(200 + added) + ", '2026-12-0" + std::to_string(1 + added % 9) +
                       "T00:00:00.000Z', 2);");
  });
  std::map<std::string, int> times;
  for (const std::string& row : during) ++times[row];
  // Looking up a row that never came creates it with count 0, so a skipped row fails here as
  // surely as a repeated one.
  for (const std::string& row : before) EXPECT_EQ(times[row], 1) << row;
  // Covers the added rows too: those that were listed at all must have come once.
  for (const auto& [row, n] : times) EXPECT_EQ(n, 1) << row;
}

TEST_P(HistoryPages, AMalformedPageIs400WithNoBodyAndTheWholeListStaysAsItWas) {
  runSql(file(), "INSERT INTO history VALUES (1, 1, '2026-12-01T00:00:00.000Z', 1);");
  // The last query has a good limit and a bad filter, so either part alone is enough to refuse the
  // whole request.
  for (const char* query : {"limit=0", "limit=501", "limit=ten", "limit=2&limit=3", "before=1.41",
                            "limit=2&before=1.4", "limit=2&before=zz", "limit=2&uid=x"}) {
    SCOPED_TRACE(query);
    const Answer a = get(query);
    EXPECT_EQ(a.status, 400);
    EXPECT_EQ(a.body, "");
  }
  const Answer whole = callApi(getHistory, db_, "GET", "", {}, "/getHistory");
  EXPECT_EQ(whole.response.header(kHistoryCursorHeader), "");
  EXPECT_EQ(whole.body,
            "{\n    \"history\": [\n        {\n            \"uid\": 1,\n            \"tid\": 1,\n"
            "            \"time\": \"2026-12-01T00:00:00.000Z\",\n            \"pointsGained\": 1\n        "
            "}\n    ]\n}");
}

// The text 'x' cannot be read as points. Its row is the older of the two, so newest first puts the
// good row ahead of it and that one is still sent.
TEST_P(HistoryPages, AnUnreadableRowAnswers404WithTheRowsOfThePageBeforeIt) {
  runSql(file(),
         "INSERT INTO history VALUES (1, 1, '2026-12-02T00:00:00.000Z', 1), (1, 1, '2026-12-01', 'x');");
  const Answer a = get("limit=5");
  EXPECT_EQ(a.status, 404);
  EXPECT_EQ(rows(a), (std::vector<std::string>{"1/1/2026-12-02T00:00:00.000Z/1"}));
}

}  // namespace
}  // namespace tally::api
