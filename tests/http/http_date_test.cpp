/*
 * Checks HTTP dates in both directions: formatHttpDate writes the GMT form with a four-digit year,
 * and parseHttpDate reads that form, the one with a long weekday and the asctime form, or returns
 * nothing. Times are whole seconds since 1970. Where a two-digit year can occur, the current year
 * is passed as a number, so the results don't depend on the clock.
 */
#include "http/http_date.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace tally::http {
namespace {

using std::chrono::seconds;
using std::chrono::sys_seconds;

constexpr sys_seconds kSample{seconds{784111777}};  // Sun, 06 Nov 1994 08:49:37 GMT

TEST(HttpDateTest, FormatsFixdateInGmt) {
  struct Case {
    sys_seconds time;
    std::string text;
  };
  // The third row is the last second of a leap day. The fourth, at -1, shows that times before
  // 1970 are handled and don't wrap.
  const Case cases[] = {
      {kSample, "Sun, 06 Nov 1994 08:49:37 GMT"},
      {sys_seconds{}, "Thu, 01 Jan 1970 00:00:00 GMT"},
      {sys_seconds{seconds{1709251199}}, "Thu, 29 Feb 2024 23:59:59 GMT"},
      {sys_seconds{seconds{-1}}, "Wed, 31 Dec 1969 23:59:59 GMT"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(formatHttpDate(c.time), c.text);
    // Reads the same text back, which holds formatting and parsing to be inverse for each row. The
    // year has four digits, so no current year is needed.
    EXPECT_EQ(parseHttpDate(c.text), c.time);
  }
}

TEST(HttpDateTest, ReadsTheThreeForms) {
  struct Case {
    std::string text;
    std::optional<sys_seconds> time;
  };
  // Second 60 of 08:49 is 08:50:00, which lies 23 seconds after the 37 of kSample.
  const Case cases[] = {
      {"Sun, 06 Nov 1994 08:49:37 GMT", kSample},
      {"Sunday, 06-Nov-94 08:49:37 GMT", kSample},
      {"Sun Nov  6 08:49:37 1994", kSample},
      {"Sun Nov 06 08:49:37 1994", kSample},
      {"  Sun, 06 Nov 1994 08:49:37 GMT\t", kSample},
      // A leap second counts as the next second.
      {"Sun, 06 Nov 1994 08:49:60 GMT", kSample + seconds{23}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parseHttpDate(c.text, 2025), c.time);
  }
}

TEST(HttpDateTest, TwoDigitYearsNeverLieMoreThanFiftyYearsAhead) {
  struct Case {
    std::string yy;
    int currentYear;
    int expectedYear;
  };
  // Of the years with these two digits, the latest one at most 50 years ahead is taken. In 2025,
  // 75 gives 2075, exactly 50 ahead, while 76 would be 51 ahead and falls back to 1976. In 2099,
  // 00 crosses the century to 2100.
  const Case cases[] = {
      {"94", 2025, 1994}, {"23", 2025, 2023}, {"75", 2025, 2075}, {"76", 2025, 1976},
      {"00", 2099, 2100}, {"49", 2099, 2149}, {"50", 2099, 2050},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.yy + " in " + std::to_string(c.currentYear));
    // The weekday is Friday in each row, although 1 January 1994 was a Saturday, so the parser
    // must not check it against the date.
    const auto parsed = parseHttpDate("Friday, 01-Jan-" + c.yy + " 00:00:00 GMT", c.currentYear);
    ASSERT_TRUE(parsed.has_value());
    const std::chrono::year_month_day date{std::chrono::floor<std::chrono::days>(*parsed)};
    EXPECT_EQ(static_cast<int>(date.year()), c.expectedYear);
  }
}

TEST(HttpDateTest, RejectsMalformedAndOutOfRangeDates) {
  const std::string cases[] = {
      "",
      "yesterday",
      "784111777",
      "1994-11-06T08:49:37Z",
      "Sun, 06 Nov 1994 08:49:37",           // no zone
      "Sun, 06 Nov 1994 08:49:37 UTC",       // another zone name
      "Sun, 06 Nov 1994 08:49:37 GMT junk",  // trailing text
      "sun, 06 Nov 1994 08:49:37 GMT",       // names are case-sensitive
      "Sun, 06 nov 1994 08:49:37 GMT",
      "Sun, 6 Nov 1994 08:49:37 GMT",  // one-digit day
      "Sun, 06 Nov 94 08:49:37 GMT",   // two-digit year in the preferred form
      "Sun, 06 Foo 1994 08:49:37 GMT",
      "Xyz, 06 Nov 1994 08:49:37 GMT",
      "Sunday, 06 Nov 1994 08:49:37 GMT",  // long weekday in the preferred form
      "Sun, 06-Nov-94 08:49:37 GMT",       // short weekday in the obsolete form
      "Sun, 31 Feb 2024 08:49:37 GMT",     // no such day
      "Sun, 00 Nov 1994 08:49:37 GMT",
      "Sun, 06 Nov 1994 24:00:00 GMT",
      "Sun, 06 Nov 1994 08:60:00 GMT",
      "Sun, 06 Nov 1994 08:49:61 GMT",
      "Sun, 06 Nov 1994 8:49:37 GMT",
      "Sun, 06 Nov 1994 08:49:3a GMT",
      "Sun Nov 6 08:49:37 1994",  // asctime day must be two characters
      "Sun Nov  6 08:49:37 94",
      "Sun Nov  6 08:49:37 1994 GMT",
  };
  for (const std::string& text : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(parseHttpDate(text, 2025), std::nullopt);
  }
}

}  // namespace
}  // namespace tally::http
