#pragma once

#include "web/context.hpp"

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

namespace tally::web {

// Whether log lines get colours: standard output is a terminal and TERM is
// not "dumb" (unset counts as not dumb).
bool colourWanted();

struct LoggerOptions {
  bool colour = false;
  // Writes one finished line; called from many threads at once, so it must be
  // thread-safe. The default hands it to standardOutputLines().
  std::function<void(std::string_view)> write;
  std::function<std::chrono::system_clock::time_point()> now = [] {
    return std::chrono::system_clock::now();
  };
  // The clock of Context::routedAt, read when the reply has gone out.
  std::function<std::chrono::steady_clock::time_point()> monotonic = [] {
    return std::chrono::steady_clock::now();
  };
  // Told of every request as its line would be written, quiet ones too,
  // with the same latency: the metrics count there, so that they and the
  // log agree. Called from many threads at once. Empty: nobody.
  std::function<void(const Context&, std::chrono::nanoseconds)> measured = {};
};

// The request logger: runs the rest of the chain, and when the reply has
// gone out writes the request's line, with the time from the request's
// routing (Context::routedAt) to the end of sending. A request of a quiet
// route (RouteOptions::quiet) gets no line, but is measured.
Handler requestLogger(LoggerOptions options);

}  // namespace tally::web
