/*
 * Checks request paths in two ways: cleanRelativePath and namesDirectory work on the text alone,
 * while mapBelowRoot asks the file system and uses isWithin on the resolved paths. namesDirectory
 * needs the path as it was before cleaning, which drops the last segment it looks at.
 */
#include "http/static_path.hpp"

#include <iterator>
#include <system_error>
#include <vector>

namespace tally::http {

namespace fs = std::filesystem;

std::optional<std::string> cleanRelativePath(std::string_view requestPath) {
  if (requestPath.find('\0') != std::string_view::npos || requestPath.find('\\') != std::string_view::npos) {
    return std::nullopt;
  }
  std::vector<std::string_view> segments;
  while (!requestPath.empty()) {
    const auto slash = requestPath.find('/');
    const std::string_view segment = requestPath.substr(0, slash);
    requestPath = slash == std::string_view::npos ? std::string_view{} : requestPath.substr(slash + 1);
    if (segment.empty() || segment == ".") continue;
    if (segment == "..") {
      // "/a/../../b" gives "b": the second ".." finds no segment left to drop.
      if (!segments.empty()) segments.pop_back();
      continue;
    }
    segments.push_back(segment);
  }
  std::string cleaned;
  for (std::string_view segment : segments) {
    if (!cleaned.empty()) cleaned += '/';
    cleaned += segment;
  }
  return cleaned;
}

bool namesDirectory(std::string_view requestPath) noexcept {
  const auto slash = requestPath.rfind('/');
  const std::string_view last = slash == std::string_view::npos ? requestPath : requestPath.substr(slash + 1);
  return last.empty() || last == "." || last == "..";
}

bool isWithin(const fs::path& root, const fs::path& path) {
  auto r = root.begin();
  auto p = path.begin();
  for (; r != root.end(); ++r, ++p) {
    // A trailing separator of `root` shows as a last, empty element.
    if (r->empty() && std::next(r) == root.end()) break;
    // Comparing elements, not characters, keeps "/srv/www2" from counting as below "/srv/www".
    if (p == path.end() || *r != *p) return false;
  }
  return true;
}

std::optional<fs::path> mapBelowRoot(const fs::path& root, std::string_view relative) {
  std::error_code error;
  // The root is resolved too, since a link in its own path would otherwise make each entry seem to
  // lie outside.
  const fs::path realRoot = fs::canonical(root, error);
  if (error) return std::nullopt;
  // An absolute `relative` would replace realRoot in this join, so the check must be made on the
  // result.
  const fs::path real = fs::canonical(realRoot / fs::path(relative), error);
  if (error || !isWithin(realRoot, real)) return std::nullopt;
  return real;
}

}  // namespace tally::http
