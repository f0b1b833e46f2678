/*
 * Cuts a raw query at each "&" and decodes the pieces afterwards, so an escaped "&" or "=" stays
 * part of its name or value. Both readers build on queryPieces and differ in how they take a
 * malformed escape: parseQuery gives up the whole query, namedParameters skips the piece or
 * reports it without a value.
 */
#include "http/query.hpp"

#include "http/percent.hpp"

#include <algorithm>

namespace tally::http {

std::vector<std::string_view> queryPieces(std::string_view query) {
  std::vector<std::string_view> pieces;
  while (!query.empty()) {
    const std::size_t end = query.find('&');
    pieces.push_back(query.substr(0, end));
    // A trailing "&" adds no empty piece: "a&" gives "a", but "&a" gives "" and "a".
    query = end == std::string_view::npos ? std::string_view() : query.substr(end + 1);
  }
  return pieces;
}

std::optional<std::vector<QueryParameter>> parseQuery(std::string_view query) {
  std::vector<QueryParameter> parameters;
  for (const std::string_view piece : queryPieces(query)) {
    if (piece.empty()) continue;
    // The first "=" divides the piece, so "a=b=c" is "a" with the value "b=c".
    const std::size_t equals = piece.find('=');
    auto name = percentDecode(piece.substr(0, equals), Plus::space);
    auto value = percentDecode(
        equals == std::string_view::npos ? std::string_view() : piece.substr(equals + 1), Plus::space);
    if (!name || !value) return std::nullopt;
    parameters.push_back({std::move(*name), std::move(*value)});
  }
  return parameters;
}

std::vector<NamedParameter> namedParameters(std::string_view query, std::span<const std::string_view> names) {
  std::vector<NamedParameter> found;
  for (const std::string_view piece : queryPieces(query)) {
    if (piece.empty()) continue;
    const std::size_t equals = piece.find('=');
    std::optional<std::string> name = percentDecode(piece.substr(0, equals), Plus::space);
    // Names are compared after decoding, so "%75id" counts as "uid".
    if (!name || std::find(names.begin(), names.end(), *name) == names.end()) continue;
    found.push_back(
        {std::move(*name),
         percentDecode(equals == std::string_view::npos ? std::string_view() : piece.substr(equals + 1),
                       Plus::space)});
  }
  return found;
}

}  // namespace tally::http
