#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tally::ledger {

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

// Takes the decoded value of the parameter `name` ("uid", "from" or "to")
// into `filter` as parseHistoryFilter does; false when it is malformed or
// `filter` holds that parameter already.
bool takeFilterParameter(HistoryFilter& filter, std::string_view name, const std::string& value);

// The most rows one page of the history may ask for.
inline constexpr std::int64_t kMostHistoryPageRows = 500;

// The rows of a page that "limit" asks for: a whole number from 1 to
// kMostHistoryPageRows, else nothing.
std::optional<std::int64_t> parsePageRows(std::string_view text);

// Where a page of the history ends: a row's time and rowid, which together
// order every row. Handed to clients as opaque text (historyCursorText).
struct HistoryCursor {
  std::string time;
  std::int64_t rowid = 0;
};

// One page of the history, newest first: "limit" rows at most, those that
// come after "before" (a cursor a previous page handed out).
struct HistoryPage {
  std::int64_t limit = 0;
  std::optional<HistoryCursor> before;
};

// Reads the page from a raw query string, as parseHistoryFilter reads the
// filter: nothing when "limit" and "before" are absent (the whole history);
// std::nullopt inside `ok` set false when "limit" is not a whole number
// within 1..kMostHistoryPageRows, "before" is not a cursor, either occurs
// twice, or "before" comes without "limit".
struct ParsedHistoryPage {
  bool ok = true;
  std::optional<HistoryPage> page;
};
ParsedHistoryPage parseHistoryPage(std::string_view query);

// The cursor as opaque text ("<rowid>.<the time's bytes in hex>"), and back;
// nothing for text that no cursor gives.
std::string historyCursorText(const HistoryCursor& cursor);
std::optional<HistoryCursor> parseHistoryCursor(std::string_view text);

}  // namespace tally::ledger
