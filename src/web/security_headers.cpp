#include "web/security_headers.hpp"

#include <string>

namespace tally::web {

void setSecurityHeaders(Response& response) {
  response.setHeader("X-Content-Type-Options", "nosniff");
  response.setHeader("Content-Security-Policy", std::string(kContentSecurityPolicy));
  response.setHeader("Referrer-Policy", "same-origin");
}

Handler privateReplies() {
  return [](Context& c) {
    c.next();
    Response& response = c.response;
    if (!response.header("Content-Security-Policy").empty()) return;
    // The head is "written" for the handlers; this step completes it on
    // its way out, before the server sends any of it.
    response.setHeader("X-Content-Type-Options", "nosniff");
    if (response.header("Cache-Control").empty()) response.setHeader("Cache-Control", "no-store");
  };
}

}  // namespace tally::web
