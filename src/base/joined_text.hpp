#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <string_view>

namespace tally::base {

// The texts `Parts` one after the other, joined when the program is
// compiled: a constant made of named constant pieces, such as an SQL
// condition that more than one statement shares.
template <const std::string_view&... Parts>
inline constexpr auto kJoinedChars = [] {
  std::array<char, (Parts.size() + ... + 0)> out{};
  std::size_t at = 0;
  ((std::copy(Parts.begin(), Parts.end(), out.begin() + at), at += Parts.size()), ...);
  return out;
}();

template <const std::string_view&... Parts>
inline constexpr std::string_view kJoined{kJoinedChars<Parts...>.data(), kJoinedChars<Parts...>.size()};

}  // namespace tally::base
