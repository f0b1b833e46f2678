/*
 * Compares and trims ASCII text without a locale and reads short decimal numbers. Both trims share
 * one helper and return views into the caller's text, which must therefore outlive them.
 */
#include "base/ascii.hpp"

#include <algorithm>

namespace tally::base {

namespace {

bool sameLetter(char x, char y) noexcept { return lowerAscii(x) == lowerAscii(y); }

std::string_view trimmed(std::string_view text, std::string_view blanks) noexcept {
  const auto first = text.find_first_not_of(blanks);
  if (first == std::string_view::npos) return {};
  // A first character to keep was found, so a last one exists too and the subtraction cannot wrap.
  return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

}  // namespace

bool equalsIgnoringCase(std::string_view a, std::string_view b) noexcept {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), sameLetter);
}

bool containsIgnoringCase(std::string_view text, std::string_view part) noexcept {
  return std::search(text.begin(), text.end(), part.begin(), part.end(), sameLetter) != text.end();
}

std::string_view trimSpaces(std::string_view text) noexcept { return trimmed(text, " \t"); }

std::string_view trimWhitespace(std::string_view text) noexcept { return trimmed(text, " \t\n\v\f\r"); }

std::optional<int> decimalDigits(std::string_view text) noexcept {
  // Nine digits reach at most 999999999, which fits a 32-bit int, so the loop below cannot
  // overflow.
  if (text.empty() || text.size() > 9) return std::nullopt;
  int value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  return value;
}

}  // namespace tally::base
