/*
 * Reads settings from environment variables, with a fallback for unset or empty ones.
 */
#include "base/environment.hpp"

#include <charconv>
#include <cstdlib>

#include <fmt/format.h>

namespace tally::base {

std::string envText(const char* name, const std::string& fallback) {
  const char* value = std::getenv(name);
  return value == nullptr || *value == '\0' ? fallback : std::string(value);
}

std::int64_t envInteger(const char* name, std::int64_t fallback, std::int64_t min, std::int64_t max) {
  const char* value = std::getenv(name);
  // The fallback is returned as it is, without a check against min and max.
  if (value == nullptr || *value == '\0') return fallback;
  const std::string_view text(value);
  std::int64_t number = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), number);
  // from_chars stops at the first character it cannot use: "80x" gives 80 without an error, and
  // only the comparison of `end` refuses it.
  if (ec != std::errc() || end != text.data() + text.size() || number < min || number > max) {
    throw SettingError(fmt::format("{}=\"{}\" is not a whole number from {} to {}", name, text, min, max));
  }
  return number;
}

}  // namespace tally::base
