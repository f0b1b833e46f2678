#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tally::http {

// What a "+" stands for: itself in a path, a space in a query's names and
// values (form encoding).
enum class Plus { itself, space };

// `text` with each "%XX" (hexadecimal, either case) replaced by its byte.
// Empty when a "%" is not followed by two hexadecimal digits. The bytes are
// not checked further: "%00" or invalid UTF-8 is for the caller to judge.
std::optional<std::string> percentDecode(std::string_view text, Plus plus);

}  // namespace tally::http
