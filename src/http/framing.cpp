#include "http/framing.hpp"

#include "base/ascii.hpp"

#include <algorithm>

namespace tally::http {

namespace {

// The elements of comma-separated header values, spaces trimmed, empty
// elements dropped (as a list header allows).
std::vector<std::string_view> listElements(const std::vector<std::string_view>& values) {
  std::vector<std::string_view> elements;
  for (std::string_view value : values) {
    for (;;) {
      const auto comma = value.find(',');
      const std::string_view element = base::trimSpaces(value.substr(0, comma));
      if (!element.empty()) elements.push_back(element);
      if (comma == std::string_view::npos) break;
      value.remove_prefix(comma + 1);
    }
  }
  return elements;
}

// Digits only, leading zeros ignored: "007" and "7" are one length.
std::optional<std::string_view> decimal(std::string_view text) noexcept {
  if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  while (text.size() > 1 && text.front() == '0') text.remove_prefix(1);
  return text;
}

std::optional<std::string_view> lengthFault(const std::vector<std::string_view>& values) {
  std::optional<std::string_view> first;
  for (const std::string_view element : listElements(values)) {
    const auto length = decimal(element);
    if (!length) return "a Content-Length that is not a number";
    if (first && *first != *length) return "Content-Length values that differ";
    first = length;
  }
  if (!values.empty() && !first) return "an empty Content-Length";
  return std::nullopt;
}

std::optional<std::string_view> codingFault(const std::vector<std::string_view>& values) {
  const std::vector<std::string_view> codings = listElements(values);
  if (codings.empty()) return "an empty Transfer-Encoding";
  if (!base::equalsIgnoringCase(codings.back(), "chunked"))
    return "a Transfer-Encoding whose last coding is not chunked";
  if (codings.size() > 1) return "a transfer coding other than a single chunked";
  return std::nullopt;
}

}  // namespace

void FoldDetector::feed(std::string_view bytes) noexcept {
  for (const char c : bytes) {
    if (afterLineFeed_ && base::isSpaceOrTab(c)) folded_ = true;
    afterLineFeed_ = c == '\n';
  }
}

std::optional<std::string_view> framingFault(const DeclaredFraming& framing) {
  if (!framing.transferEncoding.empty()) {
    // An HTTP/1.0 recipient may not know the coding at all, so a proxy of
    // that version reads the same bytes by their length or to the end.
    if (framing.version < 11) return "Transfer-Encoding in an HTTP/1.0 request";
    if (!framing.contentLength.empty()) return "both Transfer-Encoding and Content-Length";
    return codingFault(framing.transferEncoding);
  }
  return lengthFault(framing.contentLength);
}

}  // namespace tally::http
