#include "auth/origin.hpp"

#include "base/text.hpp"
#include "web/empty_reply.hpp"

namespace tally::api {

namespace {

// The header's optional white space at both ends.
std::string_view trim(std::string_view text) noexcept {
  const auto blank = [](char ch) { return ch == ' ' || ch == '\t'; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  return text;
}

}  // namespace

bool madeByAnotherOrigin(const web::Request& request) {
  for (const web::Header& h : request.headers) {
    if (web::equalsIgnoringCase(h.name, "sec-fetch-site")) {
      const std::string_view site = trim(h.value);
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
