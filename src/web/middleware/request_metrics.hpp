#pragma once

#include "metrics/registry.hpp"
#include "web/context.hpp"

namespace tally::web {

// Counts every request that went through the chain once its reply has gone
// out (or failed to): tally_http_requests_total by method, route pattern and
// status, and tally_http_request_duration_seconds by method and route, from
// the routing to the end of sending as the log measures it. Requests that
// matched no route count under method="*" and route="none", so that
// made-up methods and paths add no series. A try in place that gave up
// never completes, so a request counts once. The series live in `registry`,
// which must outlive the handler; counting is a few relaxed adds.
Handler requestMetrics(metrics::Registry& registry);

}  // namespace tally::web
