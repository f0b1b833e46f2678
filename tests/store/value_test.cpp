/*
 * Pins down how a stored SQLite value becomes a C++ one. The storage class and the column's
 * declared type together give a Value its kind, and convert() then either fills the target or
 * returns a message and leaves the target alone. Reals reach an integer by way of the text that
 * formatReal writes, so the first table also decides which reals convert. Times are read from text
 * or integers into a TimePoint, and formatRfc3339 makes them readable for the comparisons.
 */
#include "store/value.hpp"
#include "store/time_point.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

namespace tally::store {
namespace {

// The exponent form depends on magnitude, not on the number of digits: 999999 and 0.0001 stay
// plain, while 1e6 and 1e-5 do not. The digits are the fewest that read back as the same double,
// so 0.1 stays short but 0.1 + 0.2 needs seventeen. Exponents have a sign and at least two digits,
// and negative zero keeps its sign.
TEST(FormatReal, ShortestDigitsWithExponentOnlyForVeryLargeOrSmall) {
  const struct {
    double value;
    const char* expected;
  } cases[] = {
      {3.0, "3"},
      {0.1, "0.1"},
      {-2.5, "-2.5"},
      {12.5, "12.5"},
      {100.0, "100"},
      {123456.0, "123456"},
      {999999.0, "999999"},
      {123456.7, "123456.7"},
      {1e6, "1e+06"},
      {1234567.0, "1.234567e+06"},
      {1e21, "1e+21"},
      {1.5e300, "1.5e+300"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
      {0.0001, "0.0001"},
      {0.00012345, "0.00012345"},
      {1e-5, "1e-05"},
      {-1.25e-7, "-1.25e-07"},
      {5e-324, "5e-324"},
      {1.0 / 3.0, "0.3333333333333333"},
      {0.1 + 0.2, "0.30000000000000004"},
      {0.0, "0"},
      {-0.0, "-0"},
      {std::numeric_limits<double>::infinity(), "+Inf"},
      {-std::numeric_limits<double>::infinity(), "-Inf"},
      {std::nan(""), "NaN"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    EXPECT_EQ(formatReal(c.value), c.expected);
  }
}

TEST(ConvertToInt, ParsesBase10WithOptionalSignAndNothingElse) {
  // A number that no row contains, so a target still holding it was not written to.
  constexpr std::int64_t kUnset = 4242;
  const struct {
    const char* text;
    std::int64_t expected;  // kUnset when the text must be refused
    const char* failure;
  } cases[] = {
      {"0", 0, ""},
      {"42", 42, ""},
      {"+7", 7, ""},
      {"-7", -7, ""},
      {"007", 7, ""},
      {"9223372036854775807", std::numeric_limits<std::int64_t>::max(), ""},
      {"-9223372036854775808", std::numeric_limits<std::int64_t>::min(), ""},
      {"9223372036854775808", kUnset, "converting text to int: value out of range"},
      {"-9223372036854775809", kUnset, "converting text to int: value out of range"},
      {"100000000000000000000", kUnset, "converting text to int: value out of range"},
      {"", kUnset, "converting text to int: invalid syntax"},
      {"+", kUnset, "converting text to int: invalid syntax"},
      {"-", kUnset, "converting text to int: invalid syntax"},
      {"+-5", kUnset, "converting text to int: invalid syntax"},
      {"--5", kUnset, "converting text to int: invalid syntax"},
      {" 7", kUnset, "converting text to int: invalid syntax"},
      {"7 ", kUnset, "converting text to int: invalid syntax"},
      {"1_000", kUnset, "converting text to int: invalid syntax"},
      {"0x10", kUnset, "converting text to int: invalid syntax"},
      {"1e3", kUnset, "converting text to int: invalid syntax"},
      {"3.0", kUnset, "converting text to int: invalid syntax"},
      {"abc", kUnset, "converting text to int: invalid syntax"},
      {"a\"b\n", kUnset, "converting text to int: invalid syntax"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    std::int64_t target = kUnset;
    // No message means success, which value_or turns into the empty failure of the table. The
    // messages never quote the input, as the row with a quote and a line break shows. A number one
    // past either limit is reported as out of range rather than as bad syntax.
    const std::optional<std::string> failure = convert(textValue(c.text, declaredAs("")), target);
    EXPECT_EQ(failure.value_or(""), c.failure);
    EXPECT_EQ(target, c.expected);
  }
}

TEST(ConvertToInt, RealGoesThroughItsShortestForm) {
  const struct {
    double value;
    std::int64_t expected;  // -1 when refused
    const char* failure;
  } cases[] = {
      {3.0, 3, ""},
      {-0.0, 0, ""},
      {123456.0, 123456, ""},
      {3.5, -1, "converting real to int: invalid syntax"},
      {1e6, -1, "converting real to int: invalid syntax"},
      {std::nan(""), -1, "converting real to int: invalid syntax"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    std::int64_t target = -1;
    EXPECT_EQ(convert(realValue(c.value), target).value_or(""), c.failure);
    EXPECT_EQ(target, c.expected);
  }
}

// Here the kind alone decides, before any content is looked at: the stored integer 1 is refused
// once its column is declared boolean or timestamp, and a date in text is reported as time, not as
// invalid syntax.
TEST(ConvertToInt, RefusesNullTruthAndTime) {
  const struct {
    Value value;
    const char* failure;
  } cases[] = {
      {nullValue(), "converting NULL to int is unsupported"},
      {integerValue(1, declaredAs("boolean")), "converting boolean to int is unsupported"},
      {integerValue(1, declaredAs("timestamp")), "converting time to int is unsupported"},
      {textValue("2023-07-21", declaredAs("date")), "converting time to int is unsupported"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.failure);
    std::int64_t target = 17;
    EXPECT_EQ(convert(c.value, target).value_or(""), c.failure);
    EXPECT_EQ(target, 17);
  }
}

// The string is not cleared on refusal, so a caller that ignores the message goes on with the
// earlier content.
TEST(ConvertToString, NullIsRefusedAndLeavesTheTarget) {
  std::string target = "unchanged";
  EXPECT_EQ(convert(nullValue(), target).value_or(""), "converting NULL to string is unsupported");
  EXPECT_EQ(target, "unchanged");
}

// The whole declared name has to match, whatever its case; "bool", "dates" and "timestamp with
// time zone" therefore change nothing. A boolean declaration affects integers only and leaves text
// as text, while the three time names affect both.
TEST(DeclaredType, OnlyExactNamesInAnyCaseChangeTheKind) {
  const struct {
    const char* declared;
    Value::Kind integerKind;
    Value::Kind textKind;
  } cases[] = {
      {"", Value::Kind::integer, Value::Kind::text},
      {"integer", Value::Kind::integer, Value::Kind::text},
      {"boolean", Value::Kind::boolean, Value::Kind::text},
      {"BooLean", Value::Kind::boolean, Value::Kind::text},
      {"bool", Value::Kind::integer, Value::Kind::text},
      {"date", Value::Kind::time, Value::Kind::time},
      {"DATETIME", Value::Kind::time, Value::Kind::time},
      {"TimeStamp", Value::Kind::time, Value::Kind::time},
      {"timestamp with time zone", Value::Kind::integer, Value::Kind::text},
      {"dates", Value::Kind::integer, Value::Kind::text},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.declared);
    EXPECT_EQ(integerValue(1, declaredAs(c.declared)).kind, c.integerKind);
    EXPECT_EQ(textValue("2023-07-21", declaredAs(c.declared)).kind, c.textKind);
  }
}

// This differs from C++ truth, where -3 would be true.
TEST(DeclaredType, BooleanIsTrueOnlyAboveZero) {
  EXPECT_TRUE(integerValue(1, declaredAs("boolean")).boolean);
  EXPECT_TRUE(integerValue(7, declaredAs("boolean")).boolean);
  EXPECT_FALSE(integerValue(0, declaredAs("boolean")).boolean);
  EXPECT_FALSE(integerValue(-3, declaredAs("boolean")).boolean);
}

// A date may stand alone or be followed by a space or T and a time, with or without seconds. One
// to nine fraction digits may follow the seconds, and trailing zeros vanish on output: .120 gives
// .12 and .000 gives none. A trailing Z is accepted after any of these, but a numeric offset only
// after seconds, so "14:05+02:00" is refused. Refused text gives the same result as a real
// "0001-01-01", so the two can't be told apart afterwards.
TEST(TimeFromText, LayoutsInTurnAndZeroTimeForAnythingElse) {
  const struct {
    const char* text;
    const char* formatted;
  } cases[] = {
      {"2023-07-21", "2023-07-21T00:00:00Z"},
      {"2023-07-21 14:05", "2023-07-21T14:05:00Z"},
      {"2023-07-21T14:05", "2023-07-21T14:05:00Z"},
      {"2023-07-21 14:05:09", "2023-07-21T14:05:09Z"},
      {"2023-07-21T14:05:09", "2023-07-21T14:05:09Z"},
      {"2023-07-21T14:05:09Z", "2023-07-21T14:05:09Z"},
      {"2023-07-21Z", "2023-07-21T00:00:00Z"},
      {"2023-07-21 14:05:09.5", "2023-07-21T14:05:09.5Z"},
      {"2023-07-21T14:05:09.120", "2023-07-21T14:05:09.12Z"},
      {"2023-07-21 14:05:09.000", "2023-07-21T14:05:09Z"},
      {"2023-07-21 14:05:09.123456789", "2023-07-21T14:05:09.123456789Z"},
      {"2023-07-21 14:05:09.000000001Z", "2023-07-21T14:05:09.000000001Z"},
      {"2023-07-21T14:05:09.5+02:00", "2023-07-21T14:05:09.5+02:00"},
      {"2023-07-21 14:05:09-05:30", "2023-07-21T14:05:09-05:30"},
      {"2023-07-21 14:05:09+00:00", "2023-07-21T14:05:09Z"},
      {"2024-02-29", "2024-02-29T00:00:00Z"},
      {"2000-02-29", "2000-02-29T00:00:00Z"},
      {"0001-01-01", "0001-01-01T00:00:00Z"},
      {"9999-12-31 23:59:59.999999999", "9999-12-31T23:59:59.999999999Z"},
      // Out of range.
      {"2023-02-29", "0001-01-01T00:00:00Z"},
      {"1900-02-29", "0001-01-01T00:00:00Z"},
      {"2023-04-31", "0001-01-01T00:00:00Z"},
      {"2023-13-01", "0001-01-01T00:00:00Z"},
      {"2023-00-10", "0001-01-01T00:00:00Z"},
      {"2023-07-00", "0001-01-01T00:00:00Z"},
      {"2023-07-21 24:00:00", "0001-01-01T00:00:00Z"},
      {"2023-07-21 23:60", "0001-01-01T00:00:00Z"},
      {"2023-07-21 23:59:60", "0001-01-01T00:00:00Z"},
      // Not one of the layouts.
      {"", "0001-01-01T00:00:00Z"},
      {"yesterday", "0001-01-01T00:00:00Z"},
      {"2023-7-21", "0001-01-01T00:00:00Z"},
      {"23-07-21", "0001-01-01T00:00:00Z"},
      {" 2023-07-21", "0001-01-01T00:00:00Z"},
      {"2023-07-21 ", "0001-01-01T00:00:00Z"},
      {"2023-07-21ZZ", "0001-01-01T00:00:00Z"},
      {"2023-07-21 14", "0001-01-01T00:00:00Z"},
      {"2023-07-21t14:05", "0001-01-01T00:00:00Z"},
      {"2023-07-21 14:05:09.", "0001-01-01T00:00:00Z"},
      {"2023-07-21 14:05:09.1234567891", "0001-01-01T00:00:00Z"},
      {"2023-07-21 14:05:09+2:00", "0001-01-01T00:00:00Z"},
      {"2023-07-21 14:05:09+0200", "0001-01-01T00:00:00Z"},
      {"2023-07-21 14:05+02:00", "0001-01-01T00:00:00Z"},
      {"2023-07-21+02:00", "0001-01-01T00:00:00Z"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(formatRfc3339(timeFromText(c.text)), c.formatted);
  }
}

TEST(TimeFromText, ZoneOffsetIsKeptAndTheInstantIsUtc) {
  // 12:05:09.5 UTC.
  EXPECT_EQ(timeFromText("2023-07-21T14:05:09.5+02:00"), (TimePoint{1689941109, 500000000, 120}));
  // 10:35:09.5 is one and a half hours behind UTC, which makes it 12:05:09.5 again. The seconds
  // and nanoseconds thus match the line above, and only the third field, the offset in minutes,
  // differs.
  EXPECT_EQ(timeFromText("2023-07-21 10:35:09.5-01:30"), (TimePoint{1689941109, 500000000, -90}));
  EXPECT_EQ(timeFromText("2023-07-21 12:05:09.5"), (TimePoint{1689941109, 500000000, 0}));
}

TEST(TimeFromText, ZeroTimeIsYearOne) {
  // Day -719162 counted from 1970-01-01, times 86400 seconds.
  EXPECT_EQ(zeroTime(), (TimePoint{-62135596800, 0, 0}));
  EXPECT_EQ(timeFromText("not a time"), zeroTime());
}

// The magnitude picks the unit. Exactly 10^12 is still taken as seconds and lands in the year
// 33658; one more is taken as milliseconds and lands in 2001. Negative values follow the same
// rule: -1'000'000'000'001 is one millisecond before -10^9 seconds, hence the fraction .999 of the
// second before.
TEST(TimeFromInteger, SecondsUpToTenToTheTwelveThenMilliseconds) {
  const struct {
    std::int64_t value;
    const char* formatted;
  } cases[] = {
      {0, "1970-01-01T00:00:00Z"},
      {-1, "1969-12-31T23:59:59Z"},
      {1690000000, "2023-07-22T04:26:40Z"},
      {1'000'000'000'000, "33658-09-27T01:46:40Z"},
      {1'000'000'000'001, "2001-09-09T01:46:40.001Z"},
      {1690000000123, "2023-07-22T04:26:40.123Z"},
      {-1'000'000'000'001, "1938-04-24T22:13:19.999Z"},
      // Far beyond any date the nanoseconds wrap around.
      {std::numeric_limits<std::int64_t>::max(), "1969-12-31T23:59:59.999Z"},
      {std::numeric_limits<std::int64_t>::min(), "1970-01-01T00:00:00Z"},
  };
  // The two extreme rows follow from 64-bit wrapping when milliseconds are multiplied by 10^6. The
  // maximum is 2^63 - 1, and 2^63 times an even number wraps to 0, so -10^6 ns remains, one
  // millisecond before 1970. The minimum wraps to exactly 0.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(formatRfc3339(timeFromInteger(c.value)), c.formatted);
  }
}

// The seconds count from 1970 in UTC, and the offset only moves the clock that is shown: 0 with
// -90 minutes reads 22:30 on the day before. An offset of 0 is written as Z. One second before the
// zero time falls in the year 0000, which is still written with four digits.
TEST(FormatRfc3339, WritesTheValueInItsOwnOffset) {
  const struct {
    TimePoint time;
    const char* expected;
  } cases[] = {
      {{0, 0, 0}, "1970-01-01T00:00:00Z"},
      {{0, 5, 0}, "1970-01-01T00:00:00.000000005Z"},
      {{0, 0, -90}, "1969-12-31T22:30:00-01:30"},
      {{0, 0, 14 * 60}, "1970-01-01T14:00:00+14:00"},
      {{951782400, 250000000, 0}, "2000-02-29T00:00:00.25Z"},
      {{253402300799, 999999999, 0}, "9999-12-31T23:59:59.999999999Z"},
      {{-62135596800, 0, 0}, "0001-01-01T00:00:00Z"},
      {{-62135596801, 0, 0}, "0000-12-31T23:59:59Z"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    EXPECT_EQ(formatRfc3339(c.time), c.expected);
  }
}

// Formatting and parsing share no code, so agreement over the whole calendar
// checks both date computations.
TEST(FormatRfc3339, ReadsBackOverYearsOneToNineThousandNineHundredNinetyNine) {
  constexpr std::int64_t kFirstDay = -719162;  // 0001-01-01
  constexpr std::int64_t kLastDay = 2932896;   // 9999-12-31
  // A step of 97 days gives about 37,650 dates. As 97 does not divide the 146,097 days of the
  // 400-year Gregorian cycle, later cycles are sampled on other days than earlier ones.
  for (std::int64_t day = kFirstDay; day <= kLastDay; day += 97) {
    const TimePoint time{day * 86400 + 45296, 0, 0};  // 12:34:56
    const std::string text = formatRfc3339(time);
    // ASSERT stops at the first mismatch, since one wrong date rule could otherwise report
    // thousands.
    ASSERT_EQ(timeFromText(text), time) << text;
  }
}

}  // namespace
}  // namespace tally::store
