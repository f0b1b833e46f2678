/*
 * Formats the time and the JSON detail that a change records.
 */
#include "api/common/change_stamps.hpp"

#include "base/iso_time.hpp"
#include "json/render.hpp"

#include <chrono>

namespace tally::api {

std::string serverTime() { return base::isoText(std::chrono::system_clock::now()); }

std::string detailOf(std::initializer_list<std::pair<std::string_view, DetailValue>> members) {
  std::string out = "{";
  for (const auto& [key, value] : members) {
    // Beyond the opening brace means a member is already written: {"a", 1}, {"b", "x"} gives
    // {"a":1,"b":"x"}, and no members give {}.
    if (out.size() > 1) out += ',';
    json::appendJsonString(out, key);
    out += ':';
    if (const auto* number = std::get_if<std::int64_t>(&value)) {
      out += std::to_string(*number);
    } else {
      json::appendJsonString(out, std::get<std::string>(value));
    }
  }
  out += '}';
  return out;
}

}  // namespace tally::api
