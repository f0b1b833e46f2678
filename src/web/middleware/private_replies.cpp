#include "web/middleware/private_replies.hpp"

namespace tally::web {

Handler privateReplies() {
  return [](Context& c) {
    c.next();
    http::Response& response = c.response;
    if (!response.header("Content-Security-Policy").empty()) return;
    // The head is "written" for the handlers; this step completes it on
    // its way out, before the server sends any of it.
    response.setHeader("X-Content-Type-Options", "nosniff");
    if (response.header("Cache-Control").empty()) response.setHeader("Cache-Control", "no-store");
  };
}

}  // namespace tally::web
