/*
 * Serves one unchanging body with an entity tag hashed from its bytes, computed once when the
 * handler is made. The headers common to both answers are set first. A request whose If-None-Match
 * names the tag then gets 304 and no body; others get 200 with the body.
 */
#include "web/files/fixed_document.hpp"

#include "base/ascii.hpp"
#include "http/security_headers.hpp"

#include <cstdint>

#include <fmt/format.h>

namespace tally::web {

namespace {

// FNV-1a of 64 bits: no secret to keep, only a change to notice.
std::uint64_t fingerprint(std::string_view bytes) noexcept {
  std::uint64_t hash = 14695981039346656037ull;
  for (const char c : bytes) {
    hash ^= static_cast<unsigned char>(c);
    hash *= 1099511628211ull;
  }
  return hash;
}

std::string_view withoutWeakPrefix(std::string_view tag) noexcept {
  return tag.starts_with("W/") ? tag.substr(2) : tag;
}

}  // namespace

std::string entityTagOf(std::string_view body) { return fmt::format("\"{:016x}\"", fingerprint(body)); }

bool namesEntityTag(std::string_view header, std::string_view tag) {
  if (base::trimSpaces(header) == "*") return true;
  while (!header.empty()) {
    const std::size_t comma = header.find(',');
    const std::string_view item = base::trimSpaces(header.substr(0, comma));
    // Only the header's side loses its prefix: W/"ab" matches a `tag` of "ab" in quotes, but a
    // `tag` starting with W/ would match no item.
    if (withoutWeakPrefix(item) == tag) return true;
    if (comma == std::string_view::npos) break;
    header.remove_prefix(comma + 1);
  }
  return false;
}

// `body` is captured as a view, so its bytes must outlive the handler.
Handler fixedDocument(std::string_view body, std::string contentType) {
  return [body, contentType = std::move(contentType), tag = entityTagOf(body)](Context& c) {
    http::setSecurityHeaders(c.response);
    c.response.setHeader("Cache-Control", "no-cache");
    c.response.setHeader("ETag", tag);
    if (c.request.hasHeader("If-None-Match") && namesEntityTag(c.request.header("If-None-Match"), tag)) {
      c.status(304);
      c.writeHeaderNow();
      return;
    }
    c.status(200);
    c.response.setHeader("Content-Type", contentType);
    c.write(body);
  };
}

}  // namespace tally::web
