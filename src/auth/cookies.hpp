#pragma once

#include "web/context.hpp"

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tally::auth {

// The cookie that carries a session's token.
inline constexpr std::string_view kSessionCookie = "tally_session";

// How the service's cookies go out. `secure` adds Secure, so that a
// browser sends them over TLS only, for a service that browsers reach
// through a TLS proxy (TALLY_COOKIE_SECURE); a browser drops a Secure
// cookie that plain HTTP sets, so it is off by default.
struct CookiePolicy {
  bool secure = false;
};

// One cookie as the service sets it: always HttpOnly and SameSite=Strict.
struct Cookie {
  std::string_view name;
  std::string_view value;
  std::string_view path = "/";
  std::optional<std::chrono::seconds> maxAge;  // none: kept until the browser closes
};

// The Set-Cookie value for `cookie`.
std::string setCookie(const Cookie& cookie, CookiePolicy policy);

// The Set-Cookie value that hands `token` to the browser: HttpOnly,
// SameSite=Strict, for the whole site, kept until the browser closes.
std::string sessionCookie(std::string_view token, CookiePolicy policy = {});
// The Set-Cookie value that makes the browser forget the session cookie.
std::string clearedSessionCookie(CookiePolicy policy = {});

// Every value the request's Cookie headers give for the cookie `name`, in
// the order sent. The views point into the request's headers.
std::vector<std::string_view> cookieValues(const http::Request& request, std::string_view name);
// The same for the session cookie.
std::vector<std::string_view> sessionTokens(const http::Request& request);

}  // namespace tally::auth
