#include "http/target.hpp"

#include <cctype>

namespace tally::web {

namespace {

int hexValue(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<std::string> percentDecode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    if (i + 2 >= text.size()) return std::nullopt;
    const int high = hexValue(text[i + 1]);
    const int low = hexValue(text[i + 2]);
    if (high < 0 || low < 0) return std::nullopt;
    out += static_cast<char>(high * 16 + low);
    i += 2;
  }
  return out;
}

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
  if (const auto mark = pathAndQuery.find('?'); mark != std::string_view::npos) {
    rawPath = pathAndQuery.substr(0, mark);
    out.query = pathAndQuery.substr(mark + 1);
  }
  auto decoded = percentDecode(rawPath);
  if (!decoded) return std::nullopt;
  out.path = decoded->empty() ? std::string("/") : std::move(*decoded);
  return out;
}

}  // namespace tally::web
