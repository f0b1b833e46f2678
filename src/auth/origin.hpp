#pragma once

#include "web/context.hpp"

namespace tally::auth {

// Whether a browser says that a page of another origin made the request:
// a Sec-Fetch-Site other than "same-origin" or "none". SameSite keeps the
// session cookie from other sites, but a page on another port of this host
// is the same site, and its forms would carry the cookie. Clients that are
// not browsers send no such header.
bool madeByAnotherOrigin(const http::Request& request);

// For the endpoints that change who is signed in: a request that a page of
// another origin made is answered 403 with no body, and gives true.
bool refuseAnotherOrigin(web::Context& c);

}  // namespace tally::auth
