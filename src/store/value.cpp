/*
 * Builds column values from what SQLite stored and what the column's declared type makes of it,
 * and converts them into integer or string scan targets. Text and blob values only view the
 * caller's bytes; converting to a string copies them. Conversions report failure by returning a
 * reason and write the target only on success. Reals reach both targets through formatReal, so
 * whether one converts to an integer depends on how it is written.
 */
#include "store/value.hpp"

#include "base/ascii.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>

#include <fmt/format.h>

namespace tally::store {
namespace {

using base::equalsIgnoringCase;

enum class ParseFailure { syntax, range };

// Base 10, an optional sign, digits only: nothing else is a number here.
std::optional<ParseFailure> parseInteger(std::string_view text, std::int64_t& out) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return ParseFailure::syntax;
  // A negative number may be one larger in magnitude: -9223372036854775808 fits,
  // 9223372036854775808 does not.
  const std::uint64_t limit =
      static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + (negative ? 1u : 0u);
  std::uint64_t magnitude = 0;
  bool overflow = false;
  // After an overflow the scan goes on, because a bad character further along makes the whole text
  // a syntax failure, not a range failure.
  for (const char c : text) {
    if (c < '0' || c > '9') return ParseFailure::syntax;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, so that the magnitude never wraps. With the positive limit,
    // 922337203685477580 followed by the digit 8 is compared with (limit - 8) / 10 =
    // 922337203685477579 and is out of range.
    if (magnitude > (limit - digit) / 10) overflow = true;
    if (!overflow) magnitude = magnitude * 10 + digit;
  }
  if (overflow) return ParseFailure::range;
  // Negating as unsigned allows the magnitude 2^63, which would not fit a signed integer before
  // the minus sign is applied.
  out = negative ? static_cast<std::int64_t>(0u - magnitude) : static_cast<std::int64_t>(magnitude);
  return std::nullopt;
}

// The failure names the kind of value, never the value: the column may hold
// a password, and the text ends up in logs.
std::optional<std::string> parseInto(std::string_view kind, std::string_view text, std::int64_t& target) {
  std::int64_t parsed = 0;
  if (const std::optional<ParseFailure> failure = parseInteger(text, parsed)) {
    return fmt::format("converting {} to int: {}", kind,
                       *failure == ParseFailure::range ? "value out of range" : "invalid syntax");
  }
  target = parsed;
  return std::nullopt;
}

std::string unsupported(std::string_view kind, std::string_view target) {
  return fmt::format("converting {} to {} is unsupported", kind, target);
}

// Plain decimal notation of the digits d1 d2 ... dn times 10^(exponent-n+1).
std::string plainDecimal(std::string_view digits, int exponent) {
  // With the digits "15", exponent 2 gives "150" and exponent -3 gives "0.0015"; "1234" with
  // exponent 1 gives "12.34".
  const auto count = static_cast<int>(digits.size());
  if (exponent < 0) {
    return "0." + std::string(static_cast<std::size_t>(-exponent - 1), '0') + std::string(digits);
  }
  if (exponent + 1 >= count) {
    return std::string(digits) + std::string(static_cast<std::size_t>(exponent + 1 - count), '0');
  }
  const auto point = static_cast<std::size_t>(exponent + 1);
  return std::string(digits.substr(0, point)) + "." + std::string(digits.substr(point));
}

}  // namespace

// The whole name must match, so a type such as "datetime(6)" is plain.
Declared declaredAs(std::string_view declaredType) {
  if (equalsIgnoringCase(declaredType, "boolean")) return Declared::boolean;
  if (equalsIgnoringCase(declaredType, "date") || equalsIgnoringCase(declaredType, "datetime") ||
      equalsIgnoringCase(declaredType, "timestamp")) {
    return Declared::time;
  }
  return Declared::plain;
}

