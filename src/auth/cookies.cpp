/*
 * Builds Set-Cookie values and reads cookies back out of a request's Cookie headers. Setting and
 * clearing the session cookie share one builder, name and path, since a browser replaces a cookie
 * only when these match. Reading keeps duplicates, in header order, as views into the request's
 * header text, which must outlive them.
 */
#include "auth/cookies.hpp"

#include "base/ascii.hpp"

namespace tally::auth {

namespace {

// Adds the values of the cookie `name` among the pairs of one Cookie header.
void collectValues(std::string_view header, std::string_view name, std::vector<std::string_view>& values) {
  while (!header.empty()) {
    const std::size_t end = header.find(';');
    const std::string_view pair = base::trimSpaces(header.substr(0, end));
    // After the last pair the rest is empty, which ends the loop; npos + 1 would wrap to 0 and
    // read the same text again.
    header = end == std::string_view::npos ? std::string_view() : header.substr(end + 1);
    const std::size_t equals = pair.find('=');
    if (equals == std::string_view::npos || base::trimSpaces(pair.substr(0, equals)) != name) continue;
    std::string_view value = base::trimSpaces(pair.substr(equals + 1));
    // The size check keeps a lone quote, both front and back, from making size() - 2 wrap.
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
      value = value.substr(1, value.size() - 2);
    values.push_back(value);
  }
}

}  // namespace

std::string setCookie(const Cookie& cookie, CookiePolicy policy) {
  std::string out = std::string(cookie.name) + "=" + std::string(cookie.value);
  // Without Max-Age the browser drops the cookie when its session ends; 0 expires it at once.
  if (cookie.maxAge) out += "; Max-Age=" + std::to_string(cookie.maxAge->count());
  out += "; HttpOnly; SameSite=Strict; Path=" + std::string(cookie.path);
  if (policy.secure) out += "; Secure";
  return out;
}

std::string sessionCookie(std::string_view token, CookiePolicy policy) {
  return setCookie({.name = kSessionCookie, .value = token, .path = "/", .maxAge = std::nullopt}, policy);
}

std::string clearedSessionCookie(CookiePolicy policy) {
  return setCookie({.name = kSessionCookie, .value = "", .path = "/", .maxAge = std::chrono::seconds(0)},
                   policy);
}

std::vector<std::string_view> cookieValues(const http::Request& request, std::string_view name) {
  std::vector<std::string_view> values;
  for (const http::Header& h : request.headers) {
    if (base::equalsIgnoringCase(h.name, "cookie")) collectValues(h.value, name, values);
  }
  return values;
}

std::vector<std::string_view> sessionTokens(const http::Request& request) {
  return cookieValues(request, kSessionCookie);
}

}  // namespace tally::auth
