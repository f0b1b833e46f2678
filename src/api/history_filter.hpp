#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tally::api {

// Which completions a list or a total covers, from the query parameters
// "uid" (one user), "from" (times at or after it) and "to" (times before it).
struct HistoryFilter {
  std::optional<std::int64_t> uid;
  std::optional<std::string> from;  // in the form canonicalTime (api/iso_time.hpp) gives
  std::optional<std::string> to;

  bool empty() const noexcept { return !uid && !from && !to; }
};

// Reads the filter from a raw query string. Other parameters are ignored,
// malformed escapes in them included, so a client that adds its own (say, to
// defeat a cache) is not refused. Gives nothing when "uid", "from" or "to"
// (after percent-decoding their names) has a malformed escape, occurs twice
// or holds what it may not: "uid" a decimal integer of 64 bits, "from" and
// "to" a time that canonicalTime accepts.
std::optional<HistoryFilter> parseHistoryFilter(std::string_view query);

}  // namespace tally::api
