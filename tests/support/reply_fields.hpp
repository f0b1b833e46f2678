#pragma once

#include <cstdint>
#include <string>

namespace tally::testing {

// Crude readers of a reply's field, for tests: the first `"key": ` in the
// body as the service pretty-prints it, whatever object it is in.

// The number after `"key": `, or -999 when the body has no such field.
inline std::int64_t numberIn(const std::string& body, const std::string& key) {
  const std::string marker = "\"" + key + "\": ";
  const auto at = body.find(marker);
  return at == std::string::npos ? -999 : std::stoll(body.substr(at + marker.size()));
}

// The text of `"key": "..."` (escapes left as written), or "<none>".
inline std::string textIn(const std::string& body, const std::string& key) {
  const std::string marker = "\"" + key + "\": \"";
  const auto at = body.find(marker);
  if (at == std::string::npos) return "<none>";
  const auto start = at + marker.size();
  return body.substr(start, body.find('"', start) - start);
}

}  // namespace tally::testing
