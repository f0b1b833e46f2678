/*
 * Sets three fixed headers through setHeader, so values given to them earlier are replaced, not
 * doubled.
 */
#include "http/security_headers.hpp"

#include <string>

namespace tally::http {

void setSecurityHeaders(Response& response) {
  response.setHeader("X-Content-Type-Options", "nosniff");
  response.setHeader("Content-Security-Policy", std::string(kContentSecurityPolicy));
  response.setHeader("Referrer-Policy", "same-origin");
}

}  // namespace tally::http