Value integerValue(std::int64_t v, Declared declared) {
  Value value;
  if (declared == Declared::boolean) {
    value.kind = Value::Kind::boolean;
    // Zero and negative numbers are both false.
    value.boolean = v > 0;
  } else if (declared == Declared::time) {
    value.kind = Value::Kind::time;
    value.time = timeFromInteger(v);
  } else {
    value.kind = Value::Kind::integer;
    value.integer = v;
  }
  return value;
}

Value realValue(double v) {
  Value value;
  value.kind = Value::Kind::real;
  value.real = v;
  return value;
}

Value textValue(std::string_view v, Declared declared) {
  Value value;
  // Only a time column changes its texts; in a boolean column a text stays text, and "true" is not
  // parsed.
  if (declared == Declared::time) {
    value.kind = Value::Kind::time;
    value.time = timeFromText(v);
  } else {
    value.kind = Value::Kind::text;
    value.bytes = v;
  }
  return value;
}

Value blobValue(std::string_view v) {
  Value value;
  value.kind = Value::Kind::blob;
  value.bytes = v;
  return value;
}

Value nullValue() { return Value{}; }

std::optional<std::string> convert(const Value& value, std::int64_t& target) {
  switch (value.kind) {
    case Value::Kind::integer:
      target = value.integer;
      return std::nullopt;
    case Value::Kind::text:
      return parseInto("text", value.bytes, target);
    case Value::Kind::blob:
      return parseInto("blob", value.bytes, target);
    case Value::Kind::real:
      // 3.0 is written "3" and converts; 2.5 fails as invalid syntax, and so does 1000000.0, which
      // is written "1e+06".
      return parseInto("real", formatReal(value.real), target);
    case Value::Kind::boolean:
      return unsupported("boolean", "int");
    case Value::Kind::time:
      return unsupported("time", "int");
    case Value::Kind::null:
      break;
  }
  return unsupported("NULL", "int");
}

std::optional<std::string> convert(const Value& value, std::string& target) {
  switch (value.kind) {
    case Value::Kind::text:
    case Value::Kind::blob:
      target.assign(value.bytes);
      return std::nullopt;
    case Value::Kind::integer:
      target = std::to_string(value.integer);
      return std::nullopt;
    case Value::Kind::real:
      target = formatReal(value.real);
      return std::nullopt;
    case Value::Kind::boolean:
      target = value.boolean ? "true" : "false";
      return std::nullopt;
    case Value::Kind::time:
      target = formatRfc3339(value.time);
      return std::nullopt;
    case Value::Kind::null:
      break;
  }
  return unsupported("NULL", "string");
}

std::string formatReal(double v) {
  // NaN and the infinities go first because their text has no exponent for the code below to find.
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  // The shortest scientific form has exactly the digits wanted; only the
  // placement of the decimal point is left to decide.
  std::array<char, 32> buffer{};
  const std::to_chars_result result =
      std::to_chars(buffer.data(), buffer.data() + buffer.size(), v, std::chars_format::scientific);
  const std::string_view scientific(buffer.data(), static_cast<std::size_t>(result.ptr - buffer.data()));
  const std::size_t e = scientific.find('e');
  // The exponent keeps its sign and leading zero, which atoi accepts: "+06" reads as 6.
  const int exponent = std::atoi(std::string(scientific.substr(e + 1)).c_str());
  if (exponent < -4 || exponent >= 6) return std::string(scientific);

  std::string_view mantissa = scientific.substr(0, e);
  const bool negative = mantissa.front() == '-';
  if (negative) mantissa.remove_prefix(1);
  // Drops the decimal point: "1.5" becomes "15". A single digit comes without a point, hence the
  // size test. 0.00015 arrives as "1.5e-04", so the digits "15" and exponent -4 give "0.00015".
  std::string digits(mantissa.substr(0, 1));
  if (mantissa.size() > 2) digits += mantissa.substr(2);
  std::string text = negative ? "-" : "";
  text.append(plainDecimal(digits, exponent));
  return text;
}

}  // namespace tally::store
