#include "base/ascii.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string_view>
#include <utility>
#include <vector>

namespace tally::base {
namespace {

// The two trims differ on purpose: HTTP's optional whitespace is only space
// and tab, so a value ending in \r or \v keeps it (and fails to parse), while
// a forwarding header's addresses may be padded with any white space.
TEST(Trim, SpacesAndTabsForHttpAnyWhiteSpaceForLooseLists) {
  struct Case {
    std::string_view in;
    std::string_view spaces;
    std::string_view whitespace;
  };
  const std::vector<Case> cases = {
      {"", "", ""},
      {" \t ", "", ""},
      {"a", "a", "a"},
      {" \ta b\t ", "a b", "a b"},
      {"\r\na\v\f", "\r\na\v\f", "a"},
      {" \va\r ", "\va\r", "a"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.in));
    EXPECT_EQ(trimSpaces(c.in), c.spaces);
    EXPECT_EQ(trimWhitespace(c.in), c.whitespace);
  }
}

TEST(Ascii, LetterCaseIsFoldedForAsciiLettersOnly) {
  struct Case {
    std::string_view a;
    std::string_view b;
    bool equal;
  };
  const std::vector<Case> cases = {
      {"Content-Type", "content-type", true},
      {"", "", true},
      {"abc", "abcd", false},
      {"\xC3\x89", "\xC3\xA9", false},  // "É" and "é": no folding past ASCII
      {"[", "{", false},                // 0x5B and 0x7B differ by the case bit but are no letters
      {"@", "`", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.a) + " " + ::testing::PrintToString(c.b));
    EXPECT_EQ(equalsIgnoringCase(c.a, c.b), c.equal);
  }
  EXPECT_TRUE(containsIgnoringCase("X-Session-Token", "TOKEN"));
  EXPECT_FALSE(containsIgnoringCase("X-Session", "token"));
}

TEST(Ascii, HexDigitsOfEitherCaseAndNothingElse) {
  EXPECT_EQ(hexDigit('0'), 0);
  EXPECT_EQ(hexDigit('9'), 9);
  EXPECT_EQ(hexDigit('a'), 10);
  EXPECT_EQ(hexDigit('F'), 15);
  for (const char c : std::string_view("gG/:@`\0 ", 8)) EXPECT_EQ(hexDigit(c), -1) << static_cast<int>(c);
}

TEST(DecimalDigits, OneToNineDigitsAndNothingElse) {
  const std::vector<std::pair<std::string_view, std::optional<int>>> cases = {
      {"0", 0},
      {"07", 7},
      {"2026", 2026},
      {"999999999", 999999999},
      {"", std::nullopt},
      {"1000000000", std::nullopt},
      {"12a", std::nullopt},
      {" 1", std::nullopt},
      {"-1", std::nullopt},
      {"+1", std::nullopt},
      {"\xd9\xa3", std::nullopt},  // an Arabic-Indic digit is not a decimal digit here
  };
  for (const auto& [text, value] : cases) EXPECT_EQ(decimalDigits(text), value) << text;
}

}  // namespace
}  // namespace tally::base
