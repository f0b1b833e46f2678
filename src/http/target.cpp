/*
 * Splits a request target, copying only the decoded path: the query and authority are views into
 * the caller's text, which must outlive the Target. A target that does not start with "/" has to
 * contain "://", so "*" or "host:443" gives nothing.
 */
#include "http/target.hpp"

#include "http/percent.hpp"

#include <cctype>

namespace tally::http {

namespace {

struct AbsoluteParts {
  std::string_view authority;
  std::string_view pathAndQuery;
};

// "http://host:80/path" -> "host:80" and "/path"; "http://host" -> "host" and "".
std::optional<AbsoluteParts> absoluteParts(std::string_view target) {
  const auto scheme = target.find("://");
  if (scheme == std::string_view::npos) return std::nullopt;
  for (char c : target.substr(0, scheme)) {
    if (!std::isalpha(static_cast<unsigned char>(c))) return std::nullopt;
  }
  const std::string_view rest = target.substr(scheme + 3);
  const auto slash = rest.find_first_of("/?");
  if (slash == std::string_view::npos) return AbsoluteParts{rest, {}};
  return AbsoluteParts{rest.substr(0, slash), rest.substr(slash)};
}

}  // namespace

std::optional<Target> parseTarget(std::string_view target) {
  std::string_view pathAndQuery = target;
  Target out;
  if (target.empty()) return std::nullopt;
  if (target.front() != '/') {
    const auto absolute = absoluteParts(target);
    if (!absolute) return std::nullopt;
    pathAndQuery = absolute->pathAndQuery;
    out.authority = absolute->authority;
  }
  std::string_view rawPath = pathAndQuery;
  // The split comes before decoding, so an escaped "?" ("%3F") stays in the path.
  if (const auto mark = pathAndQuery.find('?'); mark != std::string_view::npos) {
    rawPath = pathAndQuery.substr(0, mark);
    out.query = pathAndQuery.substr(mark + 1);
  }
  auto decoded = percentDecode(rawPath, Plus::itself);
  if (!decoded) return std::nullopt;
  // Empty only for an absolute form without a path, since the origin form starts with "/".
  out.path = decoded->empty() ? std::string("/") : std::move(*decoded);
  return out;
}

}  // namespace tally::http
