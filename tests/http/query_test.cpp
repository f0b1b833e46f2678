#include "http/query.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tally::http {
namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

// Keeps a refusal apart from a query without parameters: nullopt for the one, an empty list for
// the other.
std::optional<Pairs> pairs(std::string_view query) {
  const auto parsed = parseQuery(query);
  if (!parsed) return std::nullopt;
  Pairs out;
  for (const QueryParameter& p : *parsed) out.emplace_back(p.name, p.value);
  return out;
}

TEST(ParseQuery, SplitsAndDecodesInOrder) {
  struct Case {
    const char* query;
    Pairs expected;
  };
  // Splitting comes before decoding, so %26 becomes an ampersand inside a value and doesn't start
  // a new parameter. The first = divides name from value: "a=b=c" gives "b=c". Empty pieces
  // between ampersands vanish, but "=x" is kept with an empty name.
  const Case cases[] = {
      {"", {}},
      {"uid=3", {{"uid", "3"}}},
      {"b=2&a=1&b=3", {{"b", "2"}, {"a", "1"}, {"b", "3"}}},
      {"&a=1&&b=2&", {{"a", "1"}, {"b", "2"}}},
      {"flag", {{"flag", ""}}},
      {"a=&=x", {{"a", ""}, {"", "x"}}},
      {"a=b=c", {{"a", "b=c"}}},
      {"q=one+two%20three", {{"q", "one two three"}}},
      {"plus=%2B&amp=%26&eq=%3d", {{"plus", "+"}, {"amp", "&"}, {"eq", "="}}},
      {"from=2026-12-20T10%3A00%2B01%3A00", {{"from", "2026-12-20T10:00+01:00"}}},
      {"n%61me=v", {{"name", "v"}}},
      {"e=%C3%A9", {{"e", "\xC3\xA9"}}},
      {"z=%00", {{"z", std::string(1, '\0')}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    const auto parsed = pairs(c.query);
    ASSERT_TRUE(parsed.has_value());
    EXPECT_EQ(*parsed, c.expected);
  }
}

TEST(ParseQuery, AMalformedEscapeAnywhereRefusesTheWholeQuery) {
  // An escape needs two hex digits, in a name as well as in a value. In "ok=1&bad=%2" the good
  // parameter before the bad one is lost too.
  for (const char* query : {"%", "a=%", "a=%4", "a=%zz", "a=%g0", "a%=1", "ok=1&bad=%2", "a=1%"}) {
    SCOPED_TRACE(query);
    EXPECT_FALSE(parseQuery(query).has_value());
  }
}

TEST(NamedParameters, KeepsTheNamesAskedForAndTellsAMalformedValue) {
  static constexpr std::string_view kNames[] = {"limit", "before"};
  struct Case {
    const char* query;
    const char* expected;  // "name=value" or "name!" for a value that does not decode, joined by " "
  };
  const Case cases[] = {
      {"", ""},
      {"limit=5", "limit=5"},
      {"x=%zz&limit=5&%zz", "limit=5"},
      {"li%6Dit=7&before=1.41", "limit=7 before=1.41"},
      {"limit=%zz", "limit!"},
      {"limit", "limit="},
      {"limit=1&limit=2", "limit=1 limit=2"},
      {"Limit=1&before=a+b", "before=a b"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    std::string got;
    for (const NamedParameter& p : namedParameters(c.query, kNames)) {
      got += (got.empty() ? "" : " ") + p.name + (p.value ? "=" + *p.value : "!");
    }
    EXPECT_EQ(got, c.expected);
  }
}

}  // namespace
}  // namespace tally::http
