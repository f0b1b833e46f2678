/*
 * Looks headers up by name without regard to letter case, by a linear scan that returns the first
 * match. An absent header and one with an empty value both read as empty; for requests, hasHeader
 * tells them apart.
 */
#include "http/message.hpp"

#include "base/ascii.hpp"

#include <algorithm>

namespace tally::http {

std::string_view Request::header(std::string_view name) const noexcept {
  for (const Header& h : headers) {
    if (base::equalsIgnoringCase(h.name, name)) return h.value;
  }
  return {};
}

bool Request::hasHeader(std::string_view name) const noexcept {
  return std::any_of(headers.begin(), headers.end(),
                     [&](const Header& h) { return base::equalsIgnoringCase(h.name, name); });
}

void Response::setHeader(std::string_view name, std::string value) {
  // Erasing first removes duplicates too; the new header then goes last, whatever place the old
  // one had.
  std::erase_if(headers, [&](const auto& h) { return base::equalsIgnoringCase(h.first, name); });
  headers.emplace_back(std::string(name), std::move(value));
}

std::string_view Response::header(std::string_view name) const noexcept {
  for (const auto& [n, v] : headers) {
    if (base::equalsIgnoringCase(n, name)) return v;
  }
  return {};
}

}  // namespace tally::http
