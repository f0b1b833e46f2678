#pragma once

#include "http/message.hpp"

#include <string_view>

namespace tally::http {

// What the page may load: only the service's own scripts, styles, images and
// fonts, and calls back to the service itself; no inline script or style, no
// plugins, no framing by other sites. Styles set from a script through the
// element's style object are not inline styles and stay allowed.
inline constexpr std::string_view kContentSecurityPolicy =
    "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self' data:; connect-src 'self'; "
    "font-src 'self'; manifest-src 'self'; base-uri 'none'; form-action 'self'; frame-ancestors 'none'";

// Sets the headers that keep a browser from taking a reply for another type
// than the one it is sent as (X-Content-Type-Options), from running anything
// but the service's own code in it (Content-Security-Policy), and from
// telling other sites which page a link was followed from (Referrer-Policy).
void setSecurityHeaders(Response& response);

}  // namespace tally::http
