#pragma once

#include <optional>
#include <string_view>

namespace tally::base {

// The ASCII letter in lower case; every other byte as it is (no locale).
constexpr char lowerAscii(char c) noexcept {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// Whether two ASCII texts (header names, extensions, type names) are equal
// when letter case is ignored. Bytes past ASCII must match exactly.
bool equalsIgnoringCase(std::string_view a, std::string_view b) noexcept;

// Whether `text` contains `part` when ASCII letter case is ignored.
bool containsIgnoringCase(std::string_view text, std::string_view part) noexcept;

// The value of a hexadecimal digit of either case, or -1 for any other byte.
constexpr int hexDigit(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The value of `text` when it is one to nine decimal digits and nothing
// else: the fixed-width fields of dates and times.
std::optional<int> decimalDigits(std::string_view text) noexcept;

// A space or horizontal tab: HTTP's optional whitespace.
constexpr bool isSpaceOrTab(char c) noexcept { return c == ' ' || c == '\t'; }

// `text` without the spaces and horizontal tabs at either end: HTTP's
// optional whitespace around header values and list elements.
std::string_view trimSpaces(std::string_view text) noexcept;

// `text` without any ASCII white space at either end (space, \t, \n, \v,
// \f, \r), for values whose writers may pad them more loosely than HTTP
// allows, such as the addresses of a forwarding header.
std::string_view trimWhitespace(std::string_view text) noexcept;

}  // namespace tally::base
