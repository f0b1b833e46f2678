/*
 * Reads the history's query parameters into a filter or a page, and turns page cursors into text
 * and back. Both query parsers walk their own names through forEachNamed, which stops at the first
 * refused value, so a query is taken whole or not at all. base::setOnce stores each value that was
 * read. The cursor's writer and reader are a matching pair: a change to the format needs both.
 */
#include "ledger/history_filter.hpp"

#include "base/iso_time.hpp"
#include "base/set_once.hpp"
#include "http/query.hpp"

#include <charconv>
#include <cstdint>
#include <span>
#include <vector>

namespace tally::ledger {
namespace {

std::optional<std::int64_t> decimalInteger(std::string_view text) {
  std::int64_t value = 0;
  const char* end = text.data() + text.size();
  const auto [stop, error] = std::from_chars(text.data(), end, value);
  // from_chars stops at the first character it cannot use, so "12x" gives 12 with `stop` at the x
  // and is refused here; a value beyond 64 bits comes back as an error. A minus sign is read, but
  // a plus sign or a leading space is not.
  if (text.empty() || error != std::errc() || stop != end) return std::nullopt;
  return value;
}

// Calls `take(name, value)` for each of the parameters `names` in `query`,
// decoded; false when one of them is malformed or `take` refuses it.
template <class Take>
bool forEachNamed(std::string_view query, std::span<const std::string_view> names, Take take) {
  for (const http::NamedParameter& p : http::namedParameters(query, names)) {
    if (!p.value || !take(p.name, *p.value)) return false;
  }
  return true;
}

constexpr std::size_t kMostCursorTimeBytes = 1024;

}  // namespace

std::string historyCursorText(const HistoryCursor& cursor) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text = std::to_string(cursor.rowid);
  text.push_back('.');
  for (const char c : cursor.time) {
    // Without the cast, a byte above 127 could be a negative char and index outside kDigits. The
    // byte 0x3a becomes "3a".
    const auto byte = static_cast<unsigned char>(c);
    text.push_back(kDigits[byte >> 4]);
    text.push_back(kDigits[byte & 15]);
  }
  return text;
}

std::optional<HistoryCursor> parseHistoryCursor(std::string_view text) {
  const std::size_t dot = text.find('.');
  if (dot == std::string_view::npos) return std::nullopt;
  const std::optional<std::int64_t> rowid = decimalInteger(text.substr(0, dot));
  const std::string_view hex = text.substr(dot + 1);
  // The even length keeps hex[i + 1] in range below, and the size limit applies before anything is
  // decoded. An empty hex part passes: "7." gives rowid 7 and an empty time.
  if (!rowid || hex.size() % 2 != 0 || hex.size() > 2 * kMostCursorTimeBytes) return std::nullopt;
  const auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  HistoryCursor cursor{{}, *rowid};
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    const int high = nibble(hex[i]);
    const int low = nibble(hex[i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    cursor.time.push_back(static_cast<char>(high * 16 + low));
  }
  return cursor;
}

ParsedHistoryPage parseHistoryPage(std::string_view query) {
  std::optional<std::int64_t> limit;
  std::optional<HistoryCursor> before;
  static constexpr std::string_view kNames[] = {"limit", "before"};
  const bool ok = forEachNamed(query, kNames, [&](const std::string& name, const std::string& value) {
    if (name == "limit") return base::setOnce(limit, parsePageRows(value));
    return base::setOnce(before, parseHistoryCursor(value));
  });
  if (!ok || (before && !limit)) return {false, std::nullopt};
  if (!limit) return {};
  return {true, HistoryPage{*limit, std::move(before)}};
}

std::optional<HistoryFilter> parseHistoryFilter(std::string_view query) {
  static constexpr std::string_view kNames[] = {"uid", "from", "to"};
  HistoryFilter filter;
  const bool ok = forEachNamed(query, kNames, [&](const std::string& name, const std::string& value) {
    return takeFilterParameter(filter, name, value);
  });
  if (!ok) return std::nullopt;
  return filter;
}

bool takeFilterParameter(HistoryFilter& filter, std::string_view name, const std::string& value) {
  if (name == "uid") return base::setOnce(filter.uid, decimalInteger(value));
  if (name == "from") return base::setOnce(filter.from, base::canonicalTime(value));
  if (name == "to") return base::setOnce(filter.to, base::canonicalTime(value));
  return false;
}

std::optional<std::int64_t> parsePageRows(std::string_view text) {
  const std::optional<std::int64_t> rows = decimalInteger(text);
  if (!rows || *rows < 1 || *rows > kMostHistoryPageRows) return std::nullopt;
  return rows;
}

}  // namespace tally::ledger
