#pragma once

#include "base/mutex.hpp"
#include "metrics/counter.hpp"
#include "metrics/histogram.hpp"

#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace tally::metrics {

using Labels = std::vector<std::pair<std::string, std::string>>;

// The metrics of a process by name and labels, and their exposition in the
// Prometheus text format. Registering is for start-up and first use (it takes
// a lock); what it gives stays valid, at the same address, as long as the
// registry, so the hot path keeps a reference and counts without a lookup.
// Asking again for a name and labels already registered gives the same
// object. Thread-safe.
class Registry {
 public:
  Registry() = default;
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  // Each throws std::invalid_argument for a name or label name that the
  // format does not allow, and std::logic_error for a name registered
  // already as another kind (or a histogram with other bounds).
  Counter& counter(std::string_view name, std::string_view help, const Labels& labels = {});
  Gauge& gauge(std::string_view name, std::string_view help, const Labels& labels = {});
  Histogram& histogram(std::string_view name, std::string_view help, const std::vector<double>& bounds,
                       const Labels& labels = {});
  // A gauge read when the metrics are rendered, by calling `read` (under the
  // registry's lock, so it must not register). What `read` reaches must
  // outlive the registry's renderings; a `read` that throws leaves its
  // sample out of that rendering. A second one for the same labels replaces
  // the first.
  void gaugeFunction(std::string_view name, std::string_view help, std::function<double()> read,
                     const Labels& labels = {});

  // Every family in the order of registration, each with its series in the
  // order of theirs (text format 0.0.4).
  std::string render() const;

  // The process's registry, which the service's own units feed; made on
  // first use and kept until the process ends.
  static Registry& global();

 private:
  enum class Kind { counter, gauge, histogram };
  using Source = std::variant<std::unique_ptr<Counter>, std::unique_ptr<Gauge>, std::unique_ptr<Histogram>,
                              std::function<double()>>;
  struct Series {
    Labels labels;
    Source source;
  };
  struct Family {
    std::string name;
    std::string help;
    Kind kind;
    std::vector<double> bounds;  // histograms
    std::deque<Series> series;
  };

  Series& seriesLocked(std::string_view name, std::string_view help, Kind kind, const Labels& labels,
                       const std::vector<double>& bounds = {}) TALLY_REQUIRES(mutex_);

  mutable base::Mutex mutex_;
  std::deque<Family> families_ TALLY_GUARDED_BY(mutex_);
};

}  // namespace tally::metrics
