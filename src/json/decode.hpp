#pragma once

#include "record/record.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

namespace tally::json {

// Deep enough for any sane body, shallow enough for the parser's recursion
// to stay well inside a thread's stack.
inline constexpr std::size_t kMaxJsonDepth = 10000;

enum class DecodeError {
  none,
  syntax,        // empty body, white space only, or malformed first value: no field set
  notAnObject,   // the first value is an array, string, number or boolean: no field set
  typeMismatch,  // a member's value does not fit its field: the other members are set
  tooLong,       // a text is longer than its field's limit: the field holds the part within
                 // the limit, the other members are set
};

struct DecodeResult {
  DecodeError error = DecodeError::none;
  // What went wrong, for the request's error list; empty on success.
  std::string message;
  // Bit i is set when the object gave field i of the record (in the order of
  // fields()) a value: a member with that key whose value is not null. A
  // null member, an absent one, a mismatched one and a body that is not an
  // object leave the bit clear.
  std::uint64_t seen = 0;

  bool ok() const noexcept { return error == DecodeError::none; }
};

// Fills `record` from the first JSON value of `body`; bytes after that value
// are never looked at.
//
// - null: success, `record` unchanged (a fresh record stays at its zeros).
// - an object: each member goes to the field whose key equals its name, else
//   to the first field whose key equals it ignoring letter case (keys are
//   ASCII; as in Unicode case folding, "\u017f" matches an "s" and the Kelvin
//   sign a "k"), else it is skipped whatever its value. A later member
//   overrides an earlier one; a null value leaves the field alone. Integer
//   fields take only integers without fraction or exponent inside the signed
//   64-bit range ("-0" is 0); text fields take strings, escapes decoded,
//   ill-formed UTF-8 and lone surrogate escapes turned into U+FFFD. Any other
//   value keeps the field as it was and makes the result a typeMismatch once
//   the object has ended. A text field with a limit (record::TextLimit)
//   keeps no more of its text than the limit while reading it: a longer
//   text leaves the field with its longest prefix of whole characters within
//   the limit (counted after the UTF-8 repair) and makes the result tooLong
//   once the object has ended. The first mismatch or overlong text decides
//   the result and its message.
// - anything else, or a syntax error anywhere in the first value: failure
//   and `record` is untouched.
//
// Nesting deeper than kMaxJsonDepth levels counts as a syntax error.
template <record::FlatRecord R>
DecodeResult decodeJson(std::string_view body, R& record);

// Whether the decoding gave the field `key` of R (its key exactly as
// declared) a value; false for a key R does not declare.
template <record::FlatRecord R>
bool gaveValue(const DecodeResult& result, std::string_view key);

// Appends `bytes` to `out` with every ill-formed piece replaced by U+FFFD.
void appendValidUtf8(std::string& out, std::string_view bytes);

namespace detail {

// Where a decoded member lands: exactly one of `integer` and `text` is set.
struct FieldTarget {
  std::string_view key;
  std::int64_t* integer = nullptr;
  std::string* text = nullptr;
  record::TextLimit limit{};
};

// Decodes `body` into the targets. The caller commits them only when
// `committable` comes back true (an object was read to its end).
DecodeResult decodeInto(std::string_view body, std::span<const FieldTarget> targets, bool& committable);

template <class R, class T>
FieldTarget fieldTarget(const record::Field<R, T>& field, R& record) {
  FieldTarget target;
  target.key = field.key;
  target.limit = field.limit;
  if constexpr (std::is_same_v<T, std::int64_t>) {
    target.integer = &(record.*(field.member));
  } else {
    target.text = &(record.*(field.member));
  }
  return target;
}

template <record::FlatRecord R>
auto fieldTargets(R& record) {
  return std::apply(
      [&](const auto&... fields) {
        return std::array<FieldTarget, sizeof...(fields)>{fieldTarget(fields, record)...};
      },
      R::fields());
}

}  // namespace detail

template <record::FlatRecord R>
DecodeResult decodeJson(std::string_view body, R& record) {
  static_assert(record::fieldCount<R>() <= 64, "DecodeResult::seen holds one bit per field");
  R work = record;
  const auto targets = detail::fieldTargets(work);
  bool committable = false;
  DecodeResult result = detail::decodeInto(body, targets, committable);
  if (committable) record = std::move(work);
  return result;
}

template <record::FlatRecord R>
bool gaveValue(const DecodeResult& result, std::string_view key) {
  std::size_t index = 0;
  bool gave = false;
  std::apply(
      [&](const auto&... fields) {
        ((gave = gave || (fields.key == key && (result.seen >> index & 1U) != 0), ++index), ...);
      },
      R::fields());
  return gave;
}

}  // namespace tally::json
