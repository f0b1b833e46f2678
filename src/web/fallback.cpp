/*
 * Builds the plain-text 404; the write comes last because it fixes the head.
 */
#include "web/fallback.hpp"

namespace tally::web {

void notFound(Context& c) {
  c.status(404);
  c.response.setHeader("Content-Type", "text/plain");
  c.write("404 page not found");
}

}  // namespace tally::web
