#include "api/history_filter.hpp"

#include "api/iso_time.hpp"
#include "http/query.hpp"

#include <charconv>
#include <cstdint>
#include <vector>

namespace tally::api {
namespace {

std::optional<std::int64_t> decimalInteger(std::string_view text) {
  std::int64_t value = 0;
  const char* end = text.data() + text.size();
  // from_chars takes a leading minus but no plus sign or spaces, and reports overflow as an error.
  // It stops at the first character that does not fit, so "12x" is caught by comparing stop with
  // end.
  const auto [stop, error] = std::from_chars(text.data(), end, value);
  if (text.empty() || error != std::errc() || stop != end) return std::nullopt;
  return value;
}

// Sets `slot` once; a second value for the same parameter is refused.
template <class T>
bool setOnce(std::optional<T>& slot, std::optional<T> value) {
  if (slot || !value) return false;
  slot = std::move(value);
  return true;
}

// The "&"-separated pieces of a raw query string. An escaped "&" is "%26",
// so splitting before decoding splits as parseQuery does.
std::vector<std::string_view> pieces(std::string_view query) {
  std::vector<std::string_view> out;
  while (!query.empty()) {
    const std::size_t end = query.find('&');
    out.push_back(query.substr(0, end));
    query = end == std::string_view::npos ? std::string_view() : query.substr(end + 1);
  }
  return out;
}

// A parameter's name, percent-decoded; nothing when its escapes are malformed.
std::optional<std::string> decodedName(std::string_view rawName) {
  if (rawName.empty()) return std::nullopt;
  const auto parameters = web::parseQuery(rawName);
  if (!parameters || parameters->size() != 1) return std::nullopt;
  return parameters->front().name;
}

}  // namespace

std::optional<HistoryFilter> parseHistoryFilter(std::string_view query) {
  HistoryFilter filter;
  for (const std::string_view piece : pieces(query)) {
    // Decoded apart, the name tells whether a malformed value matters.
    const std::size_t equals = piece.find('=');
    const std::optional<std::string> name = decodedName(piece.substr(0, equals));
    if (!name || (*name != "uid" && *name != "from" && *name != "to")) continue;
    const auto parameters = web::parseQuery(piece);
    if (!parameters || parameters->size() != 1) return std::nullopt;
    const std::string& value = parameters->front().value;
    bool ok = true;
    if (*name == "uid") {
      ok = setOnce(filter.uid, decimalInteger(value));
    } else if (*name == "from") {
      ok = setOnce(filter.from, canonicalTime(value));
    } else {
      ok = setOnce(filter.to, canonicalTime(value));
    }
    if (!ok) return std::nullopt;
  }
  return filter;
}

}  // namespace tally::api
