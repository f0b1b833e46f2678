#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tally::http {

struct QueryParameter {
  std::string name;
  std::string value;
};

// Splits a raw query string ("uid=3&from=2026-12-01", without "?") into its
// parameters, in the order sent. Names and values are percent-decoded, with
// "+" standing for a space; a parameter without "=" has an empty value, and
// empty pieces ("a=1&&b=2") are skipped. Gives nothing when an escape is
// malformed ("%", "%4", "%zz"). The decoded bytes are not checked as UTF-8.
std::optional<std::vector<QueryParameter>> parseQuery(std::string_view query);

// The "&"-separated pieces of a raw query string, not decoded, empty ones
// included, for a reader that must tell which piece failed to decode. An
// escaped "&" is "%26", so this splits as parseQuery does. The views point
// into `query`.
std::vector<std::string_view> queryPieces(std::string_view query);

// A parameter of one of the names a reader takes; no value when the piece's
// value has a malformed escape.
struct NamedParameter {
  std::string name;
  std::optional<std::string> value;
};

// The parameters of `query` whose decoded names are among `names`, in the
// order sent. Pieces of other names are skipped, malformed escapes in them
// included, so that a client's own parameters (say, to defeat a cache)
// never make a reader refuse the query.
std::vector<NamedParameter> namedParameters(std::string_view query, std::span<const std::string_view> names);

}  // namespace tally::http
