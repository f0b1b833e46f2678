/*
 * Serves the metrics as text; whether the route is on is asked before the client's address, so
 * while it is off even a client that is not allowed gets 404.
 */
#include "api/ops/metrics_route.hpp"

#include "api/common/refusals.hpp"
#include "metrics/exposition.hpp"
#include "web/fallback.hpp"

#include <string>

namespace tally::api {

void getMetrics(web::Context& c, const MetricsAccess& access, const metrics::Registry& registry) {
  if (!access.enabled()) {
    web::notFound(c);
    return;
  }
  if (!access.allows(c.request.clientAddress)) {
    web::answerWithoutBody(c, 403);
    return;
  }
  c.response.setHeader("Content-Type", std::string(metrics::kContentType));
  c.status(200);
  c.write(registry.render());
}

}  // namespace tally::api
