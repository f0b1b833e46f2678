#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace tally::api {

// What a change writes beside its own columns: when it happened, and the
// detail of its audit line.

// The server's time now, as "YYYY-MM-DDTHH:MM:SS.mmmZ" in UTC.
std::string serverTime();

// A compact JSON object of `members` for an audit line's detail.
using DetailValue = std::variant<std::int64_t, std::string>;
std::string detailOf(std::initializer_list<std::pair<std::string_view, DetailValue>> members);

}  // namespace tally::api
