#pragma once

#include "api/common/settings.hpp"
#include "metrics/registry.hpp"
#include "web/context.hpp"

namespace tally::api {

// GET /metrics: the exposition of `registry`. Off: 404 as for a path without
// a route, so that a probe learns nothing; a client not allowed: 403 with no
// body. `registry` must outlive the handler.
void getMetrics(web::Context& c, const MetricsAccess& access, const metrics::Registry& registry);

}  // namespace tally::api
