/*
 * Fixes the status and content type of JSON replies. After rejectBody, a later startReply with 200
 * still leaves the 400 in place.
 */
#include "web/json_exchange.hpp"

#include <string>

namespace tally::web::detail {

namespace {

void setJsonContentType(Context& c) { c.response.setHeader("Content-Type", std::string(kJsonContentType)); }

}  // namespace

void rejectBody(Context& c, const json::DecodeResult& result) {
  c.status(400);
  setJsonContentType(c);
  c.writeHeaderNow();
  c.recordError({result.message, {}, false});
}

bool startReply(Context& c, int status) {
  if (!c.written()) setJsonContentType(c);
  c.status(status);
  // Asked after the status is set, because the answer depends on it.
  return c.bodyAllowed();
}

}  // namespace tally::web::detail
