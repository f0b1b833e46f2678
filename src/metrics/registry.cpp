/*
 * Keeps metric families by name, each holding one series per set of labels, and renders them as
 * Prometheus text. The registering calls take the lock, go through seriesLocked to find or add the
 * series, then fill its source if it is still empty. The caller gets a reference to the counter,
 * gauge or histogram and updates it without coming back here. render() takes the same lock and
 * reads each source at that moment.
 */
#include "metrics/registry.hpp"

#include "metrics/exposition.hpp"

#include <fmt/format.h>

#include <stdexcept>

namespace tally::metrics {
namespace {

// The callers pass a family's Kind cast to int, so these numbers have to follow the order of that
// enum, or TYPE lines and error messages would name the wrong kind.
std::string_view kindName(int kind) {
  switch (kind) {
    case 0:
      return "counter";
    case 1:
      return "gauge";
    default:
      return "histogram";
  }
}

void checkLabels(std::string_view metric, const Labels& labels) {
  for (const auto& [name, value] : labels) {
    // "le" belongs to the buckets of a histogram.
    if (!validLabelName(name) || name == "le") {
      throw std::invalid_argument(fmt::format("metric {}: \"{}\" cannot name a label", metric, name));
    }
  }
}

// `{a="x",b="y"}` with `extra` (a bucket's le) last; empty without labels.
std::string labelText(const Labels& labels, std::string_view extraName = {},
                      std::string_view extraValue = {}) {
  if (labels.empty() && extraName.empty()) return {};
  std::string out = "{";
  bool first = true;
  for (const auto& [name, value] : labels) {
    if (!first) out += ',';
    first = false;
    out += fmt::format("{}=\"{}\"", name, escapeLabelValue(value));
  }
  // The value goes in unescaped: render() passes only a formatted bound or "+Inf". With the label
  // route="x" and the bound 0.5 the result is {route="x",le="0.5"}.
  if (!extraName.empty()) {
    if (!first) out += ',';
    out += fmt::format("{}=\"{}\"", extraName, extraValue);
  }
  out += '}';
  return out;
}

}  // namespace

// The caller holds mutex_. Both name checks come before the search, so a bad name or label throws
// with nothing added. For a family that exists, `help` is ignored and the first text stays.
Registry::Series& Registry::seriesLocked(std::string_view name, std::string_view help, Kind kind,
                                         const Labels& labels, const std::vector<double>& bounds) {
  if (!validMetricName(name)) throw std::invalid_argument(fmt::format("\"{}\" cannot name a metric", name));
  checkLabels(name, labels);
  Family* family = nullptr;
  for (Family& f : families_) {
    if (f.name == name) family = &f;
  }
  if (family == nullptr) {
    family = &families_.emplace_back(Family{
        .name = std::string(name), .help = std::string(help), .kind = kind, .bounds = bounds, .series = {}});
  } else if (family->kind != kind || family->bounds != bounds) {
    // One name has one TYPE line and one set of buckets, so a second kind or other bounds cannot
    // join the family.
    throw std::logic_error(fmt::format("metric {} is registered already as a {}", name,
                                       kindName(static_cast<int>(family->kind))));
  }
  for (Series& s : family->series) {
    if (s.labels == labels) return s;
  }
  // The new source is the variant's first alternative, a null Counter pointer, which the callers
  // take as "not filled yet".
  return family->series.emplace_back(Series{labels, {}});
}

Counter& Registry::counter(std::string_view name, std::string_view help, const Labels& labels) {
  const base::MutexLock lock(mutex_);
  Series& s = seriesLocked(name, help, Kind::counter, labels);
  if (s.source.index() == 0 && std::get<0>(s.source) == nullptr) s.source = std::make_unique<Counter>();
  return *std::get<0>(s.source);
}

Gauge& Registry::gauge(std::string_view name, std::string_view help, const Labels& labels) {
  const base::MutexLock lock(mutex_);
  Series& s = seriesLocked(name, help, Kind::gauge, labels);
  // In a gauge family index 0 can only mean a new series, since seriesLocked turns away a name
  // registered as a counter.
  if (s.source.index() == 0) s.source = std::make_unique<Gauge>();
  if (s.source.index() != 1) {
    throw std::logic_error(fmt::format("metric {} has a gauge read by a function for these labels", name));
  }
  return *std::get<1>(s.source);
}

Histogram& Registry::histogram(std::string_view name, std::string_view help,
                               const std::vector<double>& bounds, const Labels& labels) {
  const base::MutexLock lock(mutex_);
  // Checked before anything is registered, so that bad bounds leave no family behind.
  const Histogram probe(bounds);
  Series& s = seriesLocked(name, help, Kind::histogram, labels, bounds);
  if (s.source.index() == 0) s.source = std::make_unique<Histogram>(bounds);
  return *std::get<2>(s.source);
}

void Registry::gaugeFunction(std::string_view name, std::string_view help, std::function<double()> read,
                             const Labels& labels) {
  const base::MutexLock lock(mutex_);
  Series& s = seriesLocked(name, help, Kind::gauge, labels);
  if (s.source.index() == 1) {
    throw std::logic_error(fmt::format("metric {} has a plain gauge for these labels", name));
  }
  // Registering the same name and labels again replaces the earlier function.
  s.source = std::move(read);
}

std::string Registry::render() const {
  const base::MutexLock lock(mutex_);
  std::string out;
  out.reserve(16 * 1024);
  for (const Family& f : families_) {
    out += fmt::format("# HELP {} {}\n# TYPE {} {}\n", f.name, escapeHelp(f.help), f.name,
                       kindName(static_cast<int>(f.kind)));
    for (const Series& s : f.series) {
      if (const auto* counter = std::get_if<0>(&s.source)) {
        // Null when the series was added but making its counter, gauge or histogram threw; it has
        // no value to show.
        if (*counter) out += fmt::format("{}{} {}\n", f.name, labelText(s.labels), (*counter)->value());
      } else if (const auto* gauge = std::get_if<1>(&s.source)) {
        out += fmt::format("{}{} {}\n", f.name, labelText(s.labels), (*gauge)->value());
      } else if (const auto* histogram = std::get_if<2>(&s.source)) {
        const Histogram::Snapshot snap = (*histogram)->snapshot();
        // `cumulative` has one entry more than `bounds`, the +Inf bucket. With bounds 0.1 and 1,
        // observing 0.05, 0.5 and 3 gives 1, 2 and 3 for le 0.1, 1 and +Inf.
        for (std::size_t i = 0; i < snap.cumulative.size(); ++i) {
          const std::string le = i < snap.bounds.size() ? formatValue(snap.bounds[i]) : "+Inf";
          out += fmt::format("{}_bucket{} {}\n", f.name, labelText(s.labels, "le", le), snap.cumulative[i]);
        }
        out += fmt::format("{}_sum{} {}\n", f.name, labelText(s.labels), formatValue(snap.sum));
        out += fmt::format("{}_count{} {}\n", f.name, labelText(s.labels), snap.count);
      } else if (const auto* read = std::get_if<3>(&s.source)) {
        try {
          // Runs with mutex_ held, so a slow function delays registrations and other renderings.
          const double value = (*read)();
          out += fmt::format("{}{} {}\n", f.name, labelText(s.labels), formatValue(value));
        } catch (...) {
          // A reading that failed this time (a /proc file gone, say) is left out.
        }
      }
    }
  }
  return out;
}

Registry& Registry::global() {
  // Built on the first call, which the language makes safe between threads.
  static Registry registry;
  return registry;
}

}  // namespace tally::metrics
