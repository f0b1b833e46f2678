#pragma once

#include "web/context.hpp"

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

namespace tally::web {

// Everything one request log line says.
struct LogEntry {
  std::chrono::system_clock::time_point time;  // when the request completed
  int status = 0;
  std::chrono::nanoseconds latency{0};
  std::string_view clientAddress;
  std::string_view method;
  std::string_view path;   // percent-decoded
  std::string_view query;  // raw, without "?"
  const std::vector<RecordedError>* errors = nullptr;
};

// "[TALLY] 2023/07/21 - 14:05:09 | 200 |        48.3µs |       127.0.0.1 | GET      \"/getTasks\"\n",
// followed by one "Error #01: ..." line per error recorded for the log. The
// time is local time. With `colour`, the status and the method are wrapped in
// their ANSI colour codes.
std::string formatLogLine(const LogEntry& entry, bool colour);

// A duration the way the log shows it: "0s", "850ns", "48.3µs", "1.502ms",
// "2.0041s", "1m5.7s", "1h0m5s". (The logger cuts latencies over a minute to
// whole seconds before it formats them.)
std::string formatDuration(std::chrono::nanoseconds d);

// The local time "2023/07/21 - 14:05:09" (with `separator` between date and
// time: " - " in the log line, " " in the recovery report).
std::string formatLocalTime(std::chrono::system_clock::time_point time, std::string_view separator);

}  // namespace tally::web
