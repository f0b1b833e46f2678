/*
 * Judges a request by its first Sec-Fetch-Site header alone and lets one without it pass; after
 * true from refuseAnotherOrigin the reply is already made, so the caller should just return.
 */
#include "auth/origin.hpp"

#include "base/ascii.hpp"
#include "web/empty_reply.hpp"

namespace tally::auth {

bool madeByAnotherOrigin(const http::Request& request) {
  for (const http::Header& h : request.headers) {
    if (base::equalsIgnoringCase(h.name, "sec-fetch-site")) {
      const std::string_view site = base::trimSpaces(h.value);
      return !base::equalsIgnoringCase(site, "same-origin") && !base::equalsIgnoringCase(site, "none");
    }
  }
  return false;
}

bool refuseAnotherOrigin(web::Context& c) {
  if (!madeByAnotherOrigin(c.request)) return false;
  web::answerWithoutBody(c, 403);
  return true;
}

}  // namespace tally::auth
