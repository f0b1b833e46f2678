/*
 * Follows the history filter from the text of a time to the rows of a reply. canonicalTime turns
 * the accepted forms of a date or time into one UTC form, parseHistoryFilter reads uid, from and
 * to out of a query string, and GET /getHistory applies them to a database file. The bounds only
 * work because the stored times and the parsed ones have the same fixed form, in which the order
 * of the text is the order in time. The fixture at the end keeps rows right at the edges of the
 * ranges it asks for.
 */
#include "ledger/history_filter.hpp"

#include "api/history/history.hpp"
#include "base/iso_time.hpp"
#include "support/api_call.hpp"
#include "support/test_support.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tally::ledger {
namespace {

using testing::Answer;
using testing::callApi;
using testing::runSql;
using testing::TempDir;

// A time without a zone is taken as UTC, and an offset is subtracted: 00:30+01:00 on the 20th is
// 23:30 on the 19th, and 23:30 at -01:30 on New Year's Eve is 01:00 in the next year. Fractions
// are brought to exactly three digits, so .5 becomes .500.
TEST(CanonicalTime, AcceptedFormsBecomeOneComparableUtcForm) {
  struct Case {
    const char* text;
    const char* expected;
  };
  const Case cases[] = {
      {"2026-12-20", "2026-12-20T00:00:00.000Z"},
      {"2026-12-20T10:05", "2026-12-20T10:05:00.000Z"},
      {"2026-12-20T10:05:09", "2026-12-20T10:05:09.000Z"},
      {"2026-12-20T10:05:09Z", "2026-12-20T10:05:09.000Z"},
      {"2026-12-20T10:05:09.5Z", "2026-12-20T10:05:09.500Z"},
      {"2026-12-20T10:05:09.123Z", "2026-12-20T10:05:09.123Z"},
      {"2026-12-20T10:05:09.123456789Z", "2026-12-20T10:05:09.123Z"},
      {"2026-12-20T00:30+01:00", "2026-12-19T23:30:00.000Z"},
      {"2026-12-31T23:30:00.250-01:30", "2027-01-01T01:00:00.250Z"},
      {"2026-12-20T10:00-00:00", "2026-12-20T10:00:00.000Z"},
      {"2024-02-29T23:59:59.999Z", "2024-02-29T23:59:59.999Z"},
      {"0000-01-01", "0000-01-01T00:00:00.000Z"},
      {"9999-12-31T23:59Z", "9999-12-31T23:59:00.000Z"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // A refusal shows up as the text "(refused)" in the failure message, with no read from an
    // empty optional.
    EXPECT_EQ(base::canonicalTime(c.text).value_or("(refused)"), c.expected);
  }
}

// The last two are well formed but leave the four-digit years once converted: half past midnight
// on 0000-01-01 at +01:00 falls before year 0, and 23:30 on 9999-12-31 at -01:00 falls in year
// 10000. A fraction may have nine digits, not ten.
TEST(CanonicalTime, RefusesWhatIsNotADateOrTimeOfThoseForms) {
  for (const char* text : {"",
                           "yesterday",
                           "2026-12-20 10:00",
                           "2026-12-20t10:00",
                           "2026-12-20T10:00z",
                           "2026-12-20T10",
                           "2026-12-20T",
                           "2026-12-20Z",
                           "2026-12-20+01:00",
                           "20261220",
                           "2026-1-20",
                           "26-12-20",
                           "+2026-12-20",
                           " 2026-12-20",
                           "2026-12-20 ",
                           "2023-02-29",
                           "2026-13-01",
                           "2026-00-10",
                           "2026-12-00",
                           "2026-12-32",
                           "2026-04-31",
                           "2026-12-20T24:00",
                           "2026-12-20T10:60",
                           "2026-12-20T10:00:60",
                           "2026-12-20T10:00:00.",
                           "2026-12-20T10:00:00,5",
                           "2026-12-20T10:00:00.1234567890Z",
                           "2026-12-20T10:00+0100",
                           "2026-12-20T10:00+01",
                           "2026-12-20T10:00+24:00",
                           "2026-12-20T10:00+01:60",
                           "2026-12-20T10:00:00.000Z'--",
                           "0000-01-01T00:30+01:00",
                           "9999-12-31T23:30-01:00"}) {
    SCOPED_TRACE(text);
    // The streamed part is evaluated only if the expectation fails, and then the optional does
    // hold a value.
    EXPECT_FALSE(base::canonicalTime(text).has_value()) << *base::canonicalTime(text);
  }
}

// A name that does not decode cannot be uid, from or to, so "u%zzid=5" is skipped and does not
// count as a second uid beside "uid=4". A name that does decode counts under its decoded form:
// "%75id=6" sets uid to 6.
TEST(ParseHistoryFilter, IgnoresMalformedEscapesOutsideUidFromAndTo) {
  struct Case {
    const char* query;
    std::optional<std::int64_t> uid;
  };
  for (const Case& c :
       {Case{"x=%zz", {}}, Case{"other=%4", {}}, Case{"%zz=1&uid=3", 3}, Case{"uid=3&a%=b", 3}, Case{"%", {}},
        Case{"u%zzid=5&uid=4", 4}, Case{"x=%zz&%75id=6", 6}, Case{"=%zz&uid=7", 7}}) {
    SCOPED_TRACE(c.query);
    const auto filter = ledger::parseHistoryFilter(c.query);
    ASSERT_TRUE(filter.has_value());
    EXPECT_EQ(filter->uid, c.uid);
  }
}

TEST(ParseHistoryFilter, ReadsUidFromAndToAndIgnoresOtherParameters) {
  const auto none = ledger::parseHistoryFilter("");
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());

  const auto ignored = ledger::parseHistoryFilter("_=1703000000&page=2");
  ASSERT_TRUE(ignored.has_value());
  EXPECT_TRUE(ignored->empty());

  // The parameters may come in any order, a bare "x" without "=" is ignored, and uid may be
  // negative. Decoded, the upper bound is 2026-12-21T00:00+01:00, which is 23:00 UTC on the 20th.
  const auto all = ledger::parseHistoryFilter("to=2026-12-21T00%3A00%2B01%3A00&uid=-3&from=2026-12-14&x");
  ASSERT_TRUE(all.has_value());
  EXPECT_EQ(all->uid, -3);
  EXPECT_EQ(all->from, "2026-12-14T00:00:00.000Z");
  EXPECT_EQ(all->to, "2026-12-20T23:00:00.000Z");
}

// A repeated parameter is refused even when both values agree, as in "uid=1&uid=1".
// 9223372036854775808 is one more than int64_t can hold. Names are decoded first, so
// "%75id=1&uid=2" is a repeated uid and "u%69d=%zz" is a uid with a malformed value.
TEST(ParseHistoryFilter, RefusesMalformedOrRepeatedParameters) {
  for (const char* query :
       {"uid=", "uid=ann", "uid=3.0", "uid=+3", "uid=%203", "uid=0x10", "uid=9223372036854775808",
        "uid=1&uid=1", "from=", "from=today", "to=2026-12-32", "from=2026-12-01&from=2026-12-02", "to=1&to=2",
        "uid=%zz", "from=%", "to=%4", "u%69d=%zz", "%75id=1&uid=2", "x=%zz&uid=one"}) {
    SCOPED_TRACE(query);
    EXPECT_FALSE(ledger::parseHistoryFilter(query).has_value());
  }
}

// GET /getHistory with and without a filter, against a real file.
class HistoryFilterTest : public ::testing::Test {
 protected:
  // Two rows lie one millisecond apart on either side of midnight on 2026-12-14, and one is
  // exactly at midnight on 2026-12-21, so a wrong comparison at either bound changes the result.
  void SetUp() override {
    // Hand-made: no NOT NULL, for the rows with a NULL time the cases add.
    runSql(dir_ / "data.db",
           "CREATE TABLE history (uid INTEGER, taskid INTEGER, time TEXT, pointsGained INTEGER);"
           "INSERT INTO history VALUES"
           " (1, 1, '2026-12-13T23:59:59.999Z', 5),"
           " (2, 1, '2026-12-14T00:00:00.000Z', 5),"
           " (1, 2, '2026-12-16T10:00:00.000Z', 3),"
           " (1, 2, '2026-12-16T10:01:00.000Z', -3),"
           " (2, 3, '2026-12-21T00:00:00.000Z', 4);");
  }

