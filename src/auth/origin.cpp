/*
 * Decides whether a request came from a page of this service, from its headers alone. madeBy sorts
 * the request by Sec-Fetch-Site when that is present and turns to Origin only without it,
 * comparing it with the host the request names. The other functions reduce that answer to a yes or
 * no, or to a 403 reply.
 */
#include "auth/origin.hpp"

#include "base/ascii.hpp"
#include "http/host_check.hpp"
#include "http/target.hpp"
#include "web/empty_reply.hpp"

#include <optional>

namespace tally::auth {

namespace {

// A header that is present but empty gives an empty value, not nullopt, so madeBy takes an empty
// Sec-Fetch-Site for another origin.
std::optional<std::string_view> firstHeader(const http::Request& request, std::string_view name) {
  for (const http::Header& h : request.headers) {
    if (base::equalsIgnoringCase(h.name, name)) return base::trimSpaces(h.value);
  }
  return std::nullopt;
}

bool startsWithIgnoringCase(std::string_view text, std::string_view start) noexcept {
  return text.size() >= start.size() && base::equalsIgnoringCase(text.substr(0, start.size()), start);
}

// The host the request names, as the host check read it.
std::string_view namedHost(const http::Request& request) {
  if (const std::optional<http::Target> target = http::parseTarget(request.target);
      target && target->authority) {
    return *target->authority;
  }
  return request.header("Host");
}

}  // namespace

bool isOwnOrigin(std::string_view origin, std::string_view host) {
  unsigned defaultPort = 0;
  if (startsWithIgnoringCase(origin, "http://")) {
    origin.remove_prefix(7);
    defaultPort = 80;
  } else if (startsWithIgnoringCase(origin, "https://")) {
    origin.remove_prefix(8);
    defaultPort = 443;
  } else {
    return false;
  }
  const std::optional<http::Authority> from = http::parseAuthority(origin);
  const std::optional<http::Authority> own = http::parseAuthority(host);
  if (!from || !own || from->host != own->host) return false;
  const unsigned fromPort = from->port.value_or(defaultPort);
  // An https origin without a port counts as 443, so it matches a host with port 443 or with none.
  // An http origin on port 443 does not match a host without a port, as 443 is not 80.
  return own->port ? fromPort == *own->port : fromPort == defaultPort;
}

MadeBy madeBy(const http::Request& request) {
  if (const std::optional<std::string_view> site = firstHeader(request, "sec-fetch-site")) {
    const bool own =
        base::equalsIgnoringCase(*site, "same-origin") || base::equalsIgnoringCase(*site, "none");
    return own ? MadeBy::thisOrigin : MadeBy::anotherByFetchSite;
  }
  const std::optional<std::string_view> origin = firstHeader(request, "origin");
  if (!origin) return MadeBy::unknown;
  return isOwnOrigin(*origin, namedHost(request)) ? MadeBy::thisOrigin : MadeBy::anotherByOrigin;
}

bool madeByAnotherOrigin(const http::Request& request) {
  const MadeBy made = madeBy(request);
  return made == MadeBy::anotherByFetchSite || made == MadeBy::anotherByOrigin;
}

// On true the reply is already made, so the caller has to stop there.
bool refuseAnotherOrigin(web::Context& c) {
  if (!madeByAnotherOrigin(c.request)) return false;
  web::answerWithoutBody(c, 403);
  return true;
}

bool changesState(std::string_view method) noexcept {
  // Methods are compared by exact case, and an unknown one counts as changing something, which is
  // the stricter answer.
  return method != "GET" && method != "HEAD" && method != "OPTIONS";
}

}  // namespace tally::auth
