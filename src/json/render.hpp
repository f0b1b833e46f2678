#pragma once

#include "record/record.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace tally::json {

// A record (flat or wrapping lists) or a bare list of records.
template <class V>
concept Renderable = record::Record<V> || record::IsList<V>::value;

// The reply text for `value`: an object per record with its members in
// declaration order, one member or element per line, four spaces per level,
// ": " after each key, no line break at the end. An empty list is null, as
// a list is only ever built by appending. Strings escape the quote, the
// backslash and every control character, and also "<", ">", "&", U+2028 and
// U+2029 so that the text is safe inside HTML; each ill-formed piece of
// UTF-8 becomes \ufffd.
template <Renderable V>
std::string renderJson(const V& value);

// Appends `text` as a JSON string literal, quotes included, escaped as above.
void appendJsonString(std::string& out, std::string_view text);

namespace detail {

void appendJsonInteger(std::string& out, std::int64_t value);
void appendLineBreak(std::string& out, std::size_t level);

template <class V>
void appendJsonValue(std::string& out, const V& value, std::size_t level);

// A guess at the size of the text, close enough that one reservation
// usually holds all of it.
template <class V>
std::size_t estimatedJsonSize(const V& value, std::size_t level) {
  if constexpr (std::is_same_v<V, std::int64_t>) {
    return 20;
  } else if constexpr (std::is_same_v<V, std::string>) {
    return value.size() + 8;
  } else if constexpr (record::IsList<V>::value) {
    std::size_t size = 4 * level + 4;
    for (const auto& element : value) size += 4 * level + 6 + estimatedJsonSize(element, level + 1);
    return size;
  } else {
    std::size_t size = 4 * level + 4;
    record::forEachField(value, [&](std::string_view key, const auto& member) {
      size += 4 * level + 10 + key.size() + estimatedJsonSize(member, level + 1);
    });
    return size;
  }
}

template <class T>
void appendJsonList(std::string& out, const std::vector<T>& list, std::size_t level) {
  if (list.empty()) {
    out.append("null");
    return;
  }
  out.push_back('[');
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (i > 0) out.push_back(',');
    appendLineBreak(out, level + 1);
    appendJsonValue(out, list[i], level + 1);
  }
  appendLineBreak(out, level);
  out.push_back(']');
}

// Appends what stands before a field of an object at `level`: the comma
// after the field before (none for the first), the line break with its
// indent, the key quoted and ": ".
inline void appendFieldHead(std::string& out, std::string_view key, bool first, std::size_t level) {
  if (!first) out.push_back(',');
  appendLineBreak(out, level + 1);
  appendJsonString(out, key);
  out.append(": ");
}

// How many levels of objects have their field heads made in advance.
inline constexpr std::size_t kPreparedLevels = 4;

// The heads of R's fields (appendFieldHead) at `level`, made once per type
// for the first kPreparedLevels levels, as a long list repeats them for each
// element; nothing for a deeper level. Thread-safe: made by the first call.
template <record::Record R>
const std::string* preparedFieldHeads(std::size_t level) {
  static const auto heads = [] {
    std::array<std::array<std::string, record::fieldCount<R>()>, kPreparedLevels> all;
    for (std::size_t at = 0; at < kPreparedLevels; ++at) {
      std::size_t i = 0;
      std::apply(
          [&](const auto&... fields) { ((appendFieldHead(all[at][i], fields.key, i == 0, at), ++i), ...); },
          R::fields());
    }
    return all;
  }();
  return level < kPreparedLevels ? heads[level].data() : nullptr;
}

template <record::Record R>
void appendJsonObject(std::string& out, const R& value, std::size_t level) {
  if constexpr (record::fieldCount<R>() == 0) {
    out.append("{}");
  } else {
    out.push_back('{');
    std::size_t i = 0;
    const std::string* heads = preparedFieldHeads<R>(level);
    record::forEachField(value, [&](std::string_view key, const auto& member) {
      if (heads != nullptr) {
        out.append(heads[i]);
      } else {
        appendFieldHead(out, key, i == 0, level);
      }
      ++i;
      appendJsonValue(out, member, level + 1);
    });
    appendLineBreak(out, level);
    out.push_back('}');
  }
}

template <class V>
void appendJsonValue(std::string& out, const V& value, std::size_t level) {
  if constexpr (std::is_same_v<V, std::int64_t>) {
    appendJsonInteger(out, value);
  } else if constexpr (std::is_same_v<V, std::string>) {
    appendJsonString(out, value);
  } else if constexpr (record::IsList<V>::value) {
    appendJsonList(out, value, level);
  } else {
    static_assert(record::Record<V>, "a field is an integer, a text or a list of records");
    appendJsonObject(out, value, level);
  }
}

}  // namespace detail

template <Renderable V>
std::string renderJson(const V& value) {
  std::string out;
  out.reserve(detail::estimatedJsonSize(value, 0));
  detail::appendJsonValue(out, value, 0);
  return out;
}

// The text renderJson gives for a record whose one member, `key`, is a list
// of records, made in pieces as the elements come: begin(), element() for
// each in order, end(). The pieces joined are byte for byte that text (null
// for no element). Holds the key's view; one object per text.
class JsonListPieces {
 public:
  explicit JsonListPieces(std::string_view key) noexcept : key_(key) {}

  void begin(std::string& out) const {
    out.push_back('{');
    detail::appendLineBreak(out, 1);
    appendJsonString(out, key_);
    out.append(": ");
  }

  template <record::Record R>
  void element(std::string& out, const R& value) {
    out.push_back(any_ ? ',' : '[');
    any_ = true;
    detail::appendLineBreak(out, 2);
    detail::appendJsonObject(out, value, 2);
  }

  void end(std::string& out) const {
    if (any_) {
      detail::appendLineBreak(out, 1);
      out.push_back(']');
    } else {
      out.append("null");
    }
    detail::appendLineBreak(out, 0);
    out.push_back('}');
  }

 private:
  std::string_view key_;
  bool any_ = false;
};

}  // namespace tally::json
