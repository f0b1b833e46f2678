#include "web/middleware/logger.hpp"

#include "web/middleware/line_writer.hpp"
#include "web/middleware/log_line.hpp"
#include "web/router.hpp"

#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string_view>
#include <utility>

namespace tally::web {

bool colourWanted() {
  const char* term = std::getenv("TERM");
  // Only a terminal that says it is dumb goes without; one that says
  // nothing is taken to understand colours, as most do.
  return ::isatty(STDOUT_FILENO) == 1 && (term == nullptr || std::string_view(term) != "dumb");
}

Handler requestLogger(LoggerOptions options) {
  if (!options.write) options.write = [](std::string_view line) { standardOutputLines().append(line); };
  auto shared = std::make_shared<const LoggerOptions>(std::move(options));
  return [shared](Context& c) {
    // Registered before the chain runs, so that the line is written however
    // the handlers after this one end.
    c.onCompleted([shared](Context& done) {
      // From the routing, not from here: a request may wait for a worker
      // long before its chain runs, and that wait is the client's too.
      std::chrono::nanoseconds latency = shared->monotonic() - done.routedAt();
      if (shared->measured) shared->measured(done, latency);
      if (done.route() != nullptr && done.route()->quiet) return;
      if (latency > std::chrono::minutes(1))
        latency = std::chrono::duration_cast<std::chrono::seconds>(latency);
      LogEntry entry;
      entry.time = shared->now();
      entry.status = done.response.status;
      entry.latency = latency;
      entry.clientAddress = done.request.clientAddress;
      entry.method = done.request.method;
      entry.path = done.request.path;
      entry.query = done.request.query;
      entry.errors = &done.errors();
      shared->write(formatLogLine(entry, shared->colour));
    });
    c.next();
  };
}

}  // namespace tally::web