  // Calls the handler directly, without a session or cookie; the target carries both the path and
  // the query.
  Answer get(const std::string& target) { return callApi(api::getHistory, db_, "GET", "", {}, target); }

  // The times of the rows a reply lists, in its order.
  static std::vector<std::string> times(const Answer& a) {
    std::vector<std::string> out;
    std::size_t at = 0;
    while ((at = a.body.find("\"time\": \"", at)) != std::string::npos) {
      // 9 is the length of the marker searched for, so the position moves to the first character
      // of the time, which then runs to the next quote. A change in how the JSON is spaced would
      // make the search find nothing.
      at += 9;
      out.push_back(a.body.substr(at, a.body.find('"', at) - at));
    }
    return out;
  }

  TempDir dir_;
  store::Database db_{store::Options{(dir_ / "data.db").string(), store::kBusyTimeoutMs, 4}};
};

TEST_F(HistoryFilterTest, WithoutParametersEveryRowAsBefore) {
  const Answer plain = get("/getHistory");
  EXPECT_EQ(plain.status, 200);
  EXPECT_EQ(times(plain).size(), 5u);
  // An empty query, a lone "&" and an unknown parameter must give the same bytes as no query at
  // all.
  for (const char* target : {"/getHistory?", "/getHistory?&", "/getHistory?_=1703000000"}) {
    SCOPED_TRACE(target);
    const Answer a = get(target);
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.body, plain.body);
  }
}

