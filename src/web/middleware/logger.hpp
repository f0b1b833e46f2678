#pragma once

#include "web/context.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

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

// Whether log lines get colours: standard output is a terminal and TERM is
// not "dumb" (unset counts as not dumb).
bool colourWanted();

// Writes whole lines to a file descriptor from a thread of its own: a line
// handed over is copied into memory, and every line handed over within a few
// milliseconds goes out in one write(2). So a request pays no system call for
// its line, lines never interleave and keep the order they were handed over
// in, and a process killed at any moment loses at most the lines of the last
// `delay` (plus the write under way). When the descriptor does not keep up and
// `limit` bytes wait, append() blocks until they are written, as a direct
// write would. The destructor writes what is left. Thread-safe.
class LineWriter {
 public:
  explicit LineWriter(int fd, std::chrono::milliseconds delay = std::chrono::milliseconds(2),
                      std::size_t limit = 4 << 20);
  ~LineWriter();
  LineWriter(const LineWriter&) = delete;
  LineWriter& operator=(const LineWriter&) = delete;

  void append(std::string_view lines);
  // Returns once every line appended before the call has been written.
  void flush();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// The writer of standard output that the request logger uses by default;
// made on first use and kept until the process ends.
LineWriter& standardOutputLines();

struct LoggerOptions {
  bool colour = false;
  // Writes one finished line; called from many threads at once, so it must be
  // thread-safe. The default hands it to standardOutputLines().
  std::function<void(std::string_view)> write;
  std::function<std::chrono::system_clock::time_point()> now = [] { return std::chrono::system_clock::now(); };
  // The clock of Context::routedAt, read when the reply has gone out.
  std::function<std::chrono::steady_clock::time_point()> monotonic = [] { return std::chrono::steady_clock::now(); };
};

// The request logger: runs the rest of the chain, and when the reply has
// gone out writes the request's line, with the time from the request's
// routing (Context::routedAt) to the end of sending.
Handler requestLogger(LoggerOptions options);

}  // namespace tally::web
