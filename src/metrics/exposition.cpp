/*
 * Decides which names the registry accepts and turns label values, help texts and numbers into
 * text that fits on one line of a rendering. The registry runs the name checks before it stores
 * anything, so rendering writes names as they are and escapes only values and help.
 */
#include "metrics/exposition.hpp"

#include <fmt/format.h>

#include <cmath>

namespace tally::metrics {
namespace {

bool letter(char c) noexcept { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool digit(char c) noexcept { return c >= '0' && c <= '9'; }

}  // namespace

bool validMetricName(std::string_view name) noexcept {
  if (name.empty() || !(letter(name[0]) || name[0] == ':')) return false;
  for (const char c : name) {
    if (!(letter(c) || digit(c) || c == ':')) return false;
  }
  return true;
}

bool validLabelName(std::string_view name) noexcept {
  // The empty test must come first: name[0] may not be read on an empty view.
  if (name.empty() || !letter(name[0]) || name.starts_with("__")) return false;
  for (const char c : name) {
    if (!(letter(c) || digit(c))) return false;
  }
  return true;
}

std::string escapeLabelValue(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (const char c : value) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '"') {
      out += "\\\"";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

// A double quote passes unchanged, unlike in escapeLabelValue: a help text stands without quotes
// around it.
std::string escapeHelp(std::string_view help) {
  std::string out;
  out.reserve(help.size());
  for (const char c : help) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

std::string formatValue(double value) {
  // Handled before fmt, which would write "nan" and "inf".
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "+Inf" : "-Inf";
  return fmt::format("{}", value);
}

}  // namespace tally::metrics