// The lower bound is inclusive and the upper one exclusive: the row at midnight on 2026-12-14 is
// listed for from=2026-12-14 and left out for to=2026-12-14. One millisecond more turns both
// around, which the case with .001Z shows. Bounds in reverse order give no rows, not an error.
TEST_F(HistoryFilterTest, UidFromAndToNarrowTheRows) {
  struct Case {
    const char* query;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {"uid=1", {"2026-12-13T23:59:59.999Z", "2026-12-16T10:00:00.000Z", "2026-12-16T10:01:00.000Z"}},
      {"uid=7", {}},
      {"from=2026-12-14",
       {"2026-12-14T00:00:00.000Z", "2026-12-16T10:00:00.000Z", "2026-12-16T10:01:00.000Z",
        "2026-12-21T00:00:00.000Z"}},
      {"to=2026-12-14", {"2026-12-13T23:59:59.999Z"}},
      {"from=2026-12-14&to=2026-12-21",
       {"2026-12-14T00:00:00.000Z", "2026-12-16T10:00:00.000Z", "2026-12-16T10:01:00.000Z"}},
      {"from=2026-12-16T10%3A00%3A00.001Z&to=2026-12-21T00%3A00%3A00.001Z",
       {"2026-12-16T10:01:00.000Z", "2026-12-21T00:00:00.000Z"}},
      {"uid=2&from=2026-12-14T01:00%2B01:00&to=2026-12-15", {"2026-12-14T00:00:00.000Z"}},
      {"from=2026-12-21&to=2026-12-14", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    const Answer a = get(std::string("/getHistory?") + c.query);
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(times(a), c.expected);
  }
  // A filter that matches nothing is still a success, and the empty list is written as null.
  EXPECT_EQ(get("/getHistory?uid=7").body, "{\n    \"history\": null\n}");
}

TEST_F(HistoryFilterTest, AMalformedEscapeInAnotherParameterIsIgnored) {
  const Answer plain = get("/getHistory");
  const Answer other = get("/getHistory?x=%zz");
  EXPECT_EQ(other.status, 200);
  EXPECT_EQ(other.body, plain.body);
  EXPECT_EQ(times(get("/getHistory?cache=%&uid=2")),
            (std::vector<std::string>{"2026-12-14T00:00:00.000Z", "2026-12-21T00:00:00.000Z"}));
}

TEST_F(HistoryFilterTest, AMalformedQueryIs400WithNoBody) {
  // An offset's "+" must be escaped: as it stands it is a space.
  for (const char* query : {"uid=one", "from=2026-12-14'%20OR%20'1'='1", "to=", "uid=1&uid=2", "from=%",
                            "from=2026-12-14T01:00+01:00"}) {
    SCOPED_TRACE(query);
    const Answer a = get(std::string("/getHistory?") + query);
    EXPECT_EQ(a.status, 400);
    EXPECT_EQ(a.body, "");
  }
}

// The second row added has a NULL time and cannot be read. The reply is then a 404 whose body
// lists the row before it as a bare array, without the "history" key that a complete reply has.
// The filter must not change this.
TEST_F(HistoryFilterTest, FilteredRowsFollowTheSameReadingRules) {
  runSql(dir_ / "data.db",
         "INSERT INTO history VALUES (3, 1, '2026-12-17T00:00:00.000Z', 1), (3, 1, NULL, 2);");
  const Answer a = get("/getHistory?uid=3");
  EXPECT_EQ(a.status, 404);
  EXPECT_EQ(
      a.body,
      "[\n    {\n        \"uid\": 3,\n        \"tid\": 1,\n        \"time\": \"2026-12-17T00:00:00.000Z\",\n"
      "        \"pointsGained\": 1\n    }\n]");

  // No schema is put into this directory, so there is no history table to query and the reply is
  // 500.
  TempDir empty;
  store::Database nowhere(store::Options{(empty / "data.db").string(), store::kBusyTimeoutMs, 4});
  EXPECT_EQ(callApi(api::getHistory, nowhere, "GET", "", {}, "/getHistory?uid=1").status, 500);
}

}  // namespace
}  // namespace tally::ledger
