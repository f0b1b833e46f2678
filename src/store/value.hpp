#pragma once

#include "store/time_point.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tally::store {

// One column of a result row, with SQLite's storage class already adjusted by
// the column's declared type (booleans and points in time).
struct Value {
  enum class Kind { null, integer, real, text, blob, boolean, time };

  Kind kind = Kind::null;
  std::int64_t integer = 0;
  double real = 0;
  std::string_view bytes;  // text or blob; valid only until the row moves on
  bool boolean = false;
  TimePoint time;
};

// What a column's declared type (compared in lower case) makes of its
// values: integers in a "boolean" column become truth values, integers and
// texts in a "date", "datetime" or "timestamp" column become points in time;
// any other type keeps them as stored. Worked out once per column of a
// result, not once per value.
enum class Declared { plain, boolean, time };
Declared declaredAs(std::string_view declaredType);

// Builds the value of a column from its storage class and what its declared
// type makes of it.
Value integerValue(std::int64_t v, Declared declared);
Value realValue(double v);
Value textValue(std::string_view v, Declared declared);
Value blobValue(std::string_view v);
Value nullValue();

// Conversion into a scan target. Each gives nothing on success and the reason
// on failure ("converting NULL to int is unsupported", "converting text to
// int: invalid syntax", ...), which never quotes the value; the target is
// left as it was on failure.
std::optional<std::string> convert(const Value& value, std::int64_t& target);
std::optional<std::string> convert(const Value& value, std::string& target);

// The shortest decimal form of a floating-point number that reads back to the
// same value, with an exponent of at least two digits when the decimal
// exponent is below -4 or at least 6: "3" for 3.0, "0.0001", "1e-05",
// "123456", "1e+06", "1.5e+300", "+Inf", "NaN".
std::string formatReal(double v);

}  // namespace tally::store
