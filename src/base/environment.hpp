#pragma once

#include <chrono>
#include <cstdint>
#include <stdexcept>
#include <string>

namespace tally::base {

// A setting that cannot be used; the message names the variable and the value.
struct SettingError : std::invalid_argument {
  using std::invalid_argument::invalid_argument;
};

// The variable's value, or `fallback` when it is unset or empty.
std::string envText(const char* name, const std::string& fallback);

// A whole number in [min, max], or `fallback` when unset or empty. Throws
// SettingError for anything else.
std::int64_t envInteger(const char* name, std::int64_t fallback, std::int64_t min, std::int64_t max);

}  // namespace tally::base
