#include "auth/origin.hpp"

#include "base/ascii.hpp"
#include "web/empty_reply.hpp"

namespace tally::api {

bool madeByAnotherOrigin(const web::Request& request) {
  for (const web::Header& h : request.headers) {
    if (web::equalsIgnoringCase(h.name, "sec-fetch-site")) {
      const std::string_view site = web::trimSpaces(h.value);
      return !web::equalsIgnoringCase(site, "same-origin") && !web::equalsIgnoringCase(site, "none");
    }
  }
  return false;
}

bool refuseAnotherOrigin(web::Context& c) {
  if (!madeByAnotherOrigin(c.request)) return false;
  web::answerWithoutBody(c, 403);
  return true;
}

}  // namespace tally::api
