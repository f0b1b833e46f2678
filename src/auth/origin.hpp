#pragma once

#include "web/context.hpp"

#include <string_view>

namespace tally::auth {

// How a request shows the page that made it. A browser that sends
// Sec-Fetch-Site says itself whether the page was of another origin: a value
// other than "same-origin" or "none". SameSite keeps the session cookie from
// other sites, but a page on another port of this host is the same site, and
// its forms would carry the cookie. An older browser (or a request it makes
// without that header) still sends Origin with every form and fetch that
// changes something; then a request whose Origin is not this service's own
// is of another origin. Clients that are not browsers send neither header.
enum class MadeBy {
  unknown,             // neither header: a script, curl, a plain link
  thisOrigin,          // Sec-Fetch-Site "same-origin" or "none", or this service's own Origin
  anotherByFetchSite,  // Sec-Fetch-Site names another origin
  anotherByOrigin,     // no Sec-Fetch-Site, and an Origin not this service's own ("null" too)
};
MadeBy madeBy(const http::Request& request);

// Whether `origin` (an Origin header's value) is this service's own for a
// request that named `host` (the authority of an absolute target, else the
// Host header, which the host check has admitted): an http or https origin
// of the same host and port. Either scheme counts, since a proxy in front
// may speak HTTPS for the service; a Host without a port matches an origin
// on its scheme's default port. Nothing else is the service's own: "null",
// another scheme, a host of other letters, a missing host.
bool isOwnOrigin(std::string_view origin, std::string_view host);

// Either kind of another origin.
bool madeByAnotherOrigin(const http::Request& request);

// For the endpoints that change who is signed in: a request that a page of
// another origin made is answered 403 with no body, and gives true.
bool refuseAnotherOrigin(web::Context& c);

// Whether the method may change something (anything but GET, HEAD and
// OPTIONS): the requests that a page of another origin, known by its Origin
// alone, is refused.
bool changesState(std::string_view method) noexcept;

}  // namespace tally::auth
