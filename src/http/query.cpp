#include "http/query.hpp"

#include "http/percent.hpp"

namespace tally::web {

std::optional<std::vector<QueryParameter>> parseQuery(std::string_view query) {
  std::vector<QueryParameter> parameters;
  while (!query.empty()) {
    const std::size_t end = query.find('&');
    const std::string_view piece = query.substr(0, end);
    query = end == std::string_view::npos ? std::string_view() : query.substr(end + 1);
    if (piece.empty()) continue;
    const std::size_t equals = piece.find('=');
    auto name = percentDecode(piece.substr(0, equals), Plus::space);
    auto value =
        percentDecode(equals == std::string_view::npos ? std::string_view() : piece.substr(equals + 1), Plus::space);
    if (!name || !value) return std::nullopt;
    parameters.push_back({std::move(*name), std::move(*value)});
  }
  return parameters;
}

}  // namespace tally::web
