#pragma once

#include "metrics/registry.hpp"
#include "web/context.hpp"

#include <chrono>
#include <functional>

namespace tally::web {

// Counts each request it is told of (LoggerOptions::measured: once its
// reply has gone out or failed to): tally_http_requests_total by method,
// route pattern and status, and tally_http_request_duration_seconds by
// method and route, with the latency of its log line. Requests that
// matched no route count under method="*" and route="none", so that
// made-up methods and paths add no series. A try in place that gave up
// never completes, so a request counts once. The series live in `registry`,
// which must outlive the function; counting is a few relaxed adds.
std::function<void(const Context&, std::chrono::nanoseconds)> requestMetrics(metrics::Registry& registry);

}  // namespace tally::web
