#pragma once

#include <string>
#include <string_view>

namespace tally::metrics {

// The pieces of the Prometheus text format (version 0.0.4).

// Whether `name` may name a metric ([a-zA-Z_:][a-zA-Z0-9_:]*) or a label
// ([a-zA-Z_][a-zA-Z0-9_]*, not starting with "__", which is reserved).
bool validMetricName(std::string_view name) noexcept;
bool validLabelName(std::string_view name) noexcept;

// A label value between its quotes: backslash, double quote and line feed
// escaped.
std::string escapeLabelValue(std::string_view value);
// A HELP text: backslash and line feed escaped.
std::string escapeHelp(std::string_view help);
// A sample value: the shortest text that reads back as the same double,
// "+Inf", "-Inf" or "NaN".
std::string formatValue(double value);

// The content type of a rendering.
inline constexpr std::string_view kContentType = "text/plain; version=0.0.4; charset=utf-8";

}  // namespace tally::metrics
