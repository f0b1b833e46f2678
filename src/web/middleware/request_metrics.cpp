/*
 * Turns each finished request into one latency observation and one count. The returned function
 * looks up the series of the request's route, then that series' counter for the status, through
 * atomic pointers that start out null. A miss creates the entry and publishes it with a release
 * store, so later requests take no lock. Matched routes use the slot at their index, and the rest
 * share one.
 */
#include "web/middleware/request_metrics.hpp"

#include "base/mutex.hpp"
#include "web/router.hpp"

#include <array>
#include <atomic>
#include <chrono>
#include <deque>
#include <memory>
#include <string>

namespace tally::web {
namespace {

// Routes past this many (a table far larger than the service's) count as
// "none" rather than grow the table.
constexpr std::size_t kMaxRoutes = 256;
// With 100 to 599 there are 501 slots per route: status 404 lands in slot 304, and slot 500 takes
// whatever is out of range.
constexpr int kLowestStatus = 100;
constexpr int kHighestStatus = 599;

// One route's series: made on the route's first request, found after that
// through atomics, without a lock.
struct RouteSeries {
  // The labels must read the members, since m and p are already moved from. That works because
  // method and path are declared before latency and so are initialised first.
  RouteSeries(metrics::Registry& r, std::string m, std::string p)
      : method(std::move(m)),
        path(std::move(p)),
        latency(r.histogram("tally_http_request_duration_seconds",
                            "Time from a request's routing to the end of sending its reply, in seconds.",
                            metrics::latencyBounds(), {{"method", method}, {"route", path}})) {}

  std::string method;
  std::string path;
  metrics::Histogram& latency;
  std::array<std::atomic<metrics::Counter*>, kHighestStatus - kLowestStatus + 2> byStatus{};  // last: other
};

class RequestCounts {
 public:
  explicit RequestCounts(metrics::Registry& registry) : registry_(registry) {}

  void count(const Context& done, double seconds) {
    RouteSeries& series = seriesOf(done);
    series.latency.observe(seconds);
    counterOf(series, done.response.status).add();
  }

 private:
  RouteSeries& seriesOf(const Context& done) {
    const Route* route = done.route();
    std::atomic<RouteSeries*>& slot =
        route != nullptr && route->index < kMaxRoutes ? byRoute_[route->index] : unmatched_;
    // Acquire pairs with the release store below, so a thread that sees the pointer also sees the
    // finished series.
    if (RouteSeries* found = slot.load(std::memory_order_acquire)) return *found;
    const base::MutexLock lock(mutex_);
    // Another thread may have made the series while this one waited for the mutex. Relaxed is
    // enough here, as the mutex already orders the two.
    if (RouteSeries* found = slot.load(std::memory_order_relaxed)) return *found;
    // A route with index 256 or higher also lands on unmatched_. Comparing slots, not just testing
    // route, keeps the shared series from being labelled with whichever such route came first.
    RouteSeries& made = route != nullptr && &slot != &unmatched_
                            ? owned_.emplace_back(registry_, route->method, route->path)
                            : owned_.emplace_back(registry_, "*", "none");
    slot.store(&made, std::memory_order_release);
    return made;
  }

  // Takes no mutex: two threads that both miss ask the registry for the same name and labels, and
  // the later store stays.
  metrics::Counter& counterOf(RouteSeries& series, int status) {
    const bool known = status >= kLowestStatus && status <= kHighestStatus;
    std::atomic<metrics::Counter*>& slot =
        series.byStatus[known ? status - kLowestStatus : series.byStatus.size() - 1];
    if (metrics::Counter* found = slot.load(std::memory_order_acquire)) return *found;
    metrics::Counter& made =
        registry_.counter("tally_http_requests_total", "Requests answered, by method, route and status.",
                          {{"method", series.method},
                           {"route", series.path},
                           {"status", known ? std::to_string(status) : "other"}});
    slot.store(&made, std::memory_order_release);
    return made;
  }

  metrics::Registry& registry_;
  std::array<std::atomic<RouteSeries*>, kMaxRoutes> byRoute_{};
  std::atomic<RouteSeries*> unmatched_{nullptr};
  base::Mutex mutex_;
  // A deque, because emplace_back leaves references to existing elements valid, and the slots hold
  // such pointers. It also never has to move a RouteSeries, whose atomics forbid it.
  std::deque<RouteSeries> owned_ TALLY_GUARDED_BY(mutex_);
};

}  // namespace

std::function<void(const Context&, std::chrono::nanoseconds)> requestMetrics(metrics::Registry& registry) {
  auto counts = std::make_shared<RequestCounts>(registry);
  return [counts](const Context& done, std::chrono::nanoseconds latency) {
    counts->count(done, std::chrono::duration<double>(latency).count());
  };
}

}  // namespace tally::web
