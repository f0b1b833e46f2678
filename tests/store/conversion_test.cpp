/*
 * Checks what scanning one column gives for pairs of declared type and stored value, into an int
 * and into a string. A table of cases drives a single test: each case gets a database table
 * holding one value, has its storage class confirmed, and is then scanned once per target type.
 * The scanning helper folds success and failure into one comparable record, so a case states
 * either in the same way. On failure the helper also checks the error's kind, its prefix and that
 * the target was left alone.
 */
#include "support/store_fixture.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace tally::store {
namespace {

using testing::caught;
using testing::errorOf;
using testing::StoreTest;

using namespace std::string_literals;

// What a scan into one target gives: the value read, or the failure text of
// the conversion.
struct Outcome {
  // Tells the two meanings of text apart, so that a value reading "x" never equals a failure
  // reading "x".
  bool ok;
  std::string text;

  friend bool operator==(const Outcome&, const Outcome&) = default;
  // gtest prints both sides of a failed comparison with this; the quotes make a leading blank
  // visible, as in the value " 7".
  friend std::ostream& operator<<(std::ostream& out, const Outcome& o) {
    return out << (o.ok ? "value " : "failure ") << '"' << o.text << '"';
  }
};

Outcome is(std::string value) { return {true, std::move(value)}; }
Outcome fails(std::string failure) { return {false, std::move(failure)}; }

// Declared type and storage class are separate inputs, since SQLite may keep a value in a class
// the column's type does not suggest: an integer column keeps 3.5 as real, while a text column
// turns 42 into text.
struct ConversionCase {
  const char* declared;  // the column's declared type
  const char* literal;   // the SQL literal stored in it
  const char* storage;   // the storage class SQLite gives it, so the case tests what it says
  Outcome asInt;
  Outcome asString;
};

// A declared type matters only with a fitting storage class: integer 7 in a boolean column reads
// as "true" and -3 as "false", but 2.5 there reads as a plain real. Letter case does not count,
// and "bool" gets no special reading. For reals the int result follows the string: 3.0 reads as
// "3" and converts, 1e6 reads as "1e+06" and does not. Integers in datetime and timestamp columns
// are taken as seconds or milliseconds since 1970, and unreadable date text gives the year 1.
const ConversionCase kCases[] = {
    {"integer", "42", "integer", is("42"), is("42")},
    {"integer", "-9223372036854775808", "integer", is("-9223372036854775808"), is("-9223372036854775808")},
    {"integer", "NULL", "null", fails("converting NULL to int is unsupported"),
     fails("converting NULL to string is unsupported")},
    {"integer", "'abc'", "text", fails("converting text to int: invalid syntax"), is("abc")},
    {"integer", "3.5", "real", fails("converting real to int: invalid syntax"), is("3.5")},

    {"text", "'42'", "text", is("42"), is("42")},
    {"text", "42", "text", is("42"), is("42")},
    {"text", "'+7'", "text", is("7"), is("+7")},
    {"text", "'-17'", "text", is("-17"), is("-17")},
    {"text", "'9223372036854775808'", "text", fails("converting text to int: value out of range"),
     is("9223372036854775808")},
    {"text", "' 7'", "text", fails("converting text to int: invalid syntax"), is(" 7")},
    {"text", "''", "text", fails("converting text to int: invalid syntax"), is("")},
    {"text", "'h\xc3\xa9llo'", "text", fails("converting text to int: invalid syntax"), is("h\xc3\xa9llo")},
    {"text", "'2023-07-21'", "text", fails("converting text to int: invalid syntax"), is("2023-07-21")},
    {"text", "NULL", "null", fails("converting NULL to int is unsupported"),
     fails("converting NULL to string is unsupported")},

    {"real", "3.0", "real", is("3"), is("3")},
    {"real", "123456", "real", is("123456"), is("123456")},
    {"real", "3.5", "real", fails("converting real to int: invalid syntax"), is("3.5")},
    {"real", "-0.25", "real", fails("converting real to int: invalid syntax"), is("-0.25")},
    {"real", "1e6", "real", fails("converting real to int: invalid syntax"), is("1e+06")},
    {"real", "1e-5", "real", fails("converting real to int: invalid syntax"), is("1e-05")},
    {"real", "NULL", "null", fails("converting NULL to int is unsupported"),
     fails("converting NULL to string is unsupported")},

    {"blob", "x'3432'", "blob", is("42"), is("42")},
    {"blob", "x'0041'", "blob", fails("converting blob to int: invalid syntax"), is("\0A"s)},
    {"blob", "x''", "blob", fails("converting blob to int: invalid syntax"), is("")},
    {"blob", "42", "integer", is("42"), is("42")},
    {"blob", "'42'", "text", is("42"), is("42")},

    {"boolean", "1", "integer", fails("converting boolean to int is unsupported"), is("true")},
    {"boolean", "7", "integer", fails("converting boolean to int is unsupported"), is("true")},
    {"boolean", "0", "integer", fails("converting boolean to int is unsupported"), is("false")},
    {"boolean", "-3", "integer", fails("converting boolean to int is unsupported"), is("false")},
    {"BOOLEAN", "1", "integer", fails("converting boolean to int is unsupported"), is("true")},
    {"boolean", "'yes'", "text", fails("converting text to int: invalid syntax"), is("yes")},
    {"boolean", "2.5", "real", fails("converting real to int: invalid syntax"), is("2.5")},
    {"boolean", "NULL", "null", fails("converting NULL to int is unsupported"),
     fails("converting NULL to string is unsupported")},
    {"bool", "1", "integer", is("1"), is("1")},

    {"date", "'2023-07-21'", "text", fails("converting time to int is unsupported"),
     is("2023-07-21T00:00:00Z")},
    {"datetime", "'2023-07-21 14:05:09.5+02:00'", "text", fails("converting time to int is unsupported"),
     is("2023-07-21T14:05:09.5+02:00")},
    {"timestamp", "'2023-07-21T14:05:09Z'", "text", fails("converting time to int is unsupported"),
     is("2023-07-21T14:05:09Z")},
    {"DateTime", "'2023-07-21 14:05'", "text", fails("converting time to int is unsupported"),
     is("2023-07-21T14:05:00Z")},
    {"date", "'yesterday'", "text", fails("converting time to int is unsupported"),
     is("0001-01-01T00:00:00Z")},
    {"datetime", "1690000000", "integer", fails("converting time to int is unsupported"),
     is("2023-07-22T04:26:40Z")},
    {"timestamp", "1690000000123", "integer", fails("converting time to int is unsupported"),
     is("2023-07-22T04:26:40.123Z")},
    {"datetime", "2.5", "real", fails("converting real to int: invalid syntax"), is("2.5")},
    {"timestamp", "x'3432'", "blob", is("42"), is("42")},
    {"date", "NULL", "null", fails("converting NULL to int is unsupported"),
     fails("converting NULL to string is unsupported")},
    {"timestamp with time zone", "'2023-07-21'", "text", fails("converting text to int: invalid syntax"),
     is("2023-07-21")},
};

class ConversionTest : public StoreTest {
 protected:
  // Scans column x of `table` into `target`, then reports what came out; the
  // target must keep its old value when the conversion fails.
  template <class T>
  Outcome scanInto(const std::string& table, T target) {
    const T before = target;
    Rows rows = db_.query("SELECT x FROM " + table);
    // An EXPECT and not an ASSERT, because gtest's fatal assertions return no value and so do not
    // compile in a function that returns an Outcome.
    EXPECT_TRUE(rows.next());
    const std::optional<Error> caughtError = caught([&] { rows.scan(target); });
    if (!caughtError) return is(toText(target));
    EXPECT_EQ(caughtError->kind(), Error::Kind::conversion);
    const std::string failure = caughtError->what();
    EXPECT_EQ(target, before) << "a failed conversion changed its target";
    // The query selects x alone, so index and name are the same in every case; checking them here
    // lets the case table hold just the text that follows.
    const std::string prefix = "sql: Scan error on column index 0, name \"x\": ";
    EXPECT_EQ(failure.substr(0, prefix.size()), prefix);
    return fails(failure.substr(prefix.size()));
  }

  static std::string toText(std::int64_t v) { return std::to_string(v); }
  static std::string toText(const std::string& v) { return v; }
};

TEST_F(ConversionTest, EachStorageClassAndDeclaredTypeIntoIntAndString) {
  // Numbers the tables c0, c1 and so on, since all cases share one database and a declared type is
  // fixed when its table is created.
  int index = 0;
  for (const ConversionCase& c : kCases) {
    const std::string table = "c" + std::to_string(index++);
    SCOPED_TRACE(std::string(c.declared) + " column holding " + c.literal);
    sql("CREATE TABLE " + table + "(x " + c.declared + "); INSERT INTO " + table + " VALUES(" + c.literal +
        ");");

    std::string storage;
    db_.prepare("SELECT typeof(x) FROM " + table).queryOne({}).scan(storage);
    // Fatal, because with another storage class the expected results below would belong to a
    // different case.
    ASSERT_EQ(storage, c.storage);

    // No case expects -4242 or "unset", so a scan that reports success without writing its target
    // fails the comparison.
    EXPECT_EQ(scanInto(table, std::int64_t{-4242}), c.asInt);
    EXPECT_EQ(scanInto(table, std::string("unset")), c.asString);
  }
}

}  // namespace
}  // namespace tally::store
